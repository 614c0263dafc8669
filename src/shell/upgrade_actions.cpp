#include "shell/upgrade_actions.h"

#include "shell/self_upgrade.h"

bool TSelfUpgradeActions::StoredVersionIsNewer(const QSqlDatabase& appDb) {
    return CompareModuleVersion(appDb) < 0;
}

void TSelfUpgradeActions::StartUpgrade(const QSqlDatabase& appDb) {
    ::StartUpgrade(appDb);
}

void TSelfUpgradeActions::ReinstallSelf(const QSqlDatabase& appDb) {
    ::StartUpgrade(appDb, true);
}

void TSelfUpgradeActions::RegisterAndUpload(const QSqlDatabase& appDb) {
    RegisterModule(appDb);
}
