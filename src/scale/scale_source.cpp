#include "scale/scale_source.h"

#include <QMetaObject>

TScaleSource::TScaleSource(QObject* parent)
    : QObject(parent), port_(std::make_unique<TCommPort>()),
      decoder_(MakeScaleDecoder(TScaleProtocol::Frame)) {
    port_->SetReaderSink([this](uint64_t generation, const uint8_t* data, int32_t n) {
        Receive(generation, data, n);
    });
}

TScaleSource::~TScaleSource() {
    // The reader ends with the port, before the decoder and the queue go.
    port_.reset();
}

bool TScaleSource::Open(const TCommParams& params) {
    TScaleProtocol protocol = TScaleProtocol::Frame;
    ParseScaleProtocol(params.Protocol, protocol);
    QByteArray command;
    {
        QMutexLocker locker(&decodeLock_);
        if (!decoder_ || protocol != protocol_)
            decoder_ = MakeScaleDecoder(protocol);
        decoder_->Clear();
        protocol_ = protocol;
        command = decoder_->OpenCommand();
    }
    const bool ok = port_->Open(
        params, [this](TCommPort* port) { emit StateChanged(port); }, nullptr);
    if (ok && !command.isEmpty())
        port_->Write(command);
    return ok;
}

bool TScaleSource::OpenConfigured() {
    TCommParams params;
    params.LoadOrDefault();
    return Open(params);
}

void TScaleSource::Close() {
    port_->Close();
}

void TScaleSource::ResetTracking() {
    resetEpoch_.fetch_add(1);
}

void TScaleSource::Receive(uint64_t generation, const uint8_t* data, int32_t n) {
    QMutexLocker decode(&decodeLock_);
    if (generation != decodedGeneration_) {
        decoder_->Clear(); // a partial frame of the previous open means nothing now
        decodedGeneration_ = generation;
    }
    const uint64_t epoch = resetEpoch_.load();
    if (epoch != trackedEpoch_) {
        tracking_.Reset();
        trackedEpoch_ = epoch;
    }
    bool post = false;
    auto emitReading = [&](const TScaleReading& r) {
        ++decoded_;
        if (IsNewLoad(r))
            ++newLoads_;
        QMutexLocker queue(&queueLock_);
        // A settled load is never folded away, nor is the reading before it replaced by one
        // after it.
        const bool plain = !IsNewLoad(r);
        if (plain && !queue_.empty() && !IsNewLoad(queue_.back().Reading) &&
            queue_.back().Generation == generation && queue_.back().ResetEpoch == epoch) {
            queue_.back().Reading = r;
            ++coalesced_;
        } else {
            queue_.push_back({generation, epoch, r});
        }
    };
    for (int32_t done = 0; done < n;) {
        done += decoder_->Feed(data + done, n - done);
        TScaleReading r;
        while (NextTrackedReading(*decoder_, tracking_, r))
            emitReading(r);
    }
    bad_.store(decoder_->BadCount());
    {
        QMutexLocker queue(&queueLock_);
        bytesArrived_ = true;
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    if (post)
        QMetaObject::invokeMethod(this, &TScaleSource::Deliver, Qt::QueuedConnection);
}

void TScaleSource::Deliver() {
    bool bytes;
    {
        QMutexLocker queue(&queueLock_);
        for (TItem& item : queue_)
            inbox_.push_back(item);
        queue_.clear();
        bytes = bytesArrived_;
        bytesArrived_ = false;
        deliveryPosted_ = false;
    }
    // A handler that throws leaves the rest for another round: nothing taken is lost.
    struct TRest {
        TScaleSource* self;
        ~TRest() {
            if (self->inbox_.empty())
                return;
            QMutexLocker queue(&self->queueLock_);
            if (!self->deliveryPosted_) {
                self->deliveryPosted_ = true;
                QMetaObject::invokeMethod(self, &TScaleSource::Deliver, Qt::QueuedConnection);
            }
        }
    } rest{this};
    if (bytes && port_->State() == csOpened)
        emit DataArrived();
    while (!inbox_.empty()) {
        TItem item = inbox_.front();
        inbox_.pop_front();
        // Bytes of a handle closed or reopened since. A reading made before a read failure
        // still counts: it comes before the failure's state event.
        if (item.Generation != port_->Generation())
            continue;
        if (item.ResetEpoch != resetEpoch_.load())
            item.Reading.Flags &= ~(srStable | srNewLoad);
        ++delivered_;
        emit ReadingReceived(item.Reading);
    }
}
