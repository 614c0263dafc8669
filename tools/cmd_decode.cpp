// decode: feeds hexadecimal lines from standard input through the frame parser, one data
// event per line, the way a workstation does.
#include "tool_command.h"

#include "config/currency.h"
#include "scale/scale_frame.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Hex digits with optional blanks between bytes; false on anything else.
bool ParseHexLine(const std::string& line, QByteArray& bytes) {
    QByteArray digits;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.append(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    bytes = QByteArray::fromHex(digits);
    return true;
}

int RunDecode(const QStringList&) {
    uint8_t buffer[SCALE_BUFFER_SIZE];
    int32_t count = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "reset" || line == "reset\r") {
            ResetScaleTracking();
            std::printf("reset\n");
            std::fflush(stdout);
            continue;
        }
        QByteArray bytes;
        if (!ParseHexLine(line, bytes)) {
            std::fprintf(stderr, "decode: not hexadecimal bytes: %s\n", line.c_str());
            return 2;
        }
        const int32_t n = std::min<int32_t>(int32_t(bytes.size()), SCALE_BUFFER_SIZE - count);
        std::memcpy(buffer + count, bytes.constData(), size_t(n));
        count += n;
        TScaleReading r;
        if (ParseScaleBuffer(buffer, count, r)) {
            std::printf("weight=%s flags=%s repeat=%d count=%d\n",
                        qPrintable(FormatCurrency(r.Weight, 4)),
                        qPrintable(ScaleFlagsText(r.Flags)), r.RepeatCount, count);
        } else {
            std::printf("none count=%d\n", count);
        }
        std::fflush(stdout);
    }
    return 0;
}

const TToolCommand decodeCommand("decode", "parse hexadecimal scale bytes from standard input",
                                 RunDecode);

} // namespace
