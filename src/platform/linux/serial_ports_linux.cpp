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

speed_t SpeedConstant(int bps) {
    switch (bps) {
    case 50:
        return B50;
    case 75:
        return B75;
    case 110:
        return B110;
    case 134:
        return B134;
    case 150:
        return B150;
    case 200:
        return B200;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 576000:
        return B576000;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    default:
        return 0;
    }
}

bool IsMissingError(int code) {
    return code == ENOENT || code == ENODEV || code == ENXIO;
}
bool IsBusyError(int code) {
    return code == EBUSY || code == EACCES || code == EPERM;
}

} // namespace

QString SerialDevicePath(const QString& portName) {
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

QString SystemErrorText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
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
