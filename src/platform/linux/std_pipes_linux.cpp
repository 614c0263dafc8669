#include "platform/std_pipes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

int StdInHandle() {
    return STDIN_FILENO;
}

int StdOutHandle() {
    return STDOUT_FILENO;
}

int PipeBytesAvailable(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

QByteArray ReadPipe(int fd, int maxCount) {
    QByteArray data(maxCount, Qt::Uninitialized);
    ssize_t n;
    do
        n = ::read(fd, data.data(), size_t(maxCount));
    while (n < 0 && errno == EINTR);
    data.resize(n > 0 ? n : 0);
    return data;
}

bool WritePipe(int fd, const QByteArray& data) {
    static const bool ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

TPipeWait WaitForPipe(int fd, int wakeFd, int timeoutMs) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int n;
    do
        n = ::poll(p, count, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return TPipeWait::Timeout;
    if (count == 2 && (p[1].revents & POLLIN))
        return TPipeWait::Woken;
    if (p[0].revents & POLLIN)
        return TPipeWait::Input;
    return TPipeWait::HangUp; // POLLHUP without data, or an invalid descriptor
}

void CloseStdPipes() {
    // Onto /dev/null rather than closed: a descriptor 0 or 1 that is free would be the next
    // file opened, and a stray write to standard output would land in it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (null >= 0)
            ::dup2(null, fd);
        else
            ::close(fd);
    }
    if (null > STDOUT_FILENO)
        ::close(null);
}

} // namespace platform
