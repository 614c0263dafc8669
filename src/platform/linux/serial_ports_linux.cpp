#include "platform/serial_ports.h"

#include <QFileInfo>
#include <QLockFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// Same folder and name as Qt SerialPort's lock, so both kinds of program see each other.
QString LockFilePath(const QString& devicePath) {
    static const QStringList folders = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"),
                                        QStringLiteral("/tmp")};
    QString name = devicePath;
    if (name.startsWith(QStringLiteral("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString& folder : folders) {
        QFileInfo info(folder);
        if (info.isDir() && info.isWritable())
            return folder + QStringLiteral("/LCK..") + name;
    }
    return {};
}

struct TSpeed {
    int bps;
    speed_t constant;
};
const TSpeed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

speed_t SpeedConstant(int bps) {
    for (const TSpeed& s : kSpeeds)
        if (s.bps == bps)
            return s.constant;
    return 0;
}

bool IsMissingError(int code) {
    return code == ENOENT || code == ENODEV || code == ENXIO;
}
bool IsBusyError(int code) {
    return code == EBUSY || code == EACCES || code == EPERM;
}

} // namespace

QList<int> SupportedSerialSpeeds() {
    QList<int> list;
    for (const TSpeed& s : kSpeeds)
        list.append(s.bps);
    return list;
}

QString SerialDevicePath(const QString& portName) {
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

TSerialProbe ProbeSerialPort(const QString& portName, int* error) {
    TSerialDevice device;
    if (device.Open(portName, false))
        return TSerialProbe::Free;
    if (error)
        *error = device.Error();
    if (IsMissingError(device.Error()))
        return TSerialProbe::Missing;
    if (IsBusyError(device.Error()))
        return TSerialProbe::Busy;
    return TSerialProbe::Failed;
}

TSerialDevice::TSerialDevice() = default;

TSerialDevice::~TSerialDevice() {
    Close();
}

bool TSerialDevice::Open(const QString& portName, bool configure) {
    Close();
    error_ = 0;
    const QString path = SerialDevicePath(portName);
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat st {};
    if (::stat(nativePath.constData(), &st) != 0) {
        error_ = errno;
        return false;
    }
    const QString lockPath = LockFilePath(path);
    if (!lockPath.isEmpty()) {
        auto lock = std::make_unique<QLockFile>(lockPath);
        // A living holder is never taken for stale, however long it holds the port.
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0)) {
            error_ = lock->error() == QLockFile::LockFailedError ? EBUSY : EACCES;
            return false;
        }
        lock_ = std::move(lock);
    }
    const int fd = ::open(nativePath.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        lock_.reset();
        return false;
    }
    termios tio{};
    if (::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &tio) != 0) {
        error_ = errno;
        ::close(fd);
        lock_.reset();
        return false;
    }
    if (!configure) {
        fd_ = fd;
        return true;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | PARODD | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    // One byte minimum keeps a non-blocking read at EAGAIN when nothing waits, so that a
    // read of 0 bytes means a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error_ = errno;
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.reset();
        return false;
    }
    fd_ = fd;
    return true;
}

void TSerialDevice::SetLine(int bps, int dataBits, int parity, int stopBits) {
    if (fd_ < 0)
        return;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0)
        return;
    if (const speed_t speed = SpeedConstant(bps)) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
    }
    if (dataBits >= 5 && dataBits <= 8) {
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        tio.c_cflag = (tio.c_cflag & ~CSIZE) | sizes[dataBits - 5];
    }
    tio.c_cflag &= ~(PARENB | PARODD);
    if (parity == 1)
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == 2)
        tio.c_cflag |= PARENB;
    if (stopBits >= 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    ::tcsetattr(fd_, TCSANOW, &tio);
}

bool TSerialDevice::SetHardwareFlow(bool rtsCts) {
    if (fd_ < 0)
        return false;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        error_ = errno;
        return false;
    }
    if (rtsCts)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

void TSerialDevice::DiscardInput() {
    if (fd_ >= 0)
        ::tcflush(fd_, TCIFLUSH);
}

int TSerialDevice::ReadSome(void* dest, int maxCount) {
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    if (maxCount <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, dest, size_t(maxCount));
        if (n > 0)
            return int(n);
        if (n == 0) {
            error_ = EIO;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        error_ = errno;
        return -1;
    }
}

int TSerialDevice::WriteSome(const void* src, int count) {
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::write(fd_, src, size_t(count));
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        error_ = errno;
        return -1;
    }
}

void TSerialDevice::Close() {
    if (fd_ >= 0) {
        // The exclusive mode outlives this descriptor when others keep the tty open.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
    lock_.reset();
}

bool WaitForInput(int deviceFd, const TWakeSignal& wake, int timeoutMs) {
    pollfd fds[2] = {{wake.Handle(), POLLIN, 0}, {deviceFd, POLLIN, 0}};
    const nfds_t count = deviceFd >= 0 ? 2 : 1;
    for (;;) {
        const int rc = ::poll(fds, count, timeoutMs);
        if (rc >= 0)
            return rc > 0;
        if (errno != EINTR)
            return true; // let the caller look again rather than spin here
    }
}

} // namespace platform
