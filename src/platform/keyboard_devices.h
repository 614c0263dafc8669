// Keyboard-like input devices (the ID card reader types its card number): discovery in the
// input device tree, exclusive opening, reading key records and turning keys into
// characters.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace platform {

struct TKeyboardDevice {
    QString NodePath; // the device node to read (…/dev/input/eventN)
    QString Name;     // the device's own name
    uint16_t Vendor = 0;
    uint16_t Product = 0;
    QStringList ByIdPaths; // the persistent links (…/dev/input/by-id/…) to the node
    // "\\?\HID#VID_%04X&PID_%04X" of vendor and product, then "#" and the name, then "#"
    // and each by-id path: a configured device text names the same reader as it does
    // elsewhere, or any part of the name or link.
    QString IdText() const;
};

// The devices under `root` ("" or "/" for the system) that report keys: each
// sys/class/input/eventN with device/name, device/id/vendor and device/id/product (hex),
// and EV_KEY in device/capabilities/ev when that file exists; NodePath is
// root/dev/input/eventN whether or not it exists. Sorted by event number.
std::vector<TKeyboardDevice> ListKeyboardDevices(const QString& root = {});

// Opens a device node for reading (non-blocking, not inherited) and, when `grab`, takes it
// exclusively so that its keys reach no other reader (the desktop's focused window among
// them). -1 on failure with the errno in *error. A node that cannot be grabbed (not an
// input device, such as a pipe) is kept open; *grabbed tells.
int OpenInputDevice(const QString& path, bool grab, int* error, bool* grabbed);
void CloseInputDevice(int fd); // releases the grab with the descriptor

struct TKeyRecord {
    uint16_t Code = 0; // KEY_* code
    int32_t Value = 0; // 0 release, 1 press, 2 auto-repeat
};

// Reads input_event records from any descriptor and keeps the key ones. A record split
// over two reads is put together again.
class TKeyRecordReader {
public:
    explicit TKeyRecordReader(int fd) : fd_(fd) {}
    int Handle() const { return fd_; }
    // Reads what is waiting and appends its key records. False at end of input (the
    // writer of a pipe left) or on a failure other than "nothing waiting" (the device was
    // unplugged: ENODEV); Error() holds the errno then (0 at end of input).
    bool ReadAvailable(std::vector<TKeyRecord>& out);
    int Error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
    std::vector<unsigned char> partial_;
};

// The unshifted character a key types on a US layout: capital letters, digits and
// punctuation, keypad digits and operators, and the control characters of Enter (CR), Tab,
// Backspace and Escape. 0 for keys that type nothing (shift, control, function keys, …).
char16_t KeyCodeToChar(uint16_t code);

// The raw bytes of one key record as the kernel delivers it, for feeding a pipe.
std::vector<unsigned char> EncodeKeyRecord(uint16_t code, int32_t value);
// The synchronisation record that ends each batch of records.
std::vector<unsigned char> EncodeSyncRecord();

// Waits until one of `fds` has input or a hang-up, or `wakeFd` is readable, or timeoutMs
// passed (-1: no limit). `ready` gets, per descriptor, whether it needs attention. False
// when the time ran out.
bool WaitForAnyInput(const std::vector<int>& fds, int wakeFd, int timeoutMs,
                     std::vector<bool>& ready);

} // namespace platform
