// decode: feeds hexadecimal lines from standard input through the frame parser, one data
// event per line, the way a workstation does.
#include "tool_command.h"

#include "config/currency.h"
#include "scale/scale_auto.h"
#include "scale/scale_frame.h"
#include "scale/scale_protocols.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Hex digits with optional blanks between bytes; false on anything else.
bool ParseHexLine(const std::string& line, QByteArray& bytes) {
    QByteArray digits;
    for (char c : line) {
        if (c == ' ' || c == '\t')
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

const char* kHelp =
    "usage: shahengtong-tool decode [--protocol NAME] < LINES\n"
    "  reads lines of hexadecimal bytes (blanks between bytes allowed) from standard input\n"
    "  and feeds each line to the scale frame parser as one data event; the line \"reset\"\n"
    "  forgets the readings seen so far\n"
    "  --protocol NAME     how the scale talks (default frame, the 6-byte frames): with frame\n"
    "                      one reading at most per line, as a workstation parses one data\n"
    "                      event; with ascii, sics, print, xk3190, toledo or pos every\n"
    "                      reading the line completes; with auto every protocol reads the\n"
    "                      lines until one reads a run of readings: protocol=NAME, then the\n"
    "                      readings of the lines after it as that protocol gives them\n"
    "each line: weight=<grams> flags=<names> repeat=<frames folded> count=<bytes left>\n"
    "           or none count=<bytes left>\n"
    "a line that is not hexadecimal is reported on standard error and skipped (exit 1)\n";

int RunDecode(const QStringList& args) {
    TToolOptions options("decode", args);
    TScaleProtocol protocol = TScaleProtocol::Frame;
    std::unique_ptr<TScaleDetector> detector;
    while (options.Next()) {
        QString name;
        if (options.Is("--protocol")) {
            if (!options.Value(name))
                continue;
            detector.reset();
            if (IsAutoScaleProtocol(name))
                detector = std::make_unique<TScaleDetector>();
            else if (!ParseScaleProtocol(name, protocol))
                options.BadValue(name, (ScaleProtocolNames() + QStringList{kAutoScaleProtocol})
                                           .join(QStringLiteral(", ")));
        } else {
            options.Unexpected();
        }
    }
    if (options.Failed())
        return options.Report();
    std::unique_ptr<TScaleDecoder> decoder;
    TScaleTracking tracking;
    if (protocol != TScaleProtocol::Frame)
        decoder = MakeScaleDecoder(protocol);
    uint8_t buffer[SCALE_BUFFER_SIZE];
    int32_t count = 0;
    int lineNo = 0;
    bool anyBad = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "reset") {
            ResetScaleTracking();
            tracking.Reset();
            std::printf("reset\n");
            std::fflush(stdout);
            continue;
        }
        QByteArray bytes;
        if (!ParseHexLine(line, bytes)) {
            // One mistyped line should not cost the rest of a long capture.
            std::fflush(stdout);
            std::fprintf(stderr, "decode: line %d is not hexadecimal bytes: %s\n", lineNo,
                         line.c_str());
            anyBad = true;
            continue;
        }
        if (detector) {
            if (detector->Feed(reinterpret_cast<const uint8_t*>(bytes.constData()),
                               int32_t(bytes.size()))) {
                std::printf("protocol=%s\n", qPrintable(ScaleProtocolName(detector->Protocol())));
                decoder = detector->TakeDecoder();
                detector.reset();
            } else {
                std::printf("none count=0\n");
            }
            std::fflush(stdout);
            continue;
        }
        if (decoder) {
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
            std::vector<TScaleReading> readings;
            for (int32_t done = 0; done < int32_t(bytes.size());) {
                done += decoder->Feed(data + done, int32_t(bytes.size()) - done);
                TScaleReading r;
                while (NextTrackedReading(*decoder, tracking, r))
                    readings.push_back(r);
            }
            for (const TScaleReading& r : readings)
                std::printf("weight=%s flags=%s repeat=%d count=%d\n",
                            qPrintable(FormatCurrency(r.Weight, 4)),
                            qPrintable(ScaleFlagsText(r.Flags)), r.RepeatCount, decoder->Pending());
            if (readings.empty())
                std::printf("none count=%d\n", decoder->Pending());
            std::fflush(stdout);
            continue;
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
    return anyBad ? 1 : 0;
}

const TToolCommand decodeCommand("decode", "parse hexadecimal scale bytes from standard input",
                                 RunDecode, kHelp);

} // namespace
