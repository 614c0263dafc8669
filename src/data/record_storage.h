// The thread that makes weighed records durable, so that the GUI thread never waits for a
// disk: the recording step hands over the record's entry, the storage thread appends and
// syncs it, and the screen shows and counts the bobbin when it is told that it was stored.
// Jobs run one after the other, in the order they were posted.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TRecordStorage {
public:
    TRecordStorage();
    TRecordStorage(const TRecordStorage&) = delete;
    TRecordStorage& operator=(const TRecordStorage&) = delete;
    // Runs what was posted, then ends.
    ~TRecordStorage();

    // `store` runs on the storage thread; an EAppError it throws becomes the error text
    // (its Message()). Then `done` runs on the application's thread (where every screen
    // lives) with that text (empty: stored), unless `context` is gone by then: a screen
    // closed while its bobbin was being stored hears nothing.
    void Post(std::function<void()> store, QObject* context,
              std::function<void(const QString& error)> done);
    // Waits until every job posted so far has run (their `done` calls may still be queued).
    void Flush();
    // No job waits to run and no `done` call waits for its context (tests: a screen's
    // recording step is over).
    bool Settled() const { return outstanding_.load() == 0; }
    // Whether the caller is the storage thread.
    bool OnStorageThread() const;

private:
    struct TJob {
        std::function<void()> Store;
        // Taken and read on the application's thread only; the storage thread just carries it.
        QPointer<QObject> Context;
        bool HasContext = false;
        std::function<void(const QString&)> Done;
    };
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TJob> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<int> outstanding_{0}; // posted, `done` not yet run or dropped
    std::thread thread_;
};

// The program's storage thread, started on first use.
TRecordStorage& RecordStorage();
// RecordStorage().Flush() once it was started; nothing otherwise.
void FlushRecordStorage();
