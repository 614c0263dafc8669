#include "platform/write_faults.h"

#include <QMutex>

#include <atomic>
#include <utility>

namespace platform {

namespace {
QMutex hookMutex;
TWriteFaultHook installedHook;
// Read without the lock on every write: a program that never installs a hook pays nothing.
std::atomic<bool> hookInstalled{false};
} // namespace

TWriteFaultHook SetWriteFaultHook(TWriteFaultHook hook) {
    QMutexLocker lock(&hookMutex);
    TWriteFaultHook old = std::exchange(installedHook, std::move(hook));
    hookInstalled = bool(installedHook);
    return old;
}

int InjectedWriteFault(const QString& path, TWriteStep step) {
    if (!hookInstalled)
        return 0;
    TWriteFaultHook hook;
    {
        QMutexLocker lock(&hookMutex);
        hook = installedHook;
    }
    return hook ? hook(path, step) : 0;
}

} // namespace platform
