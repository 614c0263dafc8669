/*
 * Runs a function in the thread of context_ while the calling thread waits until it has finished
 * or Cancel is called. Each accepted call takes a ticket, and finished_ holds the ticket last
 * completed.
 */
#include "config/hand_over.h"

#include <QMetaObject>

bool TGuiHandOver::Run(std::function<void()> fn) {
    QMutexLocker lock(&mutex_);
    if (cancelled_)
        return false;
    const quint64 ticket = ++posted_;
    lock.unlock();
    QMetaObject::invokeMethod(
        context_,
        [this, ticket, fn = std::move(fn)] {
            {
                QMutexLocker l(&mutex_);
                if (cancelled_)
                    return;
            }
            fn();
            QMutexLocker l(&mutex_);
            finished_ = ticket;
            done_.wakeAll();
        },
        Qt::QueuedConnection);
    lock.relock();
    // The caller must not be in context_'s own thread: waiting here would block the event loop
    // that has to run fn.
    while (finished_ < ticket && !cancelled_)
        done_.wait(&mutex_);
    return finished_ >= ticket;
}

void TGuiHandOver::Cancel() {
    QMutexLocker lock(&mutex_);
    cancelled_ = true;
    done_.wakeAll();
}

void TGuiHandOver::Reset() {
    QMutexLocker lock(&mutex_);
    cancelled_ = false;
}
