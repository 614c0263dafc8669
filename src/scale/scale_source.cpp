#include "scale/scale_source.h"

#include "config/log_writer.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <algorithm>

namespace {

// A line that brings nothing for this long is given up for the next setting (a balance
// that only answers when asked says nothing at a wrong one).
constexpr int64_t kSilentLineMs = 1000;
// Bytes at one setting without any decoder's run growing: not this line. Several frames
// or lines of every protocol.
constexpr int64_t kUnreadBytesPerLine = 96;
// Clean frames or lines after the decision before it is worth keeping.
constexpr int64_t kConfirmRun = 20;

int64_t NowMs() {
    return QDeadlineTimer::current().deadline();
}

// What a detecting source sends at every line setting: the commands of the protocols that
// answer only when asked.
QByteArray DetectionCommands() {
    QByteArray all;
    for (int i = 0; i < ScaleProtocolNames().size(); ++i)
        all += MakeScaleDecoder(TScaleProtocol(i))->OpenCommand();
    return all;
}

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
    port_->SetReaderIdle([this](uint64_t generation) { return ReaderIdle(generation); });
}

TScaleSource::~TScaleSource() {
    // The reader ends with the port, before the decoder and the queue go.
    port_.reset();
}

bool TScaleSource::Open(const TCommParams& params) {
    const bool detect = IsAutoScaleProtocol(params.Protocol);
    TScaleProtocol protocol = TScaleProtocol::Frame;
    ParseScaleProtocol(params.Protocol, protocol);
    QByteArray command, defaultPoll;
    {
        QMutexLocker locker(&decodeLock_);
        if (detect) {
            decoder_.reset();
            detector_ = std::make_unique<TScaleDetector>();
            opened_ = params;
            framings_ = {params};
            for (const TCommParams& f : ScaleFramings())
                if (FramingText(f) != FramingText(params))
                    framings_.append(f);
            framing_ = 0;
            silentUntilMs_ = NowMs() + kSilentLineMs;
            confirmed_ = false;
            command = DetectionCommands();
        } else {
            detector_.reset();
            confirmed_ = true;
            if (!decoder_ || protocol != protocol_)
                decoder_ = MakeScaleDecoder(protocol);
            decoder_->Clear();
            command = decoder_->OpenCommand();
            defaultPoll = decoder_->PollCommand();
        }
    }
    protocol_ = protocol;
    detecting_ = detect;
    // A scale that is asked for each reading: the question replaces what a protocol sends
    // at open to make its scale talk. A protocol that is always asked has its own question
    // unless another is set.
    QByteArray poll;
    if (ParsePollCommand(params.Poll, poll))
        command.clear();
    else
        poll = defaultPoll;
    port_->SetPoll(poll, params.PollMs);
    {
        QMutexLocker locker(&decodeLock_);
        polled_ = !poll.isEmpty();
    }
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
        // A partial frame of the previous open means nothing now.
        if (decoder_)
            decoder_->Clear();
        if (detector_)
            detector_->Clear();
        decodedGeneration_ = generation;
    }
    if (!decoder_) {
        // Until the decision nothing is read; the decision ends a run of unreadable bytes.
        const bool decided = Detect(generation, data, n);
        NoteUnread(newOpen, decided, decided ? decoder_->BadCount() : detector_->BadCount(), data,
                   n);
        received_ += n;
        PostDelivery(data, n);
        return;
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
            while (monitoring_ ? decoder_->Next(r)
                               : NextTrackedReading(*decoder_, ScaleTracking(), r)) {
                Queue(generation, epoch, r);
                if (!confirmed_) {
                    if (decoder_->BadCount() != confirmBad_) {
                        confirmBad_ = decoder_->BadCount();
                        confirmRun_ = 0;
                    }
                    confirmRun_ += std::max<int32_t>(r.RepeatCount, 1);
                }
            }
        }
    }
    if (!confirmed_ && confirmRun_ >= kConfirmRun) {
        confirmed_ = true;
        QueueEvent(generation, TItemKind::Confirmed);
    }
    bad_.store(decoder_->BadCount());
    received_ += n;
    // A chunk that made a reading ends a run of unreadable bytes.
    NoteUnread(newOpen, decoded_.load() != decodedBefore, decoder_->BadCount(), data, n);
    PostDelivery(data, n);
}

void TScaleSource::NoteUnread(bool newOpen, bool read, int64_t bad, const uint8_t* data,
                              int32_t n) {
    QMutexLocker unread(&unreadLock_);
    if (newOpen || read) {
        unread_ = TUnread();
        unreadBadBase_ = bad;
    }
    if (!read) {
        unread_.Bytes += n;
        unread_.Bad = bad - unreadBadBase_;
        const int room = kUnreadKept - int(unread_.First.size());
        if (room > 0)
            unread_.First.append(reinterpret_cast<const char*>(data), std::min(room, int(n)));
    }
}

QByteArray TScaleSource::TakeRawBytes() {
    QMutexLocker queue(&queueLock_);
    QByteArray taken;
    taken.swap(raw_);
    return taken;
}

void TScaleSource::PostDelivery(const uint8_t* data, int32_t n) {
    bool post;
    {
        QMutexLocker queue(&queueLock_);
        if (monitoring_) {
            raw_.append(reinterpret_cast<const char*>(data), n);
            if (raw_.size() > kRawKeep)
                raw_.remove(0, raw_.size() - kRawKeep);
        }
        bytesArrived_ = true;
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    if (post)
        QMetaObject::invokeMethod(this, &TScaleSource::Deliver, Qt::QueuedConnection);
}

bool TScaleSource::Detect(uint64_t generation, const uint8_t* data, int32_t n) {
    silentUntilMs_ = NowMs() + kSilentLineMs;
    const bool decided = detector_->Feed(data, n);
    bad_.store(detector_->BadCount());
    if (!decided) {
        if (detector_->BytesWithoutProgress() >= kUnreadBytesPerLine)
            NextFraming(generation);
        return false;
    }
    const TScaleProtocol protocol = detector_->Protocol();
    decoder_ = detector_->TakeDecoder();
    detector_.reset();
    chosen_ = opened_;
    const TCommParams& line = framings_[framing_];
    chosen_.Bps = line.Bps;
    chosen_.Data = line.Data;
    chosen_.Parity = line.Parity;
    chosen_.Stop = line.Stop;
    chosen_.Protocol = ScaleProtocolName(protocol);
    confirmBad_ = decoder_->BadCount();
    confirmRun_ = 0;
    QueueEvent(generation, TItemKind::Detected);
    // A balance that was asked at this setting is asked again in its own protocol.
    const QByteArray command = decoder_->OpenCommand();
    if (!command.isEmpty() && !polled_)
        port_->Write(command);
    return true;
}

int TScaleSource::ReaderIdle(uint64_t generation) {
    QMutexLocker decode(&decodeLock_);
    if (!detector_)
        return -1;
    if (NowMs() >= silentUntilMs_)
        NextFraming(generation);
    return int(std::max<int64_t>(silentUntilMs_ - NowMs(), 1));
}

void TScaleSource::NextFraming(uint64_t generation) {
    framing_ = (framing_ + 1) % int(framings_.size());
    silentUntilMs_ = NowMs() + kSilentLineMs;
    detector_->Clear();
    if (port_->Reconfigure(generation, framings_[framing_]) && !polled_)
        port_->Write(DetectionCommands());
}

void TScaleSource::QueueEvent(uint64_t generation, TItemKind kind) {
    QMutexLocker queue(&queueLock_);
    TItem item{generation, 0, {}};
    item.Kind = kind;
    item.Chosen = chosen_;
    queue_.push_back(item);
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
        if (last.Kind == TItemKind::Reading && last.Generation == generation &&
            last.ResetEpoch == epoch &&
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
        if (item.Kind == TItemKind::Detected) {
            protocol_ = TScaleProtocol::Frame;
            ParseScaleProtocol(item.Chosen.Protocol, protocol_);
            detecting_ = false;
            LogInfo(QStringLiteral("串口[%1]%2").arg(item.Chosen.Port, DetectedText(item.Chosen)));
            emit ProtocolDetected(item.Chosen);
            continue;
        }
        if (item.Kind == TItemKind::Confirmed) {
            LogInfo(QStringLiteral("串口[%1]的协议%2%3已确认")
                        .arg(item.Chosen.Port, item.Chosen.Protocol, FramingText(item.Chosen)));
            emit ProtocolConfirmed(item.Chosen);
            continue;
        }
        if (item.ResetEpoch != ScaleTrackingEpoch())
            item.Reading.Flags &= ~(srStable | srNewLoad);
        ++delivered_;
        emit ReadingReceived(item.Reading);
    }
}
