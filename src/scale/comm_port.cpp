#include "scale/comm_port.h"

#include "config/log_writer.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// While bytes stay unread the data event repeats at this pace, as long as nothing new
// arrives (new bytes are handed over at once).
constexpr int kRepeatMs = 10;

} // namespace

TCommPort::TCommPort(QObject* parent) : QObject(parent), handOver_(this) {
    thread_ = QThread::create([this] { Execute(); });
    thread_->setObjectName(QStringLiteral("TCommThread"));
    thread_->start();
}

TCommPort::~TCommPort() {
    stopping_ = true;
    handOver_.Cancel(); // the reader may be waiting in a hand-over to this thread
    wake_.Raise();
    thread_->wait();
    delete thread_;
    bool wasOpen;
    {
        QMutexLocker locker(&lock_);
        wasOpen = device_.IsOpen();
        CloseHandle();
    }
    // The owner is going away with us: its handlers are not called any more.
    if (wasOpen)
        LogInfo(QStringLiteral("串口[%1]已关闭").arg(params_.Port));
}

bool TCommPort::Open(const TCommParams& params, TPortEvent onStateChange, TPortEvent onData) {
    params_ = params;
    bool ok;
    {
        QMutexLocker locker(&lock_);
        onStateChange_ = std::move(onStateChange);
        onData_ = std::move(onData);
        ok = DoOpen();
    }
    wake_.Raise();
    if (ok) {
        LogInfo(QStringLiteral("打开串口[%1]成功").arg(params_.Port));
        SetState(csOpened);
    } else {
        LogError(QStringLiteral("打开串口[%1]失败：").arg(params_.Port) + LastError());
        SetState(csOpenFailed);
    }
    return ok;
}

bool TCommPort::OpenConfigured(TPortEvent onStateChange, TPortEvent onData) {
    TCommParams params;
    params.LoadOrDefault();
    return Open(params, std::move(onStateChange), std::move(onData));
}

void TCommPort::Close() {
    {
        QMutexLocker locker(&lock_);
        CloseHandle();
        ++generation_;
    }
    LogInfo(QStringLiteral("串口[%1]已关闭").arg(params_.Port));
    SetState(csClosed);
}

int32_t TCommPort::Read(void* dest, int32_t maxCount) {
    QMutexLocker locker(&lock_);
    const int32_t n = std::min(count_, maxCount);
    if (n <= 0)
        return 0;
    const bool wasFull = count_ == int32_t(sizeof buffer_);
    std::memcpy(dest, buffer_, size_t(n));
    count_ -= n;
    std::memmove(buffer_, buffer_ + n, size_t(count_));
    if (wasFull)
        wake_.Raise(); // the reader stopped reading the device while there was no room
    return n;
}

void TCommPort::SetReaderSink(TReaderSink sink) {
    QMutexLocker locker(&lock_);
    sink_ = std::move(sink);
}

void TCommPort::SetReaderIdle(TReaderIdle idle) {
    QMutexLocker locker(&lock_);
    idle_ = std::move(idle);
}

bool TCommPort::Reconfigure(uint64_t generation, const TCommParams& line) {
    QMutexLocker locker(&lock_);
    if (generation != generation_ || !device_.IsOpen())
        return false;
    device_.SetLine(line.Bps, line.Data, line.Parity, line.Stop);
    device_.DiscardInput();
    return true;
}

uint64_t TCommPort::Generation() const {
    QMutexLocker locker(&lock_);
    return generation_;
}

bool TCommPort::Write(const QByteArray& bytes) {
    QMutexLocker locker(&lock_);
    if (!device_.IsOpen())
        return false;
    return device_.WriteSome(bytes.constData(), int(bytes.size())) == int(bytes.size());
}

void TCommPort::SetPoll(const QByteArray& command, int32_t intervalMs) {
    QMutexLocker locker(&lock_);
    nextPollCommand_ = command;
    nextPollMs_ = std::max(intervalMs, int32_t(1));
}

int TCommPort::PollStep() {
    if (pollCommand_.isEmpty() || !device_.IsOpen())
        return -1;
    using namespace std::chrono;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= pollDue_) {
        // A scale that has not taken the last command yet gets its rest, not another one.
        if (pollRest_.isEmpty())
            pollRest_ = pollCommand_;
        const int n = device_.WriteSome(pollRest_.constData(), int(pollRest_.size()));
        if (n > 0)
            pollRest_.remove(0, n);
        // After a stall the pace starts again from now rather than catching up.
        pollDue_ += milliseconds(pollMs_);
        if (pollDue_ <= now)
            pollDue_ = now + milliseconds(pollMs_);
    }
    return int(ceil<milliseconds>(pollDue_ - now).count());
}

QString TCommPort::LastError() const {
    QMutexLocker locker(&lock_);
    return lastError_;
}

int32_t TCommPort::Count() const {
    QMutexLocker locker(&lock_);
    return count_;
}

void TCommPort::SetState(TCommState s) {
    if (state_.exchange(s) != s && onStateChange_)
        onStateChange_(this);
}

bool TCommPort::DoOpen() {
    CloseHandle();
    if (params_.Port.isEmpty())
        return false;
    if (!device_.Open(params_.Port)) {
        lastError_ = FormatSystemError(device_.Error());
        return false;
    }
    device_.SetLine(params_.Bps, params_.Data, params_.Parity, params_.Stop);
    const bool rtsCts = params_.Flow == QStringLiteral("rtscts");
    if (!device_.SetHardwareFlow(rtsCts) && rtsCts)
        LogError(QStringLiteral("串口[%1]不支持RTS/CTS硬件握手：%2")
                     .arg(params_.Port, FormatSystemError(device_.Error())));
    device_.DiscardInput();
    count_ = 0;
    pollCommand_ = nextPollCommand_;
    pollMs_ = nextPollMs_;
    pollRest_.clear();
    pollDue_ = std::chrono::steady_clock::now(); // the first question at once
    ++generation_;
    return true;
}

void TCommPort::CloseHandle() {
    if (device_.IsOpen()) {
        device_.Close();
        count_ = 0;
        wake_.Raise(); // the reader must stop waiting on the old descriptor
    }
}

void TCommPort::HandleData() {
    if (onData_)
        onData_(this);
}

void TCommPort::HandleError(uint64_t generation) {
    QString error;
    {
        QMutexLocker locker(&lock_);
        // Closed or reopened meanwhile: the failure belonged to a handle that is gone.
        if (generation != generation_)
            return;
        CloseHandle();
        error = lastError_;
    }
    LogError(QStringLiteral("串口[%1]因为操作发生错误已经被关闭, 错误信息是：%2")
                 .arg(params_.Port, error));
    if (onStateChange_)
        onStateChange_(this);
}

void TCommPort::Execute() {
    uint8_t chunk[sizeof buffer_];
    for (;;) {
        // With a sink the bytes go straight on and failures are posted, never waited for.
        bool sinkFailed = false;
        int32_t got = 0;
        uint64_t sinkGeneration = 0;
        bool useSink = false;
        {
            QMutexLocker locker(&lock_);
            if (stopping_)
                break;
            useSink = bool(sink_);
            if (useSink && device_.IsOpen()) {
                sinkGeneration = generation_;
                const int n = device_.ReadSome(chunk, int(sizeof chunk));
                if (n > 0) {
                    got = n;
                    lastError_.clear();
                } else if (n < 0) {
                    sinkFailed = true;
                    lastError_ = FormatSystemError(device_.Error());
                    state_ = csReadFailed;
                    // Closed here, or the reader would wake on the dead descriptor again
                    // and again until the GUI thread comes round.
                    device_.Close();
                }
            }
        }
        if (useSink) {
            if (got > 0)
                sink_(sinkGeneration, chunk, got);
            if (sinkFailed)
                QMetaObject::invokeMethod(
                    this, [this, sinkGeneration] { HandleError(sinkGeneration); },
                    Qt::QueuedConnection);
            int fd = -1;
            uint64_t waitGeneration = 0;
            int pollMs = -1;
            {
                QMutexLocker locker(&lock_);
                if (device_.IsOpen()) {
                    fd = device_.Handle();
                    waitGeneration = generation_;
                }
                pollMs = PollStep();
            }
            if (stopping_)
                break;
            // Only wait when the last read found nothing: a full chunk may have more behind.
            if (got < int32_t(sizeof chunk)) {
                // The sooner of the next poll and what the sink asks for (-1: none).
                const int idleMs = fd >= 0 && idle_ ? idle_(waitGeneration) : -1;
                const int waitMs = pollMs < 0   ? idleMs
                                   : idleMs < 0 ? pollMs
                                                : std::min(pollMs, idleMs);
                platform::WaitForInput(fd, wake_, waitMs);
            }
            wake_.Clear();
            continue;
        }
        bool failed = false;
        bool hasData = false;
        uint64_t generation = 0;
        {
            QMutexLocker locker(&lock_);
            if (stopping_)
                break;
            if (device_.IsOpen() && count_ < int32_t(sizeof buffer_)) {
                const int n = device_.ReadSome(buffer_ + count_, int(sizeof buffer_) - count_);
                if (n > 0) {
                    count_ += n;
                    lastError_.clear();
                } else if (n < 0) {
                    failed = true;
                    generation = generation_;
                    lastError_ = FormatSystemError(device_.Error());
                    state_ = csReadFailed;
                }
            }
            hasData = count_ > 0;
        }
        // The hand-overs wait until the GUI thread has run them, so at most one is pending.
        if (failed) {
            handOver_.Run([this, generation] { HandleError(generation); });
            continue;
        }
        if (hasData)
            handOver_.Run([this] { HandleData(); });
        int fd = -1;
        int timeoutMs = -1;
        {
            QMutexLocker locker(&lock_);
            if (device_.IsOpen() && count_ < int32_t(sizeof buffer_))
                fd = device_.Handle();
            if (count_ > 0)
                timeoutMs = kRepeatMs;
            const int pollMs = PollStep();
            if (pollMs >= 0 && (timeoutMs < 0 || pollMs < timeoutMs))
                timeoutMs = pollMs;
        }
        if (stopping_)
            break;
        platform::WaitForInput(fd, wake_, timeoutMs);
        wake_.Clear();
    }
}
