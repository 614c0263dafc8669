// The navigator's upload, version check and upgrade, carried out by the self-upgrade.
#pragma once

#include "shell/fra_main.h"

class TSelfUpgradeActions : public TUpgradeActions {
public:
    bool StoredVersionIsNewer(const QSqlDatabase& appDb) override;
    void StartUpgrade(const QSqlDatabase& appDb) override;
    void ReinstallSelf(const QSqlDatabase& appDb) override;
    void RegisterAndUpload(const QSqlDatabase& appDb) override;
};
