#include "fake_input_tree.h"

#include "platform/keyboard_devices.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteText(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(text.toUtf8() + '\n');
}

uint16_t CodeOf(char c) {
    static const char* const rowQ = "QWERTYUIOP";
    static const char* const rowA = "ASDFGHJKL";
    static const char* const rowZ = "ZXCVBNM";
    if (c >= '1' && c <= '9')
        return uint16_t(KEY_1 + (c - '1'));
    if (c == '0')
        return KEY_0;
    if (c == '\r')
        return KEY_ENTER;
    const char u = char(toupper(c));
    for (int i = 0; rowQ[i]; ++i)
        if (rowQ[i] == u)
            return uint16_t(KEY_Q + i);
    for (int i = 0; rowA[i]; ++i)
        if (rowA[i] == u)
            return uint16_t(KEY_A + i);
    for (int i = 0; rowZ[i]; ++i)
        if (rowZ[i] == u)
            return uint16_t(KEY_Z + i);
    ADD_FAILURE() << "no key for " << c;
    return 0;
}

} // namespace

TFakeInputTree::TFakeInputTree() {
    QDir().mkpath(dir_.path() + QStringLiteral("/sys/class/input"));
    QDir().mkpath(dir_.path() + QStringLiteral("/dev/input/by-id"));
}

void TFakeInputTree::AddDevice(int n, const QString& name, uint16_t vendor, uint16_t product,
                               bool keys, bool node, const QString& byId) {
    const QString dev = dir_.path() + QStringLiteral("/sys/class/input/event%1/device/").arg(n);
    WriteText(dev + QStringLiteral("name"), name);
    WriteText(dev + QStringLiteral("id/vendor"),
              QStringLiteral("%1").arg(vendor, 4, 16, QLatin1Char('0')));
    WriteText(dev + QStringLiteral("id/product"),
              QStringLiteral("%1").arg(product, 4, 16, QLatin1Char('0')));
    WriteText(dev + QStringLiteral("capabilities/ev"),
              keys ? QStringLiteral("120013") : QStringLiteral("5"));
    const QString nodePath = dir_.path() + QStringLiteral("/dev/input/event%1").arg(n);
    if (node) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(nodePath).constData(), 0600), 0);
    }
    if (!byId.isEmpty()) {
        ASSERT_TRUE(QFile::link(QStringLiteral("../event%1").arg(n),
                                dir_.path() + QStringLiteral("/dev/input/by-id/") + byId));
    }
}

int TFakeInputTree::OpenWriter(int n) {
    const QString nodePath = dir_.path() + QStringLiteral("/dev/input/event%1").arg(n);
    const int fd = ::open(QFile::encodeName(nodePath).constData(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << "no reader on " << nodePath.toStdString();
    return fd;
}

void TFakeInputTree::WriteKey(int fd, uint16_t code, int32_t value) {
    std::vector<unsigned char> bytes = platform::EncodeKeyRecord(code, value);
    const std::vector<unsigned char> sync = platform::EncodeSyncRecord();
    bytes.insert(bytes.end(), sync.begin(), sync.end());
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

void TFakeInputTree::TypeKeys(int fd, const std::string& text) {
    for (char c : text) {
        WriteKey(fd, CodeOf(c), 1);
        WriteKey(fd, CodeOf(c), 0);
    }
}
