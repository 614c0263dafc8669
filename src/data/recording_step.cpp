#include "data/recording_step.h"

#include "config/log_writer.h"
#include "data/record_storage.h"
#include "platform/app_error.h"

TRecordingStep::TRecordingStep(TRecordingScreen& screen, QObject* context, TRecordingTexts texts)
    : screen_(screen), context_(context), texts_(std::move(texts)) {}

uint64_t TRecordingStep::NewLoad() {
    correctCurrent_ = nullptr;
    return ++load_;
}

void TRecordingStep::Record(const std::function<TBobbinJob()>& prepare) {
    // The bobbin before settled again while on its way: its store corrects it with this job.
    if (!flying_.empty() && flying_.back()->Resettled) {
        const std::shared_ptr<TFlying>& last = flying_.back();
        if (last->Correct)
            last->Correct(*last->Resettled);
        last->Resettled.reset();
    }
    TBobbinJob job;
    try {
        job = prepare();
    } catch (const EAppError& e) {
        TBobbinOutcome outcome{nullptr, load_, true, TStoredBobbin()};
        outcome.Stored.RecordError = e.Message();
        Failed(load_, e.Message());
        screen_.BobbinNotRecorded(outcome);
        return;
    }
    auto bobbin = std::make_shared<TFlying>(
        TFlying{load_, std::move(job.Join), std::move(job.Correct), job.Owner, std::nullopt});
    flying_.push_back(bobbin);
    auto result = std::make_shared<TStoredBobbin>();
    RecordStorage().Post(
        [store = std::move(job.Store), result] {
            try {
                *result = store();
            } catch (const EAppError& e) {
                *result = TStoredBobbin();
                result->RecordError = e.Message();
            }
        },
        context_, [this, bobbin, result](const QString&) { Heard(bobbin, std::move(*result)); });
}

void TRecordingStep::Resettled(Currency net) {
    if (CurrentFailed())
        return;
    if (!flying_.empty() && flying_.back()->Load == load_)
        flying_.back()->Resettled = net;
    else if (correctCurrent_)
        correctCurrent_(net);
}

void TRecordingStep::Heard(const std::shared_ptr<TFlying>& bobbin, TStoredBobbin stored) {
    // Jobs run and answer in the order they were handed over.
    if (!flying_.empty() && flying_.front() == bobbin)
        flying_.pop_front();
    const bool onScale = bobbin->Load == load_;
    if (bobbin->Join)
        bobbin->Join(stored);
    TBobbinOutcome outcome{bobbin->Owner, bobbin->Load, onScale, stored};
    if (!stored.RecordError.isEmpty()) {
        Failed(bobbin->Load, stored.RecordError);
        screen_.BobbinNotRecorded(outcome);
        return;
    }
    Succeeded(texts_.RecordFailed);
    if (onScale) {
        correctCurrent_ = bobbin->Correct;
        if (bobbin->Resettled && bobbin->Correct)
            bobbin->Correct(*bobbin->Resettled);
    }
    if (!stored.CountError.isEmpty())
        ReportFailure(texts_.CountFailed, stored.CountError);
    else
        Succeeded(texts_.CountFailed);
    if (!stored.QueueError.isEmpty())
        ReportFailure(texts_.RowNotQueued, stored.QueueError);
    else
        Succeeded(texts_.RowNotQueued);
    screen_.BobbinRecorded(outcome);
}

void TRecordingStep::Failed(uint64_t load, const QString& error) {
    if (load == load_)
        failedLoad_ = load;
    ReportFailure(texts_.RecordFailed, error);
}

void TRecordingStep::ReportFailure(const QString& what, const QString& error) {
    const QString text = what + error;
    LogError(text);
    if (failing_.contains(what))
        return;
    failing_.insert(what);
    screen_.TellRecordingFailure(text);
}
