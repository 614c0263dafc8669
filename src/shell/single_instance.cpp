#include "shell/single_instance.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "platform/std_pipes.h"
#include "platform/system_error.h"
#include "shell/pipes_manager.h"
#include "shell/self_upgrade.h"

#include <QDir>
#include <QSocketNotifier>

namespace {

bool HasOption(const QStringList& arguments, const QString& prefix) {
    for (const QString& a : arguments)
        if (a.startsWith(prefix))
            return true;
    return false;
}

} // namespace

TSingleInstance::TSingleInstance(const QString& folder, const QStringList& arguments,
                                 int handOverWaitMs)
    : folder_(folder), arguments_(arguments) {
    using TResult = platform::TInstanceLock::TResult;
    // The program an upgrade starts comes up while the one before it still writes its files
    // as it ends.
    const bool handOver = HasOption(arguments, QStringLiteral("--upgrading=")) ||
                          HasOption(arguments, QStringLiteral("--upgraded="));
    const TResult result =
        handOver ? lock_.WaitLock(folder, handOverWaitMs) : lock_.TryLock(folder);
    owner_ = result != TResult::Busy;
    if (!owner_) {
        waitedForHandOver_ = handOver;
        DiscardLog();
        return;
    }
    if (result == TResult::Failed) {
        LogError(
            QStringLiteral("无法锁定数据文件夹%1（%2），不能防止另一个纱衡通同时使用它")
                .arg(QDir::toNativeSeparators(folder), platform::SystemErrorText(lock_.Error())));
        return;
    }
    if (const int err = listener_.Listen(folder)) {
        LogError(QStringLiteral("无法接收再次启动的纱衡通的请求：%1")
                     .arg(platform::SystemErrorText(err)));
        return;
    }
    notifier_ = new QSocketNotifier(listener_.Handle(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TSingleInstance::TakeRequests);
}

TSingleInstance::~TSingleInstance() {
    delete notifier_; // before the descriptor it watches goes
}

void TSingleInstance::TakeRequests() {
    if (listener_.TakeRequests() == 0)
        return;
    LogInfo(QStringLiteral("再次启动的纱衡通请求显示本程序的窗口"));
    emit FrontRequested();
}

int TSingleInstance::DeferToRunning() {
    const bool answered = platform::AskRunningToFront(folder_);
    // The launcher waits on the link: it learns at once that this start is over, and the
    // operator sees the running window come up.
    const bool launcher = arguments_.contains(kPipesOption);
    if (launcher)
        platform::CloseStdPipes();
    if (waitedForHandOver_ && HasOption(arguments_, QStringLiteral("--upgrading=")))
        MsgError(kOldStillRunningText);
    else if (!answered)
        MsgInfo(kAlreadyRunningNoAnswerText);
    else if (!launcher)
        MsgInfo(kAlreadyRunningText);
    return 0;
}
