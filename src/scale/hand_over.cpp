#include "scale/hand_over.h"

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
            // The worker is released however `fn` ends: a handler that throws is reported by
            // the event loop's handler, and the worker goes on with the next hand-over.
            struct TRelease {
                TGuiHandOver* self;
                quint64 ticket;
                ~TRelease() {
                    QMutexLocker l(&self->mutex_);
                    self->finished_ = ticket;
                    self->done_.wakeAll();
                }
            } release{this, ticket};
            fn();
        },
        Qt::QueuedConnection);
    lock.relock();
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

bool TGuiHandOver::Waiting() const {
    QMutexLocker lock(&mutex_);
    return finished_ < posted_ && !cancelled_;
}
