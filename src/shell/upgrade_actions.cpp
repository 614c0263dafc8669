/*
 * Passes the navigator's requests on to the self-upgrade and turns the upgrade errors caught here
 * into message boxes.
 */
#include "shell/upgrade_actions.h"

#include "config/msg_dlg.h"
#include "shell/self_upgrade.h"

#include <QCoreApplication>

namespace {

// Catches EUpgradeRefused alone; a plain EUpgrade, such as one for damaged data, still reaches the
// caller.
void UpgradeShowingRefusal(const QSqlDatabase& appDb, bool reinstall) {
    try {
        ::StartUpgrade(appDb, reinstall);
    } catch (const EUpgradeRefused& e) {
        MsgError(e.Message(), kErrorCaption);
    }
}

} // namespace

bool TSelfUpgradeActions::StoredVersionIsNewer(const QSqlDatabase& appDb) {
    // Equal versions compare as 0 and so do not count as newer.
    return CompareModuleVersion(appDb) < 0;
}

void TSelfUpgradeActions::StartUpgrade(const QSqlDatabase& appDb) {
    UpgradeShowingRefusal(appDb, false);
}

void TSelfUpgradeActions::ReinstallSelf(const QSqlDatabase& appDb) {
    UpgradeShowingRefusal(appDb, true);
}

void TSelfUpgradeActions::RegisterAndUpload(const QSqlDatabase& appDb) {
    RegisterModule(appDb);
}

bool RunUpgradeStartupHook() {
    return RunUpgradeStartupHook(QCoreApplication::arguments());
}

bool RunUpgradeStartupHook(const QStringList& arguments) {
    try {
        return UpgradeStartupHook(arguments);
    } catch (const EUpgrade& e) {
        // Catching the base class covers refusals too; false lets this start carry on as the
        // present program.
        MsgError(e.Message(), kErrorCaption);
        return false;
    }
}
