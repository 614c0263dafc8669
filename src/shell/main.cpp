// The program's start and end: the program-wide objects come up in a fixed order, the main
// window runs the event loop, and everything goes down in the reverse order.
#include "config/app_cfg.h"
#include "config/application_ui.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/msg_dlg_ui.h"
#include "data/background_db.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/splash_connecting.h"
#include "shell/fm_main.h"
#include "shell/fra_main.h"
#include "shell/pipes_manager.h"
#include "shell/screenshot_tour.h"
#include "shell/self_upgrade.h"
#include "shell/single_instance.h"
#include "shell/upgrade_actions.h"
#include "sorting/fra_lcy_weight_filtering.h"
#include "sorting/fra_wl_weight_partitions.h"
#include "sorting/fra_wl_weighting.h"
#include "sorting/wl_weight_partitions.h"
#include "tube_register/fra_paper_tube_weight_mantaince.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/fra_weight_quality_analysis.h"
#include "weighing/lcy_weight_groups.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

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

// The navigator's functions: a new screen is one entry here.
std::vector<TFunctionEntry> Functions() {
    using enum TFunctionPlace;
    return {
        {QStringLiteral("sbtPaperTubeWeightMantaince"), QStringLiteral("纸管重量维护"), Top, 1, 0,
         &TfraPaperTubeWeightMaintaince::GetInstance},
        {QStringLiteral("sbtWeightQualityAnalysis"), QStringLiteral("称重质量分析"), Top, 2, 12,
         &TfraWeightQualityAnalysis::GetInstance, true},
        {QStringLiteral("sbtWLWeightPartitions"), QStringLiteral("维络分组设置"), WL, 1, 3,
         &TfraWLWeightPartitions::GetInstance},
        {QStringLiteral("sbtWLWeighting"), QStringLiteral("维络产品称重"), WL, 2, 6,
         &TfraWLWeighting::GetInstance},
        {QStringLiteral("sbtLCYWeighting"), QStringLiteral("经纱称重"), LCY, 1, 9,
         &TfraLCYWeighting::GetInstance},
        {QStringLiteral("sbtLCYWeightSorting"), QStringLiteral("经纱分拣"), LCY, 2, 12,
         &TfraLCYWeightFiltering::GetInstance},
    };
}

// --help and --version answer on standard output before any window or display is needed.
bool AnswerInformationOptions(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--version") {
            std::printf("%s %s@%s\n", kProgramTitle.toUtf8().constData(), TARGET_OS, BUILD_VERSION);
            return true;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "%s",
                QStringLiteral(
                    "用法：shahengtong [选项]\n"
                    "纱衡通：纱管称重、分拣与纸管重量维护工作站。\n"
                    "\n"
                    "选项：\n"
                    "  --user=登录名 --password=密码  以此用户登录（需要登录的功能不再询问）\n"
                    "  admin                          显示上传程序的按钮\n"
                    "  enable_pipes                   经标准输入输出与启动器通信\n"
                    "  --help                         显示本说明后退出\n"
                    "  --version                      显示版本后退出\n"
                    "\n"
                    "配置文件：程序文件夹中的 纱衡通.cfg，上一级文件夹中的 global.cfg；\n"
                    "日志：程序路径加 .log（不可写时，或从软件包安装时，在程序文件夹中）。\n")
                    .toUtf8()
                    .constData());
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    TakePasswordArgument(argc, argv);
    if (AnswerInformationOptions(argc, argv))
        return 0;
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    TApplication app(argc, argv);
    QCoreApplication::setOrganizationName(kVendorName);
    QCoreApplication::setApplicationName(kApplicationName);
    const QString folderProblem = PrepareProgramFolders();
    // The data folder is ours before any of its files, or the log, is opened: a second start
    // would fold and replace what this one still writes.
    TSingleInstance instance(TAppConfig::ProgramConfigDir(), QCoreApplication::arguments());
    app.LoadStandardTranslations();
    // No application display name: the window manager would add it to the caption.
    TWidgetMessageResponder responder(kProgramTitle);
    SetMessageResponder(&responder);
    if (!instance.Owner()) {
        const int rc = instance.DeferToRunning();
        SetMessageResponder(nullptr);
        return rc;
    }
    GlobalConfig();
    AppConfig();
    fmDM();
    PipesManager(); // inactive at once without "enable_pipes"
    if (!folderProblem.isEmpty()) {
        LogError(folderProblem);
        MsgError(folderProblem);
    }
    InstallConnectingSplash();
    TSelfUpgradeActions upgrade;
    SetUpgradeActions(&upgrade);
    for (const TFunctionEntry& entry : Functions())
        RegisterFunctionFrame(entry);

    int rc = 0;
    // An upgrade under way may hand over to the next program instead of running this one.
    if (!RunUpgradeStartupHook()) {
        TfmMain window;
        QObject::connect(&instance, &TSingleInstance::FrontRequested, &window,
                         [&window] { window.OnPipeMessage(kMsgBringToFront); });
        ArmScreenshot(window);
        TScreenshotTour::ArmFromEnvironment(window);
        window.show();
        rc = app.exec();
    }

    SetUpgradeActions(nullptr);
    FinalizeBFMachines();
    FinalizeWeightGroups();         // writes the group index, folds the side logs
    FinalizeWeightPartitionRules(); // writes the rules file
    FinalizeBackgroundDB();
    FinalizePipesManager();
    FinalizeDM();
    FinalizeConfigs();
    SetMessageResponder(nullptr);
    CloseLog();
    return rc;
}
