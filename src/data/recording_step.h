// The recording step every scale screen shares: a settled bobbin's one storage job (its
// record, its row and its count together) goes to the storage thread, and the screen hears
// on its own thread what became of it. The step keeps what is in flight (the loads put on
// the scale, the bobbins handed over, the correction of a bobbin that settles again on its
// way) and tells each kind of failure once until that kind succeeds again; the screen keeps
// only what it shows, and never waits for the disk.
#pragma once

#include "config/currency.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// What the storage thread did with one bobbin.
struct TStoredBobbin {
    QString RecordError; // not on record: nothing else was written
    int Index = -1;      // its place in the store
    int32_t Count = -1;  // the count it went into (-1: the store counts nothing)
    QString CountError;  // on record, but not counted
    QString QueueError;  // on record, its row waits for the queue (sent later, never lost)
};

// One bobbin's storage job, made by its store on the GUI thread.
struct TBobbinJob {
    // On the storage thread; an EAppError it throws is a RecordError.
    std::function<TStoredBobbin()> Store;
    // On the GUI thread, before the screen hears, whatever became of the bobbin: the store
    // takes it in (shown figures are the store's then) and may add to what it did.
    std::function<void(TStoredBobbin&)> Join;
    // The bobbin settled again at `net`: stored, its record follows in memory and reaches the
    // disk with the store's next change; still on its way, with the next bobbin's job. None:
    // the store keeps the first settled weight.
    std::function<void(Currency net)> Correct;
    // The store, for the screen to tell whose bobbin it hears of.
    const void* Owner = nullptr;
};

// The words before each kind of failure, as the operator reads them.
struct TRecordingTexts {
    QString RecordFailed;
    QString CountFailed;
    QString RowNotQueued;
};

// What the screen is told of a bobbin.
struct TBobbinOutcome {
    const void* Owner = nullptr;
    uint64_t Load = 0;
    bool OnScale = false; // no other load has come since
    TStoredBobbin Stored;
};

class TRecordingScreen {
public:
    virtual ~TRecordingScreen() = default;
    // On record (Stored.CountError and Stored.QueueError may still say what is missing).
    virtual void BobbinRecorded(const TBobbinOutcome& bobbin) = 0;
    // Not on record: the operator weighs it again.
    virtual void BobbinNotRecorded(const TBobbinOutcome& bobbin) = 0;
    // The first failure of a run of its kind, in the operator's words; shown once.
    virtual void TellRecordingFailure(const QString& text) = 0;
};

class TRecordingStep {
public:
    // `context` is the screen's object: a screen closed meanwhile hears nothing.
    TRecordingStep(TRecordingScreen& screen, QObject* context, TRecordingTexts texts);
    TRecordingStep(const TRecordingStep&) = delete;
    TRecordingStep& operator=(const TRecordingStep&) = delete;

    void SetTexts(TRecordingTexts texts) { texts_ = std::move(texts); }

    // Something new came to rest on the scale.
    uint64_t NewLoad();
    uint64_t Load() const { return load_; }
    // Hands over the job of the bobbin now on the scale. A job that cannot even be made
    // (its store's `prepare` throws EAppError) is a failed bobbin, told at once.
    void Record(const std::function<TBobbinJob()>& prepare);
    // The bobbin on the scale settled again at `net`.
    void Resettled(Currency net);
    // The bobbin on the scale is not on record (it failed, or its job could not be made).
    bool CurrentFailed() const { return failedLoad_ == load_ && load_ != 0; }
    // The bobbin on the scale is on its way.
    bool CurrentInFlight() const { return !flying_.empty() && flying_.back()->Load == load_; }
    // Bobbins handed over whose outcome the screen has not heard yet.
    int InFlight() const { return int(flying_.size()); }
    // A failure found outside a bobbin's job (a rule gone, say): told once like the others.
    void ReportFailure(const QString& what, const QString& error);
    void Succeeded(const QString& what) { failing_.remove(what); }

private:
    struct TFlying {
        uint64_t Load;
        std::function<void(TStoredBobbin&)> Join;
        std::function<void(Currency)> Correct;
        const void* Owner;
        std::optional<Currency> Resettled; // while on its way
    };
    void Heard(const std::shared_ptr<TFlying>& bobbin, TStoredBobbin stored);
    void Failed(uint64_t load, const QString& error);

    TRecordingScreen& screen_;
    QPointer<QObject> context_;
    TRecordingTexts texts_;
    uint64_t load_ = 0;
    uint64_t failedLoad_ = 0;
    std::deque<std::shared_ptr<TFlying>> flying_;
    // The last bobbin stored while it is still the load on the scale: a new rest corrects it.
    std::function<void(Currency)> correctCurrent_;
    QSet<QString> failing_; // the kinds the operator was told of
};
