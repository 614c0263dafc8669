/*
 * Finds key-reporting input devices through sysfs, opens them and turns their raw event records
 * into key codes and characters. The pieces chain: a NodePath from ListKeyboardDevices goes to
 * OpenInputDevice, WaitForAnyInput sleeps on the descriptor, TKeyRecordReader drains it and
 * KeyCodeToChar translates the codes. The reader keeps the bytes of an unfinished record between
 * calls, so a descriptor should stay with one reader while it is in use. The encoding functions
 * build records of the same layout, which lets a pipe stand in for a device.
 */
#include "platform/keyboard_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

QString ReadSysText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Gives 0 for a file that is missing or not hexadecimal, the same value as an unset id.
uint16_t ReadHexId(const QString& path) {
    bool ok = false;
    const uint value = ReadSysText(path).toUInt(&ok, 16);
    return ok ? uint16_t(value) : 0;
}

// capabilities/ev is a bitmap in hex words, the lowest word last.
bool ReportsKeys(const QString& capsFile) {
    // A missing file counts as a yes, but one that is empty or unreadable counts as a no.
    if (!QFileInfo::exists(capsFile))
        return true;
    const QStringList words = ReadSysText(capsFile).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return false;
    bool ok = false;
    // Event types below 64 fit in the last word, and EV_KEY is bit 1. A word of 120013 ends in
    // binary 0011, so it reports keys; a word of 5 (binary 101) does not.
    const qulonglong low = words.last().toULongLong(&ok, 16);
    return ok && (low & (1ull << EV_KEY)) != 0;
}

QString RootPath(const QString& root, const QString& relative) {
    QString base = root.isEmpty() ? QStringLiteral("/") : root;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + relative;
}

} // namespace

QString TKeyboardDevice::IdText() const {
    QString text = QStringLiteral("\\\\?\\HID#VID_%1&PID_%2")
                       .arg(Vendor, 4, 16, QLatin1Char('0'))
                       .arg(Product, 4, 16, QLatin1Char('0'))
                       .toUpper();
    // Appended after toUpper, so the name and the links keep their case. Ids 046d and c52b give
    // VID_046D&PID_C52B in the part before.
    text += QLatin1Char('#') + Name;
    for (const QString& link : ByIdPaths)
        text += QLatin1Char('#') + link;
    return text;
}

std::vector<TKeyboardDevice> ListKeyboardDevices(const QString& root) {
    static const QRegularExpression eventName(QStringLiteral("^event(\\d+)$"));
    const QString classDir = RootPath(root, QStringLiteral("sys/class/input"));
    const QString nodeDir = RootPath(root, QStringLiteral("dev/input"));
    const QString byIdDir = nodeDir + QStringLiteral("/by-id");

    // by-id links, keyed by the file name of the node they point to.
    QHash<QString, QStringList> links;
    // QDir::System is needed because links to device nodes are not regular files. Sorting by name
    // keeps the order of ByIdPaths, and with it IdText, stable.
    const QFileInfoList linkInfos =
        QDir(byIdDir).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : linkInfos)
        if (info.isSymLink())
            links[QFileInfo(info.symLinkTarget()).fileName()] << info.absoluteFilePath();

    // The event number travels with each device so that the sort is numeric: event2 comes before
    // event10, which a sort by name would reverse.
    std::vector<std::pair<int, TKeyboardDevice>> found;
    const QStringList entries = QDir(classDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const QRegularExpressionMatch m = eventName.match(entry);
        if (!m.hasMatch())
            continue;
        const QString dev = classDir + QLatin1Char('/') + entry + QStringLiteral("/device/");
        if (!QFileInfo::exists(dev + QStringLiteral("name")) ||
            !ReportsKeys(dev + QStringLiteral("capabilities/ev")))
            continue;
        TKeyboardDevice d;
        d.NodePath = nodeDir + QLatin1Char('/') + entry;
        d.Name = ReadSysText(dev + QStringLiteral("name"));
        d.Vendor = ReadHexId(dev + QStringLiteral("id/vendor"));
        d.Product = ReadHexId(dev + QStringLiteral("id/product"));
        d.ByIdPaths = links.value(entry);
        found.emplace_back(m.captured(1).toInt(), std::move(d));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TKeyboardDevice> result;
    for (auto& f : found)
        result.push_back(std::move(f.second));
    return result;
}

int OpenInputDevice(const QString& path, bool grab, int* error, bool* grabbed) {
    if (grabbed)
        *grabbed = false;
    // ReadAvailable reads until EAGAIN, so without O_NONBLOCK it would hang once the waiting
    // records are used up.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errno;
        return -1;
    }
    // The grab is attempted even if the caller passes no `grabbed`; the pointer is tested last and
    // only decides whether the outcome is reported. A refused grab leaves the descriptor open and
    // *error at 0.
    if (grab && ::ioctl(fd, EVIOCGRAB, 1) == 0 && grabbed)
        *grabbed = true;
    if (error)
        *error = 0;
    return fd;
}

void CloseInputDevice(int fd) {
    if (fd >= 0)
        ::close(fd); // the kernel drops the grab with the last descriptor
}

// Drains the descriptor until nothing is waiting. Bytes pass through partial_, from which whole
// records are taken: with 24-byte records, a read of 30 bytes yields one record and leaves 6
// bytes, which the next 18 complete. Records appended to `out` before a false return are still
// valid, so the caller should handle them first.
bool TKeyRecordReader::ReadAvailable(std::vector<TKeyRecord>& out) {
    constexpr size_t recordSize = sizeof(input_event);
    unsigned char buf[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0) {
            error_ = 0;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            error_ = errno;
            return false;
        }
        partial_.insert(partial_.end(), buf, buf + n);
        size_t used = 0;
        while (partial_.size() - used >= recordSize) {
            input_event ev;
            // Copied out rather than cast in place, since the byte buffer does not promise the
            // alignment of input_event.
            std::memcpy(&ev, partial_.data() + used, recordSize);
            used += recordSize;
            if (ev.type == EV_KEY)
                out.push_back({ev.code, ev.value});
        }
        partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(used));
    }
}

// Letter key codes follow the rows of the keyboard, not the alphabet, so the offset within a row
// indexes that row's string: KEY_A + 2 is KEY_D and gives 'D'.
char16_t KeyCodeToChar(uint16_t code) {
    static const char* const rowQ = "QWERTYUIOP";
    static const char* const rowA = "ASDFGHJKL";
    static const char* const rowZ = "ZXCVBNM";
    if (code >= KEY_1 && code <= KEY_9)
        return char16_t(u'1' + (code - KEY_1));
    if (code >= KEY_Q && code <= KEY_P)
        return char16_t(rowQ[code - KEY_Q]);
    if (code >= KEY_A && code <= KEY_L)
        return char16_t(rowA[code - KEY_A]);
    if (code >= KEY_Z && code <= KEY_M)
        return char16_t(rowZ[code - KEY_Z]);
    // KEY_0 comes after KEY_9, and the keypad codes run 7 8 9, 4 5 6, 1 2 3 with operators between
    // them, so neither fits the range arithmetic above.
    switch (code) {
    case KEY_0:
    case KEY_KP0:
        return u'0';
    case KEY_KP1:
        return u'1';
    case KEY_KP2:
        return u'2';
    case KEY_KP3:
        return u'3';
    case KEY_KP4:
        return u'4';
    case KEY_KP5:
        return u'5';
    case KEY_KP6:
        return u'6';
    case KEY_KP7:
        return u'7';
    case KEY_KP8:
        return u'8';
    case KEY_KP9:
        return u'9';
    case KEY_ESC:
        return 0x1B;
    case KEY_BACKSPACE:
        return 0x08;
    case KEY_TAB:
        return u'\t';
    case KEY_ENTER:
    case KEY_KPENTER:
        return u'\r';
    case KEY_SPACE:
        return u' ';
    case KEY_MINUS:
    case KEY_KPMINUS:
        return u'-';
    case KEY_EQUAL:
        return u'=';
    case KEY_LEFTBRACE:
        return u'[';
    case KEY_RIGHTBRACE:
        return u']';
    case KEY_SEMICOLON:
        return u';';
    case KEY_APOSTROPHE:
        return u'\'';
    case KEY_GRAVE:
        return u'`';
    case KEY_BACKSLASH:
    case KEY_102ND:
        return u'\\';
    case KEY_COMMA:
        return u',';
    case KEY_DOT:
    case KEY_KPDOT:
        return u'.';
    case KEY_SLASH:
    case KEY_KPSLASH:
        return u'/';
    case KEY_KPASTERISK:
        return u'*';
    case KEY_KPPLUS:
        return u'+';
    default:
        return 0;
    }
}

namespace {
// The zeroed struct leaves the timestamp at 0, which TKeyRecordReader does not look at. The size
// is that of input_event on this build, the same unit the reader cuts its input into.
std::vector<unsigned char> Encode(uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    const auto* p = reinterpret_cast<const unsigned char*>(&ev);
    return {p, p + sizeof ev};
}
} // namespace

std::vector<unsigned char> EncodeKeyRecord(uint16_t code, int32_t value) {
    return Encode(EV_KEY, code, value);
}

std::vector<unsigned char> EncodeSyncRecord() {
    return Encode(EV_SYN, SYN_REPORT, 0);
}

// wakeFd goes last in the poll list so that p[i] and ready[i] share the index of fds[i]. Negative
// descriptors may stay in the list: poll skips them and they are never marked ready.
bool WaitForAnyInput(const std::vector<int>& fds, int wakeFd, int timeoutMs,
                     std::vector<bool>& ready) {
    std::vector<pollfd> p;
    p.reserve(fds.size() + 1);
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    p.push_back({wakeFd, POLLIN, 0});
    int n;
    do
        n = ::poll(p.data(), nfds_t(p.size()), timeoutMs);
    while (n < 0 && errno == EINTR);
    ready.assign(fds.size(), false);
    // Hang-ups and errors count as ready too, so that the caller goes on to read and learns from
    // ReadAvailable that the device or writer is gone.
    for (size_t i = 0; i < fds.size(); ++i)
        ready[i] = fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    // True with nothing marked in `ready` means that only wakeFd fired. A poll failure other than
    // EINTR also gives false, just like a timeout.
    return n > 0;
}

} // namespace platform
