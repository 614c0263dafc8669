// Serial devices: names, probing, exclusive raw opening, and waiting on a device together
// with a wake-up signal.
#pragma once

#include "platform/wake_signal.h"

#include <QList>
#include <QString>

#include <memory>

class QLockFile;

namespace platform {

// The device a configured port name stands for: an absolute path as it is, a bare name
// ("ttyUSB0", "ttyS1") under /dev/.
QString SerialDevicePath(const QString& portName);

// The line speeds in bit/s that TSerialDevice::SetLine can set, ascending.
QList<int> SupportedSerialSpeeds();

enum class TSerialProbe {
    Missing, // no such device
    Free,
    Busy,   // held by another open: the port's lock file, TIOCEXCL or the driver
    Failed, // anything else; the error code tells what
};
// Opens the device exclusively and closes it again.
TSerialProbe ProbeSerialPort(const QString& portName, int* error = nullptr);

// One open serial device. Other programs are kept out by the lock file that Qt SerialPort
// uses as well (LCK..<name> in the system's lock folder) and by TIOCEXCL. The descriptor
// is non-blocking and not inherited by child processes.
class TSerialDevice {
public:
    TSerialDevice();
    ~TSerialDevice();
    TSerialDevice(const TSerialDevice&) = delete;
    TSerialDevice& operator=(const TSerialDevice&) = delete;

    // Raw mode at 9600 bit/s, 8 data bits, no parity, one stop bit, no flow control; fails
    // when even that cannot be set. On failure Error() holds the errno. A probe
    // (configure = false) leaves the line settings alone.
    bool Open(const QString& portName, bool configure = true);
    // Best effort: a value the device or this layer does not support leaves that part of
    // the line as it was. Parity 1 odd, 2 even, anything else none; stop bits >= 2 give two.
    void SetLine(int bps, int dataBits, int parity, int stopBits);
    // Hardware handshake on RTS/CTS, or none; false when the device refused it.
    bool SetHardwareFlow(bool rtsCts);
    void DiscardInput();
    // Bytes read (> 0), 0 when nothing is waiting, -1 on failure (Error() holds the
    // errno). A hang-up (end of file) is a failure with EIO.
    int ReadSome(void* dest, int maxCount);
    // Bytes written (the device may take fewer than offered), -1 on failure.
    int WriteSome(const void* src, int count);
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    int Handle() const { return fd_; }
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
    std::unique_ptr<QLockFile> lock_;
};

// Blocks until `deviceFd` (ignored when < 0) has input or a hang-up, or `wake` is raised,
// or timeoutMs passed (-1: no limit). Returns true unless the time ran out.
bool WaitForInput(int deviceFd, const TWakeSignal& wake, int timeoutMs);

} // namespace platform
