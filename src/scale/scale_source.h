// The scale as a service: owns the scale's port, decodes what arrives with the protocol of
// comm.protocol and tracks stability (in the program's one tracking, ScaleTracking) on the
// port's reader thread, and delivers readings to the GUI thread without ever making the
// reader wait. Port-state changes and readings are delivered in order; while the GUI thread
// is behind, a reading that differs in nothing the workstations' rules look at from the one
// waiting before it takes that one's place.
#pragma once

#include "scale/comm_port.h"
#include "scale/scale_auto.h"
#include "scale/scale_frame.h"
#include "scale/scale_protocols.h"

#include <QMutex>
#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class TScaleSource : public QObject {
    Q_OBJECT
public:
    explicit TScaleSource(QObject* parent = nullptr);
    ~TScaleSource() override;

    // Readings waiting for a GUI thread this far behind (seconds of a fast scale): it has
    // stopped coming round, and a moving weight folds as well (a screen only shows an
    // unsteady reading until the next one).
    static constexpr size_t kFoldBacklog = 1024;

    TCommPort* Port() const { return port_.get(); }
    // GUI thread. With comm.protocol "auto" the protocol decided on, once decided.
    TScaleProtocol Protocol() const { return protocol_; }
    // GUI thread: opened with "auto" and nothing decided yet.
    bool Detecting() const { return detecting_; }

    // Opens the port with `params`, decoding by params.Protocol (an unknown name is the
    // factory's frames, "auto" finds out); a protocol that asks for readings is sent its
    // command, or with params.Poll the scale is asked every params.PollMs on the reader
    // thread.
    bool Open(const TCommParams& params);
    bool OpenConfigured();
    void Close();

    // For a monitor, set before Open: readings leave the program's tracking alone (they carry
    // the scale's own flags only), and the bytes received are kept for TakeRawBytes.
    void SetMonitoring(bool monitoring) { monitoring_ = monitoring; }
    // The bytes received since the last call, at most the last kRawKeep of them (any thread).
    static constexpr int kRawKeep = 4096;
    QByteArray TakeRawBytes();

    // Counters for monitors and benches (any thread).
    int64_t Decoded() const { return decoded_.load(); }        // readings made by the reader
    int64_t Delivered() const { return delivered_.load(); }    // readings emitted on the GUI thread
    int64_t Coalesced() const { return coalesced_.load(); }    // readings replaced unseen
    int64_t BytesReceived() const { return received_.load(); } // bytes the reader decoded
    int64_t BadCount() const { return bad_.load(); }           // frames or lines not understood
    int64_t NewLoadsDecoded() const { return newLoads_.load(); } // settled loads made

    // What arrived since the last reading of this open (any thread): bytes, the frames or
    // lines among them that could not be read, and the first of the bytes.
    struct TUnread {
        int64_t Bytes = 0;
        int64_t Bad = 0;
        QByteArray First;
    };
    static constexpr int kUnreadKept = 32;
    TUnread UnreadSinceReading() const;

signals:
    // GUI thread. The port's new state is port->State().
    void StateChanged(TCommPort* port);
    // Bytes arrived since the last delivery, whether or not they made a reading.
    void DataArrived();
    // A reading with the tracking's flags.
    void ReadingReceived(const TScaleReading& reading);
    // "auto" has decided: `chosen` holds the protocol and the line it reads on (Port and
    // Start as opened). Logged, and before the first reading of that protocol.
    void ProtocolDetected(const TCommParams& chosen);
    // Readings have followed the decision for a while: `chosen` is worth keeping.
    void ProtocolConfirmed(const TCommParams& chosen);

private:
    enum class TItemKind { Reading, Detected, Confirmed };
    struct TItem {
        uint64_t Generation;
        uint64_t ResetEpoch;
        TScaleReading Reading;
        TItemKind Kind = TItemKind::Reading;
        TCommParams Chosen = {}; // Detected, Confirmed
    };
    void Receive(uint64_t generation, const uint8_t* data, int32_t n);       // reader thread
    void Queue(uint64_t generation, uint64_t epoch, const TScaleReading& r); // reader thread
    void QueueEvent(uint64_t generation, TItemKind kind);                    // reader thread
    void PostDelivery(const uint8_t* data, int32_t n);                       // reader thread
    void Deliver();                                                          // GUI thread
    // "auto" before the decision (reader thread, decodeLock_ held).
    // Whether it decided.
    bool Detect(uint64_t generation, const uint8_t* data, int32_t n);
    void NoteUnread(bool newOpen, bool read, int64_t bad, const uint8_t* data, int32_t n);
    int ReaderIdle(uint64_t generation);
    void NextFraming(uint64_t generation);

    std::unique_ptr<TCommPort> port_;

    // Reader side: the decoder and the open it last saw.
    QMutex decodeLock_; // decoder_ (replaced on Open), decodedGeneration_
    std::unique_ptr<TScaleDecoder> decoder_;
    uint64_t decodedGeneration_ = 0;
    // "auto": the detector until it decides, the line settings to go through (the opened
    // one first), the one in use, and when a silent line is given up.
    std::unique_ptr<TScaleDetector> detector_;
    TCommParams opened_;
    QList<TCommParams> framings_;
    int framing_ = 0;
    int64_t silentUntilMs_ = 0;
    bool polled_ = false; // the port asks: no command of a protocol is sent
    TCommParams chosen_;
    bool confirmed_ = true;
    int64_t confirmRun_ = 0;
    int64_t confirmBad_ = 0;
    TScaleProtocol protocol_ = TScaleProtocol::Frame; // GUI thread
    bool detecting_ = false;                          // GUI thread

    // The hand-over: the reader appends, the GUI thread takes all.
    QMutex queueLock_;
    std::deque<TItem> queue_;
    bool bytesArrived_ = false;
    bool deliveryPosted_ = false;
    std::deque<TItem> inbox_; // GUI thread: taken, not yet emitted
    std::atomic<bool> monitoring_{false};
    QByteArray raw_; // queueLock_

    std::atomic<int64_t> decoded_{0};
    std::atomic<int64_t> delivered_{0};
    std::atomic<int64_t> coalesced_{0};
    std::atomic<int64_t> received_{0};
    std::atomic<int64_t> bad_{0};
    std::atomic<int64_t> newLoads_{0};

    mutable QMutex unreadLock_; // unread_, unreadBadBase_
    TUnread unread_;
    int64_t unreadBadBase_ = 0;
};
