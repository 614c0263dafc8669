// The ID card reader: a USB device that types the card number like a keyboard. Its keys
// are read from the device itself (held exclusively, so they never type into the focused
// box), collected, and handed to the GUI thread as one card number once the device has
// been silent for CARD_END_GAP_MS.
#pragma once

#include "platform/keyboard_devices.h"
#include "platform/wake_signal.h"
#include "scale/hand_over.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

#include <functional>
#include <memory>
#include <vector>

class TRawInputKeyboard : public QThread {
    Q_OBJECT
public:
    using TCardNoEvent = std::function<void(const QString& cardNo)>;
    static constexpr qint64 CARD_END_GAP_MS = 200;

    // Opens every keyboard device whose identification text contains `deviceName`
    // (case-sensitive; empty takes every keyboard) and starts collecting at once. A device
    // that cannot be opened is logged; the reader then simply delivers nothing.
    TRawInputKeyboard(const QString& deviceName, TCardNoEvent onCardNo, QObject* parent = nullptr);
    ~TRawInputKeyboard() override;

    QString DeviceName() const { return deviceName_; }
    QString MatchedDeviceName() const;
    int LastDevice() const; // index into the opened devices; -1 before the first key
    int OpenedDevices() const { return int(devices_.size()); }

    // One key record of opened device `device` (value 0 release, 1 press, 2 repeat): a
    // release of a key with a character appends it to the card number being collected.
    void ProcessKey(int device, uint16_t code, int value);

    // Passes of the reading loop so far, each counted once its delivery (if any) is done:
    // one that begins after a change has looked at it.
    int Passes() const { return passes_; }
    // A finished card number waits for the GUI thread.
    bool Delivering() const { return handOver_.Waiting(); }

protected:
    void run() override;

private:
    struct TDevice {
        QString IdText;
        std::unique_ptr<platform::TKeyRecordReader> Reader;
    };

    void CollectKey(int device, uint16_t code, int value); // any thread
    void Deliver();                                        // GUI thread

    const QString deviceName_;
    TCardNoEvent onCardNo_;
    std::vector<TDevice> devices_;
    platform::TWakeSignal wake_;
    TGuiHandOver handOver_;
    std::atomic<int> passes_{0};

    mutable QMutex lock_; // guards the fields below
    int lastDevice_ = -1;
    QString matchedDeviceName_;
    QDateTime lastKeyTime_; // null while no card number is pending
    QString cardBuffer_;
};

// Where keyboard devices are looked for: "" (the system) unless a test points elsewhere.
QString SetInputDeviceRoot(const QString& root); // returns the old
QString InputDeviceRoot();
