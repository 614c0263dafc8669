#include "platform/process.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

int StartDetachedProcess(const QString& program, const QStringList& arguments,
                         const QByteArray& secret, qint64* pid) {
    // Everything the child needs is built before fork: after it only async-signal-safe
    // calls are allowed.
    const std::string path = QFile::encodeName(program).toStdString();
    std::vector<std::string> argStore{path};
    for (const QString& a : arguments)
        argStore.push_back(a.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int secretPipe[2] = {-1, -1};
    std::vector<std::string> envStore;
    if (!secret.isEmpty()) {
        if (secret.size() > PIPE_BUF * 8)
            return E2BIG; // must fit the pipe's buffer: nobody reads before the child runs
        if (::pipe2(secretPipe, O_CLOEXEC) != 0)
            return errno;
        const bool written = WriteAll(secretPipe[1], secret.constData(), size_t(secret.size()));
        CloseFd(secretPipe[1]);
        if (!written) {
            const int e = errno;
            CloseFd(secretPipe[0]);
            return e ? e : EIO;
        }
        envStore.push_back(std::string(kSecretFdVariable) + "=" + std::to_string(secretPipe[0]));
    }
    const std::string prefix = std::string(kSecretFdVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0)
            envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The exec's outcome comes back through a pipe that a successful exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        CloseFd(secretPipe[0]);
        return e;
    }
    int pidPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        CloseFd(secretPipe[0]);
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        CloseFd(secretPipe[0]);
        for (int fd : {report[0], report[1], pidPipe[0], pidPipe[1]})
            ::close(fd);
        return e;
    }
    if (middle == 0) {
        // A grandchild: the new program is nobody's child here and leaves no zombie.
        ::setsid();
        const pid_t child = ::fork();
        if (child < 0) {
            int e = errno;
            WriteAll(report[1], reinterpret_cast<const char*>(&e), sizeof e);
            ::_exit(1);
        }
        if (child > 0) {
            pid_t p = child;
            WriteAll(pidPipe[1], reinterpret_cast<const char*>(&p), sizeof p);
            ::_exit(0);
        }
        if (secretPipe[0] >= 0)
            ::fcntl(secretPipe[0], F_SETFD, 0); // the one descriptor the program inherits
        ::execve(argv[0], argv.data(), envp.data());
        int e = errno;
        WriteAll(report[1], reinterpret_cast<const char*>(&e), sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(pidPipe[1]);
    CloseFd(secretPipe[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t child = 0;
    ssize_t n;
    do
        n = ::read(pidPipe[0], &child, sizeof child);
    while (n < 0 && errno == EINTR);
    ::close(pidPipe[0]);
    int error = 0;
    do
        n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof error))
        return error ? error : EIO;
    if (pid)
        *pid = child;
    return 0;
}

QByteArray TakeHandedSecret() {
    const char* value = std::getenv(kSecretFdVariable);
    if (!value)
        return {};
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    const bool numeric = end != value && *end == '\0' && fd > 2 && fd < INT_MAX;
    ::unsetenv(kSecretFdVariable);
    if (!numeric)
        return {};
    // Only an inherited pipe is read: a stray variable never makes us read a terminal or file.
    struct stat st;
    if (::fstat(int(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
        return {};
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    ::fcntl(int(fd), F_SETFL, ::fcntl(int(fd), F_GETFL) | O_NONBLOCK);
    QByteArray secret;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(int(fd), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // end of the pipe, or nothing more waiting (the writer filled it before we ran)
        secret.append(buffer, n);
    }
    ::close(int(fd));
    return secret;
}

bool WaitProcessEnd(qint64 pid, int timeoutMs) {
    if (pid <= 0)
        return true;
    // A pidfd follows that very process, not whatever reuses its number later.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) {
        if (errno == ESRCH)
            return true;
        // No pidfd (an old kernel): ask whether the number is still taken.
        for (int waited = 0;; waited += 20) {
            if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                return true;
            if (waited >= timeoutMs)
                return false;
            ::usleep(20000);
        }
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return rc > 0;
}

} // namespace platform
