#include "platform/boot_id.h"

#include <QFile>

#include <cctype>

namespace platform {

QByteArray BootId() {
    static const QByteArray id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray text = file.readAll().trimmed();
        // The kernel's form: hexadecimal digits and dashes; anything else is not trusted.
        for (const char c : text)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-'))
                return QByteArray();
        return text;
    }();
    return id;
}

} // namespace platform
