/*
 * Exchanges plain UTF-8 text with the launcher over a pair of pipes. A worker thread waits for
 * incoming text and passes it to the handler through handOver_, while other threads may send text
 * or ask a question with Query. Both readers share the input pipe, and lock_ decides which of them
 * gets the bytes. Messages carry no length or end mark: whatever is available at one reading is
 * one message.
 */
#include "shell/pipes_manager.h"

#include "config/log_writer.h"
#include "platform/std_pipes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <memory>

TPipesManager::TPipesManager(const QStringList& arguments, int inFd, int outFd, QObject* parent)
    : QThread(parent), inFd_(inFd), outFd_(outFd), handOver_(this) {
    // Without the option the thread is not started, and the wait() in the destructor returns at
    // once.
    if (!arguments.contains(kPipesOption)) {
        stopping_ = true;
        return;
    }
    start();
}

TPipesManager::~TPipesManager() {
    // Set before the wake-up: the thread waits without a time limit and checks this flag as soon
    // as it returns.
    stopping_ = true;
    handOver_.Cancel();
    wake_.Raise();
    wait();
}

QString TPipesManager::LastMessage() const {
    QMutexLocker l(&lock_);
    return lastMessage_;
}

void TPipesManager::SetOnMessage(TMessageEvent handler) {
    // A lock of its own, because Query holds lock_ for as long as it waits for a reply.
    QMutexLocker l(&handlerLock_);
    onMessage_ = std::move(handler);
}

void TPipesManager::SendText(const QString& text) {
    QMutexLocker l(&lock_);
    platform::WritePipe(outFd_, text.toUtf8());
}

// Knows only %s. Missing arguments become nothing and surplus ones are ignored: "a %s b %s" with
// the single argument "1" gives "a 1 b ". Inserted text is not scanned again, so a %s inside an
// argument stays as it is.
void TPipesManager::SendFmt(const QString& format, const QStringList& args) {
    QString text;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format.at(i) == QLatin1Char('%') && i + 1 < format.size() &&
            format.at(i + 1) == QLatin1Char('s')) {
            if (next < args.size())
                text += args.at(next++);
            ++i;
        } else {
            text += format.at(i);
        }
    }
    SendText(text);
}

bool TPipesManager::ReadMessage(QString& text) {
    text.clear();
    const int available = platform::PipeBytesAvailable(inFd_);
    if (available <= 0)
        return false;
    const QByteArray data = platform::ReadPipe(inFd_, available);
    text = QString::fromUtf8(data);
    return !data.isEmpty();
}

bool TPipesManager::Query(const QString& text, int timeoutMs, QString& reply) {
    reply.clear();
    LogInfo(QStringLiteral("PipesManager.qry: %1").arg(text));
    if (outFd_ < 0) {
        LogError(QStringLiteral("PipesManager.FOutPipe = nil"));
        return false;
    }
    bool got = false;
    {
        // Held from the question to its reply. The worker may wake for the same bytes, but it
        // blocks on this lock and then finds them already read.
        QMutexLocker l(&lock_);
        platform::WritePipe(outFd_, text.toUtf8());
        const QDeadlineTimer deadline(timeoutMs);
        while (!got) {
            const platform::TPipeWait w =
                platform::WaitForPipe(inFd_, -1, int(deadline.remainingTime()));
            if (w != platform::TPipeWait::Input)
                break; // out of time, or no launcher behind the input any more
            got = ReadMessage(reply);
            // Checked after the reading, so a reply that arrives at the last moment still counts.
            if (deadline.hasExpired())
                break;
        }
    }
    LogInfo(QStringLiteral("PipesManager.qry done, got reply: %1").arg(reply));
    return got;
}

void TPipesManager::run() {
    bool inputGone = false;
    while (!stopping_) {
        // Once the input is gone only the wake handle is watched; a closed pipe would otherwise
        // end every wait at once and keep the loop spinning.
        const platform::TPipeWait w =
            platform::WaitForPipe(inputGone ? -1 : inFd_, wake_.Handle(), -1);
        if (stopping_)
            break;
        if (w == platform::TPipeWait::Woken) {
            wake_.Clear();
            continue;
        }
        if (w != platform::TPipeWait::Input) {
            // The launcher closed its end without "Pipes Closed": nothing more can come.
            inputGone = true;
            continue;
        }
        QString message;
        {
            QMutexLocker l(&lock_);
            ReadMessage(message); // empty when a question took the bytes first
            lastMessage_ = message;
        }
        if (message.isEmpty())
            continue;
        if (message == kMsgPipesClosed) {
            closed_ = true;
            stopping_ = true;
            break;
        }
        handOver_.Run([this, message] {
            QMutexLocker l(&handlerLock_);
            // Copied and then called without the lock, so a handler can itself call SetOnMessage
            // without a deadlock.
            const TMessageEvent handler = onMessage_;
            l.unlock();
            if (handler)
                handler(message);
        });
    }
}

namespace {
std::unique_ptr<TPipesManager> gPipes;
} // namespace

TPipesManager& PipesManager() {
    // The first call needs an existing application object, whose arguments decide whether the
    // thread starts.
    if (!gPipes) {
        gPipes = std::make_unique<TPipesManager>(QCoreApplication::arguments(),
                                                 platform::StdInHandle(), platform::StdOutHandle());
        SetLauncherLink(gPipes.get());
    }
    return *gPipes;
}

void FinalizePipesManager() {
    // The link is withdrawn while the object still exists, so it does not point to a destroyed
    // manager.
    if (gPipes)
        SetLauncherLink(nullptr);
    gPipes.reset();
}
