// The program's start and end: the program-wide objects come up in a fixed order, the main
// window runs the event loop, and everything goes down in the reverse order.
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/msg_dlg_ui.h"
#include "data/background_db.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/splash_connecting.h"
#include "shell/fm_main.h"
#include "shell/fra_main.h"
#include "shell/pipes_manager.h"
#include "shell/session_authority.h"
#include "sorting/fra_wl_weight_partitions.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"
#include "weighing/lcy_weight_group.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

namespace {

// SHW_SCREENSHOT=<file>: save a picture of the main window once the navigator is up, then
// end the program (the demo's unattended run).
void ArmScreenshot(TfmMain& window) {
    const QString file = qEnvironmentVariable("SHW_SCREENSHOT");
    if (file.isEmpty())
        return;
    QObject::connect(&window, &TfmMain::NavigatorShown, &window, [&window, file] {
        QTimer::singleShot(1500, &window, [&window, file] {
            const bool ok = window.grab().save(file);
            LogInfo(QStringLiteral("保存截图%1：%2")
                        .arg(file, ok ? QStringLiteral("成功") : QStringLiteral("失败")));
            window.close();
        });
    });
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(kVendorName);
    QCoreApplication::setApplicationName(kApplicationName);
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    GlobalConfig();
    AppConfig();
    fmDM();
    PipesManager(); // inactive at once without "enable_pipes"
    QApplication::setApplicationDisplayName(kProgramTitle);

    TWidgetMessageResponder responder;
    SetMessageResponder(&responder);
    InstallConnectingSplash();
    InstallUserDialogs();
    TSessionEntryAuthority authority;
    SetEntryAuthority(&authority);
    RegisterFunctionFrame(QStringLiteral("sbtWLWeightPartitions"),
                          &TfraWLWeightPartitions::GetInstance);

    int rc = 0;
    {
        TfmMain window;
        ArmScreenshot(window);
        window.show();
        rc = app.exec();
    }

    SetEntryAuthority(nullptr);
    FinalizeBFMachines();
    FinalizeWeightGroups();         // writes the group index
    FinalizeWeightPartitionRules(); // writes the rules file
    FinalizeBackgroundDB();
    FinalizePipesManager();
    FinalizeDM();
    FinalizeConfigs();
    SetMessageResponder(nullptr);
    CloseLog();
    return rc;
}
