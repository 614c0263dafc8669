/*
 * Turns key releases from the opened keyboard devices into card numbers. The constructor opens the
 * devices and starts the thread; run() waits for input, feeds each record to CollectKey, and once
 * the keys have paused long enough has Deliver() executed through the hand-over. ProcessKey puts
 * keys into the same path from outside the thread. The buffer, the last key time and the device
 * last used are shared under lock_, while the device list is filled before the thread starts and
 * not changed until it has ended.
 */
#include "users/win_rawinput.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "platform/system_error.h"

#include <utility>

namespace {

QString gInputRoot;

// How often a pending card number is looked at; with no number pending the reader sleeps
// until a key arrives.
constexpr int kPendingPassMs = 2;

} // namespace

QString SetInputDeviceRoot(const QString& root) {
    return std::exchange(gInputRoot, root);
}

QString InputDeviceRoot() {
    return gInputRoot;
}

TRawInputKeyboard::TRawInputKeyboard(const QString& deviceName, TCardNoEvent onCardNo,
                                     QObject* parent)
    : QThread(parent), deviceName_(deviceName), onCardNo_(std::move(onCardNo)), handOver_(this) {
    for (const platform::TKeyboardDevice& d : platform::ListKeyboardDevices(gInputRoot)) {
        const QString id = d.IdText();
        LogInfo(QStringLiteral("HID Keyboard device name: %1").arg(id));
        // A plain substring test on the identification text, so several devices can match; each is
        // opened and gets its own index in devices_.
        if (!deviceName_.isEmpty() && !id.contains(deviceName_))
            continue;
        int error = 0;
        bool grabbed = false;
        const int fd = platform::OpenInputDevice(d.NodePath, true, &error, &grabbed);
        if (fd < 0) {
            LogError(QStringLiteral("读卡器设备无法打开：%1（%2），只能用登录名和密码登录")
                         .arg(d.NodePath, platform::SystemErrorText(error)));
            continue;
        }
        if (!grabbed)
            LogInfo(QStringLiteral("读卡器设备未能独占：%1").arg(d.NodePath));
        devices_.push_back({id, std::make_unique<platform::TKeyRecordReader>(fd)});
    }
    if (devices_.empty())
        LogInfo(QStringLiteral("没有找到读卡器：%1").arg(deviceName_));
    // Last on purpose: run() reads devices_ without the lock.
    start();
}

TRawInputKeyboard::~TRawInputKeyboard() {
    // The order matters. The interruption is requested first, so that the loop ends once it gets
    // going again; Cancel() releases a delivery still waiting for the GUI thread, and Raise() ends
    // a wait that has no timeout. Handles are closed only after wait(), when the thread can no
    // longer read from them.
    requestInterruption();
    handOver_.Cancel();
    wake_.Raise();
    wait();
    for (TDevice& d : devices_)
        if (d.Reader)
            platform::CloseInputDevice(d.Reader->Handle());
}

QString TRawInputKeyboard::MatchedDeviceName() const {
    QMutexLocker l(&lock_);
    return matchedDeviceName_;
}

int TRawInputKeyboard::LastDevice() const {
    QMutexLocker l(&lock_);
    return lastDevice_;
}

void TRawInputKeyboard::ProcessKey(int device, uint16_t code, int value) {
    // Collect first, then wake: the loop must find the new key time when it looks, or it would go
    // back to sleep without a timeout.
    CollectKey(device, code, value);
    wake_.Raise();
}

void TRawInputKeyboard::CollectKey(int device, uint16_t code, int value) {
    QMutexLocker l(&lock_);
    if (device != lastDevice_) {
        lastDevice_ = device;
        matchedDeviceName_ = device >= 0 && size_t(device) < devices_.size()
                                 ? devices_[size_t(device)].IdText
                                 : QString();
    }
    // Only releases count, so a key held down, with its press and repeats, still adds one
    // character. The device fields above are updated by any record, even one without a character.
    if (value != 0)
        return;
    const char16_t ch = platform::KeyCodeToChar(code);
    if (ch == 0)
        return;
    cardBuffer_ += QChar(ch);
    lastKeyTime_ = Clock().Now();
}

void TRawInputKeyboard::run() {
    std::vector<int> fds;
    for (const TDevice& d : devices_)
        fds.push_back(d.Reader->Handle());
    std::vector<bool> ready;
    std::vector<platform::TKeyRecord> records;
    QDateTime seen;
    while (!isInterruptionRequested()) {
        bool pending;
        {
            QMutexLocker l(&lock_);
            pending = !lastKeyTime_.isNull();
        }
        // The lock is released before this wait so that CollectKey can get in from other threads.
        platform::WaitForAnyInput(fds, wake_.Handle(), pending ? kPendingPassMs : -1, ready);
        wake_.Clear();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i])
                continue;
            records.clear();
            const bool alive = devices_[i].Reader->ReadAvailable(records);
            for (const platform::TKeyRecord& r : records)
                CollectKey(int(i), r.Code, r.Value);
            if (!alive) {
                // Unplugged (or, for a pipe, its writer left): stop watching it.
                LogError(QStringLiteral("读卡器设备已断开：%1").arg(devices_[i].IdText));
                // The slot stays in place, because the index links fds, ready and devices_.
                // Records read before the loss were collected above, and the handle is closed by
                // the destructor.
                fds[i] = -1;
            }
        }
        bool complete = false;
        {
            QMutexLocker l(&lock_);
            if (!lastKeyTime_.isNull()) {
                // A new key time is only noted; the number ends in a later pass that finds it
                // unchanged for the whole gap. With the last key at 1000 ms it ends at 1200 ms;
                // another key at 1150 ms moves that to 1350 ms.
                if (lastKeyTime_ != seen) {
                    seen = lastKeyTime_;
                } else if (seen.msecsTo(Clock().Now()) >= CARD_END_GAP_MS) {
                    lastKeyTime_ = QDateTime();
                    // Empty when the keys went out with the previous number already.
                    complete = !cardBuffer_.isEmpty();
                }
            }
        }
        // Run outside the lock, since Deliver() takes the same mutex, which is not recursive.
        if (complete)
            handOver_.Run([this] { Deliver(); });
        ++passes_;
    }
}

void TRawInputKeyboard::Deliver() {
    QString cardNo;
    {
        // Taken before the handler runs, so that a handler that fails does not leave this
        // card's keys in front of the next one. Keys of a next card that arrive while the
        // handler runs stay for their own delivery.
        QMutexLocker l(&lock_);
        cardNo = std::exchange(cardBuffer_, QString());
    }
    // Called without the lock, so the handler may ask for MatchedDeviceName() or LastDevice(),
    // which take it.
    if (onCardNo_)
        onCardNo_(cardNo);
}
