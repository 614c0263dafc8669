#include "scale/comm_utils.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

const QString kPortKey = QStringLiteral("comm.port");
const QString kBpsKey = QStringLiteral("comm.bps");
const QString kStartKey = QStringLiteral("comm.start");
const QString kDataKey = QStringLiteral("comm.data");
const QString kParityKey = QStringLiteral("comm.parity");
const QString kStopKey = QStringLiteral("comm.stop");

// While bytes stay unread the data event repeats at this pace, as long as nothing new
// arrives (new bytes are handed over at once).
constexpr int kRepeatMs = 10;

} // namespace

bool ParseCommInteger(const QString& text, int32_t& value) {
    const int n = int(text.size());
    int i = 0;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == n)
        return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
        if (v > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = int32_t(v);
    return true;
}

namespace {

// The names the system enumerates; a device under /dev/ by its bare name.
QStringList EnumeratedPorts() {
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString location = info.systemLocation();
        if (location == QStringLiteral("/dev/") + info.portName())
            names << info.portName();
        else
            names << location;
    }
    return names;
}

} // namespace

bool TCommParams::Load() {
    TAppConfig& cfg = AppConfig();
    Port = cfg.ReadString(kPortKey);
    bool ok = true;
    ok = ParseCommInteger(cfg.ReadString(kBpsKey), Bps) && ok;
    ok = ParseCommInteger(cfg.ReadString(kStartKey), Start) && ok;
    ok = ParseCommInteger(cfg.ReadString(kDataKey), Data) && ok;
    ok = ParseCommInteger(cfg.ReadString(kParityKey), Parity) && ok;
    ok = ParseCommInteger(cfg.ReadString(kStopKey), Stop) && ok;
    return ok;
}

void TCommParams::SetDefaults() {
    Port = FirstPort();
    Bps = 9600;
    Start = 1;
    Data = 8;
    Parity = 0;
    Stop = 1;
}

void TCommParams::LoadOrDefault() {
    if (!Load())
        SetDefaults();
}

void TCommParams::Save() const {
    TAppConfig& cfg = AppConfig();
    cfg.WriteString(kPortKey, Port);
    cfg.WriteString(kBpsKey, QString::number(Bps));
    cfg.WriteString(kStartKey, QString::number(Start));
    cfg.WriteString(kDataKey, QString::number(Data));
    cfg.WriteString(kParityKey, QString::number(Parity));
    cfg.WriteString(kStopKey, QString::number(Stop));
}

QString TCommParams::Description() const {
    static const QString letters = QStringLiteral("NOE");
    // Other parity codes open the port without parity.
    const QChar letter = Parity >= 0 && Parity <= 2 ? letters[Parity] : QLatin1Char('N');
    return QStringLiteral("%1[%2%3%4@%5]").arg(Port).arg(Data).arg(letter).arg(Stop).arg(Bps);
}

ECommError::ECommError(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

QString FormatSystemError(int code) {
    return QStringLiteral("%1(错误代码：%2)").arg(platform::SystemErrorText(code)).arg(code);
}

int TestPort(const QString& portName) {
    int error = 0;
    switch (platform::ProbeSerialPort(portName, &error)) {
    case platform::TSerialProbe::Missing:
        return 0;
    case platform::TSerialProbe::Free:
        return 1;
    case platform::TSerialProbe::Busy:
        return 2;
    case platform::TSerialProbe::Failed:
        break;
    }
    throw ECommError(
        QStringLiteral("测试串口遇到意外错误：%1").arg(platform::SystemErrorText(error)));
}

void ListPorts(QList<TPortEntry>& list, const QString& configuredPort) {
    list.clear();
    QStringList names = EnumeratedPorts();
    if (!configuredPort.isEmpty()) {
        const QString path = platform::SerialDevicePath(configuredPort);
        const bool listed = std::any_of(names.begin(), names.end(), [&](const QString& n) {
            return platform::SerialDevicePath(n) == path;
        });
        if (!listed)
            names << configuredPort;
    }
    for (const QString& name : names) {
        const int probe = TestPort(name);
        if (probe != 0)
            list.append(TPortEntry{name, probe});
    }
}

QString FirstPort() {
    for (const QString& name : EnumeratedPorts()) {
        try {
            if (TestPort(name) != 0)
                return name;
        } catch (const ECommError&) {
            return name; // it exists; what is wrong with it shows when it is opened
        }
    }
    return {};
}

TCommPort::TCommPort(QObject* parent) : QObject(parent) {
    params_.LoadOrDefault();
    thread_ = QThread::create([this] { Execute(); });
    thread_->setObjectName(QStringLiteral("TCommThread"));
    thread_->start();
}

TCommPort::~TCommPort() {
    stopping_ = true;
    wake_.Raise();
    // The reader may be waiting in a hand-over to this thread: keep delivering those (they
    // return at once now) until it has ended.
    while (!thread_->wait(QDeadlineTimer(5)))
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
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
    params_.LoadOrDefault();
    return Open(TCommParams(params_), std::move(onStateChange), std::move(onData));
}

void TCommPort::Close() {
    {
        QMutexLocker locker(&lock_);
        CloseHandle();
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
    device_.DiscardInput();
    count_ = 0;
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
        // Reopened meanwhile: the failure belonged to a handle that is gone.
        if (generation != generation_ || !device_.IsOpen())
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
    for (;;) {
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
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (!stopping_)
                        HandleError(generation);
                },
                Qt::BlockingQueuedConnection);
            continue;
        }
        if (hasData) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!stopping_)
                        HandleData();
                },
                Qt::BlockingQueuedConnection);
        }
        int fd = -1;
        int timeoutMs = -1;
        {
            QMutexLocker locker(&lock_);
            if (device_.IsOpen() && count_ < int32_t(sizeof buffer_))
                fd = device_.Handle();
            if (count_ > 0)
                timeoutMs = kRepeatMs;
        }
        if (stopping_)
            break;
        platform::WaitForInput(fd, wake_, timeoutMs);
        wake_.Clear();
    }
}
