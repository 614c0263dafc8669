#include "platform/instance_signal.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// A datagram socket: a request is one message that needs no connection to be read
// whole, and the listener never waits for a slow sender.
constexpr char kEndpoint[] = ".instance";
constexpr char kFrontRequest[] = "front";

// The socket's address through the folder's descriptor: a folder path of any length fits
// the address's 108 bytes that way.
sockaddr_un EndpointAddress(int dirFd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd,
                  kEndpoint);
    return address;
}

int OpenFolder(const QString& folder) {
    return ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int TInstanceListener::Listen(const QString& folder) {
    Close();
    dirFd_ = OpenFolder(folder);
    if (dirFd_ < 0)
        return errno;
    // We hold the folder: an endpoint found there is a dead program's.
    ::unlinkat(dirFd_, kEndpoint, 0);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd_ < 0 ? errno : 0;
    const int on = 1;
    if (err == 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        err = errno;
    const sockaddr_un address = EndpointAddress(dirFd_);
    if (err == 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        err = errno;
    // Sending needs write access to the socket file: the owner alone.
    if (err == 0 && ::fchmodat(dirFd_, kEndpoint, S_IRUSR | S_IWUSR, 0) != 0)
        err = errno;
    if (err != 0) {
        Close();
        return err;
    }
    return 0;
}

int TInstanceListener::TakeRequests() {
    if (fd_ < 0)
        return 0;
    int requests = 0;
    for (;;) {
        char text[32];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{text, sizeof text};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return requests; // EAGAIN: nothing more waits
        }
        // The kernel vouches for the sender (SO_PASSCRED); root reaches any file, but
        // only this user's own programs are heard.
        bool ours = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                ours = cred.uid == ::getuid();
            }
        if (ours && n == ssize_t(sizeof kFrontRequest - 1) &&
            std::memcmp(text, kFrontRequest, sizeof kFrontRequest - 1) == 0)
            ++requests;
    }
}

void TInstanceListener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dirFd_, kEndpoint, 0);
    }
    if (dirFd_ >= 0)
        ::close(dirFd_);
    fd_ = dirFd_ = -1;
}

bool AskRunningToFront(const QString& folder) {
    const int dirFd = OpenFolder(folder);
    if (dirFd < 0)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool delivered = false;
    if (fd >= 0) {
        const sockaddr_un address = EndpointAddress(dirFd);
        ssize_t n;
        do
            n = ::sendto(fd, kFrontRequest, sizeof kFrontRequest - 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
        while (n < 0 && errno == EINTR);
        // A full queue: requests wait already, and one is as good as many.
        delivered = n >= 0 || errno == EAGAIN;
        ::close(fd);
    }
    ::close(dirFd);
    return delivered;
}

} // namespace platform
