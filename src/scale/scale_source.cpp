#include "scale/scale_source.h"

#include <QMetaObject>

#include <algorithm>

namespace {

// Whether `later` may take the place of `earlier`, both still waiting for the GUI thread:
// every workstation handles the two alike, so handling the later one alone ends in the same
// state. A mode or over-range reading is handled by its kind alone, a valid one by its
// weight, its stability and its unit. A settled load always arrives as it was made.
bool SameForRules(const TScaleReading& earlier, const TScaleReading& later) {
    if (IsNewLoad(earlier) || IsNewLoad(later))
        return false;
    for (int32_t error : {srNotWeighing, srOverRange})
        if ((earlier.Flags | later.Flags) & error)
            return (earlier.Flags & later.Flags & error) != 0;
    return earlier.Weight == later.Weight && IsReadingStable(earlier) == IsReadingStable(later) &&
           (earlier.Flags & srPound) == (later.Flags & srPound);
}

// Past TScaleSource::kFoldBacklog; every stable reading still arrives.
bool BothUnsteady(const TScaleReading& earlier, const TScaleReading& later) {
    constexpr int32_t kErrors = srNotWeighing | srOverRange;
    return !IsReadingStable(earlier) && !IsReadingStable(later) &&
           ((earlier.Flags | later.Flags) & kErrors) == 0 &&
           (earlier.Flags & srPound) == (later.Flags & srPound);
}

} // namespace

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
    // A scale that is asked for each reading: the question replaces what a protocol sends
    // at open to make its scale talk.
    QByteArray poll;
    if (ParsePollCommand(params.Poll, poll))
        command.clear();
    else
        poll.clear();
    port_->SetPoll(poll, params.PollMs);
    {
        QMutexLocker tracking(&ScaleTrackingLock());
        ScaleTracking().ZeroReturn = params.ZeroReturn;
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

void TScaleSource::Receive(uint64_t generation, const uint8_t* data, int32_t n) {
    QMutexLocker decode(&decodeLock_);
    const bool newOpen = generation != decodedGeneration_;
    if (newOpen) {
        decoder_->Clear(); // a partial frame of the previous open means nothing now
        decodedGeneration_ = generation;
    }
    const int64_t decodedBefore = decoded_.load();
    {
        // The tracking is the program's: a chunk is tracked whole, before or after the
        // chunks of other ports, and never across a reset.
        QMutexLocker tracking(&ScaleTrackingLock());
        const uint64_t epoch = ScaleTrackingEpoch();
        for (int32_t done = 0; done < n;) {
            done += decoder_->Feed(data + done, n - done);
            TScaleReading r;
            while (NextTrackedReading(*decoder_, ScaleTracking(), r))
                Queue(generation, epoch, r);
        }
    }
    bad_.store(decoder_->BadCount());
    received_ += n;
    {
        // A chunk that made a reading ends a run of unreadable bytes.
        QMutexLocker unread(&unreadLock_);
        if (newOpen || decoded_.load() != decodedBefore) {
            unread_ = TUnread();
            unreadBadBase_ = decoder_->BadCount();
        }
        if (decoded_.load() == decodedBefore) {
            unread_.Bytes += n;
            unread_.Bad = decoder_->BadCount() - unreadBadBase_;
            const int room = kUnreadKept - int(unread_.First.size());
            if (room > 0)
                unread_.First.append(reinterpret_cast<const char*>(data), std::min(room, int(n)));
        }
    }
    bool post;
    {
        QMutexLocker queue(&queueLock_);
        bytesArrived_ = true;
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    if (post)
        QMetaObject::invokeMethod(this, &TScaleSource::Deliver, Qt::QueuedConnection);
}

TScaleSource::TUnread TScaleSource::UnreadSinceReading() const {
    QMutexLocker unread(&unreadLock_);
    return unread_;
}

void TScaleSource::Queue(uint64_t generation, uint64_t epoch, const TScaleReading& r) {
    ++decoded_;
    if (IsNewLoad(r))
        ++newLoads_;
    QMutexLocker queue(&queueLock_);
    if (!queue_.empty()) {
        TItem& last = queue_.back();
        if (last.Generation == generation && last.ResetEpoch == epoch &&
            (SameForRules(last.Reading, r) ||
             (queue_.size() >= kFoldBacklog && BothUnsteady(last.Reading, r)))) {
            last.Reading = r;
            ++coalesced_;
            return;
        }
    }
    queue_.push_back({generation, epoch, r});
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
        if (item.ResetEpoch != ScaleTrackingEpoch())
            item.Reading.Flags &= ~(srStable | srNewLoad);
        ++delivered_;
        emit ReadingReceived(item.Reading);
    }
}
