#include "platform/system_error.h"

#include <cstring>

namespace platform {

QString SystemErrorText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

} // namespace platform
