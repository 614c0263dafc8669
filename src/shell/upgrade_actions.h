// The navigator's upload, version check and upgrade, carried out by the self-upgrade; what
// the self-upgrade reports is shown here.
#pragma once

#include "shell/fra_main.h"

class TSelfUpgradeActions : public TUpgradeActions {
public:
    bool StoredVersionIsNewer(const QSqlDatabase& appDb) override;
    // A refused package is shown in an "错误" box.
    void StartUpgrade(const QSqlDatabase& appDb) override;
    void ReinstallSelf(const QSqlDatabase& appDb) override;
    void RegisterAndUpload(const QSqlDatabase& appDb) override;
};

// UpgradeStartupHook with its failure shown in an "错误" box (the program then runs on).
// True: this start only handed over to another program and must end now.
bool RunUpgradeStartupHook();
bool RunUpgradeStartupHook(const QStringList& arguments);
