// A later start of the program asks the one that holds the data folder to bring its
// window to the front. Only the holder of the folder's lock (instance_lock) listens, and
// only a process of the same user reaches it.
#pragma once

#include <QString>

namespace platform {

class TInstanceListener {
public:
    TInstanceListener() = default;
    TInstanceListener(const TInstanceListener&) = delete;
    TInstanceListener& operator=(const TInstanceListener&) = delete;
    ~TInstanceListener() { Close(); }

    // Listens in `folder`, in place of whatever a program that died there left. 0, or the
    // system error code.
    int Listen(const QString& folder);
    bool Listening() const { return fd_ >= 0; }
    // Readable while requests wait (for the event loop to watch); -1 when not listening.
    int Handle() const { return fd_; }
    // Takes the requests that wait, without blocking: how many asked for the front.
    int TakeRequests();
    // Stops listening; a later start then hears nobody. Before the folder's lock goes, so
    // that the next holder's endpoint is not the one removed.
    void Close();

private:
    int fd_ = -1;
    int dirFd_ = -1;
};

// From a later start: true when the program that listens in `folder` got the request.
bool AskRunningToFront(const QString& folder);

} // namespace platform
