// The scale as a service: owns the scale's port, decodes what arrives with the protocol of
// comm.protocol and tracks stability on the port's reader thread, and delivers readings to
// the GUI thread without ever making the reader wait. Port-state changes and readings that
// settle a new load are delivered in order, all of them; plain readings are folded to the
// latest while the GUI thread is behind.
#pragma once

#include "scale/comm_port.h"
#include "scale/scale_frame.h"
#include "scale/scale_protocols.h"

#include <QMutex>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class TScaleSource : public QObject {
    Q_OBJECT
public:
    explicit TScaleSource(QObject* parent = nullptr);
    ~TScaleSource() override;

    TCommPort* Port() const { return port_.get(); }
    TScaleProtocol Protocol() const { return protocol_; }

    // Opens the port with `params`, decoding by params.Protocol (an unknown name is the
    // factory's frames); a protocol that asks for readings is sent its command.
    bool Open(const TCommParams& params);
    bool OpenConfigured();
    void Close();
    // Whatever lies on the scale now is the starting point: the next reading seeds the
    // tracking, and readings still on their way lose their stable and new-load flags.
    void ResetTracking();

    // Counters for monitors and benches (any thread).
    int64_t Decoded() const { return decoded_.load(); }     // readings made by the reader
    int64_t Delivered() const { return delivered_.load(); } // readings emitted on the GUI thread
    int64_t Coalesced() const { return coalesced_.load(); } // plain readings replaced unseen
    int64_t BadCount() const { return bad_.load(); }        // frames or lines not understood
    int64_t NewLoadsDecoded() const { return newLoads_.load(); } // settled loads made

signals:
    // GUI thread. The port's new state is port->State().
    void StateChanged(TCommPort* port);
    // Bytes arrived since the last delivery, whether or not they made a reading.
    void DataArrived();
    // A reading with the tracking's flags.
    void ReadingReceived(const TScaleReading& reading);

private:
    struct TItem {
        uint64_t Generation;
        uint64_t ResetEpoch;
        TScaleReading Reading;
    };
    void Receive(uint64_t generation, const uint8_t* data, int32_t n); // reader thread
    void Deliver();                                                    // GUI thread

    std::unique_ptr<TCommPort> port_;
    TScaleProtocol protocol_ = TScaleProtocol::Frame;

    // Reader side: the decoder, the tracking, and what they last saw.
    QMutex decodeLock_; // decoder_ (replaced on Open), decodedGeneration_
    std::unique_ptr<TScaleDecoder> decoder_;
    uint64_t decodedGeneration_ = 0;
    TScaleTracking tracking_;
    uint64_t trackedEpoch_ = 0;
    std::atomic<uint64_t> resetEpoch_{0};

    // The hand-over: the reader appends, the GUI thread takes all.
    QMutex queueLock_;
    std::deque<TItem> queue_;
    bool bytesArrived_ = false;
    bool deliveryPosted_ = false;
    std::deque<TItem> inbox_; // GUI thread: taken, not yet emitted

    std::atomic<int64_t> decoded_{0};
    std::atomic<int64_t> delivered_{0};
    std::atomic<int64_t> coalesced_{0};
    std::atomic<int64_t> bad_{0};
    std::atomic<int64_t> newLoads_{0};
};
