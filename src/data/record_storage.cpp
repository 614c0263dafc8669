/*
 * Runs posted jobs one by one on a single thread and reports each result back through the
 * application's event loop. Post fills the deque, Run empties it, and changed_ wakes both Run and
 * those waiting in Flush. The mutex guards the deque, busy_ and stop_, while outstanding_ is
 * atomic and also covers `done` calls still in the event queue.
 */
#include "data/record_storage.h"

#include "platform/app_error.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>
#include <memory>

// The thread starts using the other members at once, so thread_ has to stay the last one declared.
TRecordStorage::TRecordStorage() : thread_([this] { Run(); }) {}

TRecordStorage::~TRecordStorage() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TRecordStorage::Post(std::function<void()> store, QObject* context,
                          std::function<void(const QString&)> done) {
    // Raised before the job is visible to the thread, so that Settled cannot report true while it
    // is being handed over.
    ++outstanding_;
    {
        std::lock_guard lock(mutex_);
        // HasContext records that a context was given, so the storage thread need not read the
        // QPointer, which turns null when the object is deleted.
        jobs_.push_back(TJob{std::move(store), context, context != nullptr, std::move(done)});
    }
    changed_.notify_all();
}

void TRecordStorage::Flush() {
    // During a job busy_ is true, so waiting here on the storage thread would never end.
    if (OnStorageThread())
        return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

bool TRecordStorage::OnStorageThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void TRecordStorage::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // stop_ alone does not end the loop: jobs still in the deque run first.
        if (jobs_.empty())
            return; // stopped with nothing left to store
        TJob job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // Unlocked while the job runs, so that Post never waits for a disk.
        lock.unlock();
        QString error;
        try {
            job.Store();
        } catch (const EAppError& e) {
            error = e.Message();
        } catch (const std::exception& e) {
            error = QString::fromLocal8Bit(e.what());
        }
        // The context may be deleted on its own thread at any moment: the call goes to the
        // application object, and the context is checked there, on the thread that deletes it.
        QCoreApplication* app = QCoreApplication::instance();
        if (job.Done && job.HasContext && app) {
            // Counted until the call has run (or is dropped with the application).
            struct TOutstanding {
                std::atomic<int>* count;
                explicit TOutstanding(std::atomic<int>* c) : count(c) {}
                TOutstanding(const TOutstanding&) = delete;
                ~TOutstanding() { --*count; }
            };
            QMetaObject::invokeMethod(
                app,
                [context = std::move(job.Context), done = std::move(job.Done), error,
                 outstanding = std::make_shared<TOutstanding>(&outstanding_)] {
                    if (context)
                        done(error);
                },
                Qt::QueuedConnection);
        } else {
            --outstanding_;
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

namespace {
std::atomic<TRecordStorage*> gStarted{nullptr};
} // namespace

TRecordStorage& RecordStorage() {
    static TRecordStorage storage;
    // Lets FlushRecordStorage see whether the thread was ever started without starting it.
    gStarted = &storage;
    return storage;
}

void FlushRecordStorage() {
    if (TRecordStorage* storage = gStarted.load())
        storage->Flush();
}
