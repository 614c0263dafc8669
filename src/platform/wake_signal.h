// A wake-up for a worker thread that blocks in poll(): another thread raises it to end the
// wait (a stop, a closed device, room in a buffer).
#pragma once

namespace platform {

// Level-triggered: stays raised until the waiting thread clears it (an eventfd).
class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Raise();
    void Clear();
    int Handle() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace platform
