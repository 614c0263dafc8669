// The frame parser against a small model of the frame rules written from scratch: the input
// arrives in pieces of varying size, and after every piece the parser's readings, its
// tracking and the bytes it leaves must be the model's.
#include "scale/scale_frame.h"

#include "fuzz_support.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// The model and the harness are the oracle, not the code under test: the fuzzer steers by the
// parser's coverage alone, and their loops run without the tracing of every comparison.
#if defined(__clang__)
#define SHW_ORACLE __attribute__((no_sanitize("coverage")))
#else
#define SHW_ORACLE
#endif

struct TModel {
    std::deque<uint8_t> bytes;
    bool fresh = true;
    int64_t last = 0;
    int64_t same = 0; // saturates at INT32_MAX
    bool changed = false;
};

SHW_ORACLE int Digits(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// value / 10^k rounded to nearest, ties to even (value >= 0).
SHW_ORACLE int64_t DivPow10(int64_t value, int k) {
    int64_t d = 1;
    for (int i = 0; i < k; ++i)
        d *= 10;
    const int64_t q = value / d, r = value % d;
    if (2 * r > d || (2 * r == d && q % 2 != 0))
        return q + 1;
    return q;
}

// The weight in ten-thousandths of a gram: the BCD number scaled by its decimal count, in
// pounds times 453.5924 g, all in exact integers.
SHW_ORACLE int64_t ModelRaw(const uint8_t* f) {
    const int64_t n = 10000 * Digits(f[4]) + 100 * Digits(f[3]) + Digits(f[2]);
    const int decimals = f[1] & 0x07;
    const bool pound = f[5] != 0;
    // grams × 10^4 = n × 10^(1 - decimals) × 10^4, or × 4535924 instead of × 10^4 in pounds.
    const int64_t factor = pound ? 4535924 : 10000;
    int64_t raw =
        decimals <= 1 ? n * factor * (decimals == 0 ? 10 : 1) : DivPow10(n * factor, decimals - 1);
    return (f[1] & 0x20) ? -raw : raw;
}

SHW_ORACLE int32_t ModelFlags(const uint8_t* f) {
    int32_t flags = 0;
    if (f[1] & 0x18)
        flags |= srNotWeighing;
    if (f[1] & 0x80)
        flags |= srOverRange;
    if (f[1] & 0x40)
        flags |= srScaleStable;
    if (f[5] != 0)
        flags |= srPound;
    return flags;
}

// One call of the parser on the model's bytes; false when no reading comes out.
SHW_ORACLE bool ModelParse(TModel& m, int64_t& raw, int32_t& flags, int32_t& repeats) {
    if (m.bytes.size() < 6)
        return false;
    size_t i = 0;
    while (i < m.bytes.size() && m.bytes[i] != 0xFF)
        ++i;
    bool produced = false;
    if (i + 6 <= m.bytes.size()) {
        uint8_t f[6];
        std::copy(m.bytes.begin() + long(i), m.bytes.begin() + long(i + 6), f);
        raw = ModelRaw(f);
        flags = ModelFlags(f);
        repeats = 1;
        i += 6;
        while (i + 6 <= m.bytes.size() && std::equal(f, f + 6, m.bytes.begin() + long(i)))
            ++repeats, i += 6;
        if (m.fresh) {
            m.fresh = false;
            m.last = raw;
            m.same = repeats;
            m.changed = false;
        } else {
            if ((raw > m.last ? raw - m.last : m.last - raw) >= 500000)
                m.changed = true;
            m.same = raw == m.last ? std::min<int64_t>(m.same + repeats, INT32_MAX) : repeats;
            m.last = raw;
            if (m.same >= 4)
                flags |= srStable;
            if ((flags & (srStable | srScaleStable)) && m.changed) {
                flags |= srNewLoad;
                m.changed = false;
            }
        }
        produced = true;
    }
    m.bytes.erase(m.bytes.begin(), m.bytes.begin() + long(i));
    return produced;
}

QString Hex(const uint8_t* data, size_t size) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).toHex(' '));
}

} // namespace

extern "C" SHW_ORACLE int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    ResetScaleTracking();
    TModel model;
    std::array<uint8_t, SCALE_BUFFER_SIZE> buffer{};
    int32_t count = 0;
    // The first byte chooses the piece sizes, as reads from the port come in any size.
    const size_t piece = size_t(data[0] % 32) + 1;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min({piece, size - at, size_t(SCALE_BUFFER_SIZE - count)});
        std::memcpy(buffer.data() + count, data + at, n);
        model.bytes.insert(model.bytes.end(), data + at, data + at + n);
        count += int32_t(n);
        at += n;
        for (;;) {
            TScaleReading reading;
            int64_t raw = 0;
            int32_t flags = 0, repeats = 0;
            const bool produced = ParseScaleBuffer(buffer.data(), count, reading);
            const bool expected = ModelParse(model, raw, flags, repeats);
            // Only formatted when a check fails.
            const auto where = [&] {
                return QStringLiteral("input %1, piece %2").arg(Hex(data, size)).arg(piece);
            };
            FUZZ_CHECK(produced == expected, where());
            FUZZ_CHECK(size_t(count) == model.bytes.size(), where());
            FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + count, model.bytes.begin()),
                       where());
            if (!produced)
                break;
            FUZZ_CHECK(reading.Weight.Raw() == raw, QStringLiteral("%1: %2 instead of %3")
                                                        .arg(where())
                                                        .arg(reading.Weight.Raw())
                                                        .arg(raw));
            FUZZ_CHECK(reading.Flags == flags,
                       QStringLiteral("%1: flags %2 instead of %3")
                           .arg(where(), ScaleFlagsText(reading.Flags), ScaleFlagsText(flags)));
            FUZZ_CHECK(reading.RepeatCount == repeats, where());
        }
    }
    return 0;
}
