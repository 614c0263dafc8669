// Synchronous hand-over from a worker thread to the GUI thread that its owner can cancel,
// used by every reader thread (scale port, card reader, launcher link). A blocking queued
// call would deadlock when the GUI thread, in the owner's destructor, waits for the worker
// while the worker waits for the GUI thread; Cancel() ends the worker's wait instead, and a
// call not yet run is dropped.
#pragma once

#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <functional>

class TGuiHandOver {
public:
    // `context` lives on the GUI thread and outlives this object's use.
    explicit TGuiHandOver(QObject* context) : context_(context) {}

    // Worker thread: runs `fn` on the context's thread and waits until it has run. False
    // when cancelled before it ran.
    bool Run(std::function<void()> fn);
    // Owner's thread, before it waits for the worker to end.
    void Cancel();
    void Reset(); // allows Run again after a Cancel (a restarted worker)
    // A worker waits in Run for the GUI thread.
    bool Waiting() const;

private:
    QObject* context_;
    mutable QMutex mutex_;
    QWaitCondition done_;
    bool cancelled_ = false;
    quint64 posted_ = 0;
    quint64 finished_ = 0;
};
