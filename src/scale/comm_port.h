// The scale's serial port with its reader thread: bytes are collected on the thread and
// handed to the owner's events on the GUI thread.
#pragma once

#include "platform/serial_ports.h"
#include "scale/comm_utils.h"
#include "scale/hand_over.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class QThread;

enum TCommState : int32_t { csClosed = 0, csOpened = 1, csOpenFailed = 2, csReadFailed = 3 };

class TCommPort : public QObject {
    Q_OBJECT
public:
    using TPortEvent = std::function<void(TCommPort*)>;
    // Runs on the reader thread with the bytes just read and the open they belong to.
    using TReaderSink = std::function<void(uint64_t generation, const uint8_t* data, int32_t n)>;

    explicit TCommPort(QObject* parent = nullptr);
    ~TCommPort() override;

    bool Open(const TCommParams& params, TPortEvent onStateChange, TPortEvent onData);
    bool OpenConfigured(TPortEvent onStateChange, TPortEvent onData);
    void Close();
    // Takes up to maxCount waiting bytes from the front of the port buffer.
    int32_t Read(void* dest, int32_t maxCount);
    // From now on received bytes go to `sink` on the reader thread instead of the port
    // buffer and the data event, and the reader never waits for the GUI thread: a read
    // failure closes the device on the reader and reaches the state event queued. Set it
    // before the first Open.
    void SetReaderSink(TReaderSink sink);
    // With a sink: asked on the reader thread before it waits for the device of `generation`,
    // for how long it may wait (ms, -1 without limit); the answer may act on the port first.
    using TReaderIdle = std::function<int(uint64_t generation)>;
    void SetReaderIdle(TReaderIdle idle);
    // Sets the line of the open `generation` to the speed, data bits, parity and stop bits of
    // `line` and drops what arrived before; any thread, the reader's own sink included.
    // Params() stay as opened. False when that open is gone.
    bool Reconfigure(uint64_t generation, const TCommParams& line);
    // Counts opens and closes; bytes of an older generation belong to a handle that is gone.
    uint64_t Generation() const;
    // Sends bytes to the device; false when it is not open or did not take them all.
    bool Write(const QByteArray& bytes);
    // While the port is open the reader thread sends `command` at once and then every
    // `intervalMs`, for a scale that answers only when asked; an empty command stops it.
    // Takes effect with the next Open.
    void SetPoll(const QByteArray& command, int32_t intervalMs);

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
    // Sends the poll command when it is due; the milliseconds until the next one, -1 when
    // nothing is polled. Lock_ held.
    int PollStep();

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
    TReaderSink sink_;
    TReaderIdle idle_;
    QByteArray pollCommand_, nextPollCommand_;
    int32_t pollMs_ = 0, nextPollMs_ = 0;
    QByteArray pollRest_; // of a command the device did not take at once
    std::chrono::steady_clock::time_point pollDue_;

    platform::TWakeSignal wake_;
    TGuiHandOver handOver_;
    std::atomic<bool> stopping_{false};
    QThread* thread_ = nullptr;
};
