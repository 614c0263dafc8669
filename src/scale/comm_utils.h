// The scale's serial port: its settings, the port object with its reader thread, and the
// probing of which ports exist and which are in use.
#pragma once

#include "platform/serial_ports.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

class QThread;

enum TCommState : int32_t { csClosed = 0, csOpened = 1, csOpenFailed = 2, csReadFailed = 3 };

struct TCommParams {
    QString Port;
    int32_t Bps = 9600;
    int32_t Start = 1; // stored and shown only
    int32_t Data = 8;
    int32_t Parity = 0; // 0 none, 1 odd, 2 even
    int32_t Stop = 1;

    // The comm.* keys of AppConfig(); false when any of the five numbers is missing or not
    // an integer.
    bool Load();
    void SetDefaults();
    void LoadOrDefault();
    void Save() const;
    // The settings dialog; defined by shw_scale_ui (comm_settings_dlg.cpp). Saves on OK.
    bool Edit();
    QString Description() const; // e.g. "ttyUSB0[8N1@9600]"

    bool operator==(const TCommParams&) const = default;
};

// Unexpected failures of the port probe.
class ECommError : public std::runtime_error {
public:
    explicit ECommError(const QString& message);
    QString Message() const { return message_; }

private:
    QString message_;
};

// Probe result: 0 the port does not exist, 1 free, 2 in use. Throws ECommError
// ("测试串口遇到意外错误：%s") for any other failure.
int TestPort(const QString& portName);

struct TPortEntry {
    QString Name;
    int Probe = 0; // 1 free, 2 in use
};
// The serial devices the system enumerates, plus `configuredPort` when it exists and is
// not among them; each with its probe result. Ports that do not exist are left out.
void ListPorts(QList<TPortEntry>& list, const QString& configuredPort = {});
// The first existing port (free or in use) the system enumerates, or "".
QString FirstPort();

// An integer setting as typed: digits with an optional sign, nothing else (no blanks),
// within 32 bits.
bool ParseCommInteger(const QString& text, int32_t& value);

// "%s(错误代码：%d)" with the system's message and the code.
QString FormatSystemError(int code);

class TCommPort : public QObject {
    Q_OBJECT
public:
    using TPortEvent = std::function<void(TCommPort*)>;

    explicit TCommPort(QObject* parent = nullptr);
    ~TCommPort() override;

    bool Open(const TCommParams& params, TPortEvent onStateChange, TPortEvent onData);
    bool OpenConfigured(TPortEvent onStateChange, TPortEvent onData);
    void Close();
    // Takes up to maxCount waiting bytes from the front of the port buffer.
    int32_t Read(void* dest, int32_t maxCount);

    QString Description() const { return params_.Description(); }
    QString PortName() const { return params_.Port; }
    const TCommParams& Params() const { return params_; }
    TCommState State() const { return state_.load(); }
    QString LastError() const;
    int32_t Count() const;

private:
    void SetState(TCommState s);
    bool DoOpen();      // Lock_ held
    void CloseHandle(); // Lock_ held
    void HandleData();
    void HandleError(uint64_t generation);
    void Execute(); // the reader thread

    TCommParams params_;
    TPortEvent onStateChange_;
    TPortEvent onData_;
    std::atomic<TCommState> state_{csClosed};

    mutable QMutex lock_; // device_, generation_, buffer_, count_, lastError_
    platform::TSerialDevice device_;
    uint64_t generation_ = 0; // counts opens, so a late failure report cannot close a newer open
    uint8_t buffer_[1024];
    int32_t count_ = 0;
    QString lastError_;

    platform::TWakeSignal wake_;
    std::atomic<bool> stopping_{false};
    QThread* thread_ = nullptr;
};
