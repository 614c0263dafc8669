// Which protocol the detector settles on, from the bytes each protocol's scale sends.
#include "pty_support.h"

#include "scale/scale_auto.h"
#include "scale/scale_source.h"

#include <QObject>

#include <gtest/gtest.h>

#include <termios.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr TScaleProtocol kAll[] = {TScaleProtocol::Frame,  TScaleProtocol::Ascii,
                                   TScaleProtocol::Sics,   TScaleProtocol::Print,
                                   TScaleProtocol::Xk3190, TScaleProtocol::Toledo};

std::string Unit(TScaleProtocol p, int64_t grams, bool stable) {
    return EncodeScaleWeight(p, Currency::FromGrams(grams), stable).toStdString();
}

// A bobbin put on: the tail of a unit cut off by the open, two moving readings, then the
// settled weight again and again.
std::string Settling(TScaleProtocol p, int repeats = 6) {
    const std::string first = Unit(p, 880, false);
    std::string s = first.substr(first.size() / 2);
    s += Unit(p, 1000, false) + Unit(p, 1230, false);
    for (int i = 0; i < repeats; ++i)
        s += Unit(p, 1234, true);
    return s;
}

// Feeds `bytes` in pieces of `piece`; the offset just after the deciding piece, or npos.
size_t FeedUntilDecided(TScaleDetector& d, const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(piece, bytes.size() - at);
        const bool decided =
            d.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), int32_t(n));
        at += n;
        if (decided)
            return at;
    }
    return std::string::npos;
}

TEST(ScaleDetector, SettlesOnTheProtocolThatSentTheBytesAtEveryCut) {
    for (TScaleProtocol p : kAll)
        for (size_t piece : {size_t(1), size_t(5), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(ScaleProtocolName(p).toStdString() + " in pieces of " +
                         std::to_string(piece));
            TScaleDetector d;
            const std::string bytes = Settling(p);
            const size_t decided = FeedUntilDecided(d, bytes, piece);
            ASSERT_NE(decided, std::string::npos);
            EXPECT_EQ(ScaleProtocolName(d.Protocol()), ScaleProtocolName(p));
            // The decoder goes on from where the detector left it, a cut unit included.
            std::unique_ptr<TScaleDecoder> decoder = d.TakeDecoder();
            ASSERT_TRUE(decoder);
            // Continuous output is only sure of a frame's end when the next one begins.
            const std::string next =
                bytes.substr(decided) + Unit(p, 1500, true) + Unit(p, 1500, true);
            TScaleReading r, last;
            bool any = false;
            for (size_t at = 0; at < next.size();) {
                at += size_t(decoder->Feed(reinterpret_cast<const uint8_t*>(next.data() + at),
                                           int32_t(next.size() - at)));
                while (decoder->Next(r)) {
                    last = r;
                    any = true;
                }
            }
            EXPECT_EQ(decoder->BadCount(), d.BadCount());
            ASSERT_TRUE(any);
            EXPECT_EQ(last.Weight, Currency::FromGrams(1500));
        }
}

TEST(ScaleDetector, NeedsARunOfCleanReadings) {
    for (TScaleProtocol p : kAll) {
        SCOPED_TRACE(ScaleProtocolName(p).toStdString());
        // One short of the run, again and again, each time broken by a line of noise.
        std::string bytes;
        for (int i = 0; i < 20; ++i) {
            for (int k = 0; k + 1 < TScaleDetector::kRun; ++k)
                bytes += Unit(p, 1234 + k * 100, true);
            bytes += "#~\x01\r\n";
        }
        TScaleDetector d;
        EXPECT_EQ(FeedUntilDecided(d, bytes, 3), std::string::npos);
        EXPECT_GE(d.BadCount(), 19);
        // Once whole, the run decides.
        EXPECT_NE(FeedUntilDecided(d, Settling(p), 3), std::string::npos);
        EXPECT_EQ(ScaleProtocolName(d.Protocol()), ScaleProtocolName(p));
    }
}

TEST(ScaleDetector, NeverSettlesOnNoise) {
    std::mt19937 random(39);
    std::string noise(1 << 16, '\0');
    for (char& c : noise)
        c = char(random());
    // Each protocol's bytes as a line at the wrong speed might bring them, and noise.
    std::vector<std::pair<std::string, std::string>> streams = {{"noise", noise}};
    for (TScaleProtocol p : kAll) {
        std::string garbled;
        for (int i = 0; i < 50; ++i)
            garbled += Settling(p);
        for (char& c : garbled)
            c = char(c ^ 0x55);
        streams.emplace_back(ScaleProtocolName(p).toStdString() + " garbled", garbled);
    }
    for (const auto& [name, bytes] : streams) {
        SCOPED_TRACE(name);
        TScaleDetector d;
        int64_t mostWithoutProgress = 0;
        for (size_t at = 0; at < bytes.size(); at += 64) {
            ASSERT_FALSE(d.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                int32_t(std::min<size_t>(64, bytes.size() - at))));
            mostWithoutProgress = std::max(mostWithoutProgress, d.BytesWithoutProgress());
        }
        // What tells the source to try the next line setting.
        EXPECT_GE(mostWithoutProgress, 1024);
    }
}

// A scale at 7E1 read at 8N1: the parity bit arrives as the eighth data bit. No protocol
// may read that as its own; one that knows the parity bit (continuous output, by its
// documented layout) may read it, and then it reads the right weight.
TEST(ScaleDetector, ParityBitsReadAsDataAreNoOtherProtocol) {
    for (TScaleProtocol p : kAll) {
        if (p == TScaleProtocol::Frame)
            continue; // binary: no 7-bit scale sends it
        SCOPED_TRACE(ScaleProtocolName(p).toStdString());
        std::string bytes;
        for (int i = 0; i < 20; ++i)
            bytes += Settling(p);
        for (char& c : bytes) {
            const int ones = __builtin_popcount(unsigned(uint8_t(c) & 0x7F));
            c = char((uint8_t(c) & 0x7F) | (ones % 2 ? 0x80 : 0));
        }
        TScaleDetector d;
        const size_t decided = FeedUntilDecided(d, bytes, 64);
        if (decided == std::string::npos)
            continue;
        ASSERT_EQ(ScaleProtocolName(d.Protocol()), ScaleProtocolName(p));
        std::unique_ptr<TScaleDecoder> decoder = d.TakeDecoder();
        const std::string rest = bytes.substr(decided);
        TScaleReading r;
        for (size_t at = 0; at < rest.size();) {
            at += size_t(decoder->Feed(reinterpret_cast<const uint8_t*>(rest.data() + at),
                                       int32_t(rest.size() - at)));
            while (decoder->Next(r))
                EXPECT_TRUE(r.Weight == Currency::FromGrams(1234) ||
                            r.Weight == Currency::FromGrams(1230) ||
                            r.Weight == Currency::FromGrams(1000) ||
                            r.Weight == Currency::FromGrams(880));
        }
    }
}

TEST(ScaleDetector, ANewLineSettingStartsAfresh) {
    for (TScaleProtocol p : kAll) {
        SCOPED_TRACE(ScaleProtocolName(p).toStdString());
        const std::string stable = Unit(p, 1234, true);
        TScaleDetector d;
        // One short of a run, then the line changes: what was read before does not count.
        EXPECT_EQ(FeedUntilDecided(d, Settling(p, 0), 4096), std::string::npos);
        d.Clear();
        EXPECT_EQ(d.BytesWithoutProgress(), 0);
        EXPECT_EQ(FeedUntilDecided(d, stable + stable + stable, 4096), std::string::npos);
        EXPECT_NE(FeedUntilDecided(d, stable, 4096), std::string::npos);
    }
}

TEST(ScaleFramings, TheUsualLineSettingsInOrder) {
    QStringList texts;
    for (const TCommParams& f : ScaleFramings())
        texts << FramingText(f);
    EXPECT_EQ(texts.join(u' '), QStringLiteral("[8N1@9600] [7E1@9600] [7N2@9600] [8N1@4800] "
                                               "[7E1@4800] [7N2@4800] [8N1@2400] [7E1@2400] "
                                               "[7N2@2400] [8N1@1200] [7E1@1200] [7N2@1200]"));
}

// A detecting source on a real pseudo-terminal, and what reached its GUI thread in order:
// "detected NAME[LINE]", "confirmed NAME[LINE]" or the reading's weight.
struct TDetectingPort {
    TDetectingPort() {
        QObject::connect(&source, &TScaleSource::ReadingReceived, &context,
                         [this](const TScaleReading& r) {
                             events.push_back(FormatCurrency(r.Weight, 1).toStdString());
                         });
        QObject::connect(&source, &TScaleSource::ProtocolDetected, &context,
                         [this](const TCommParams& c) {
                             events.push_back("detected " + DetectedText(c).toStdString());
                         });
        QObject::connect(&source, &TScaleSource::ProtocolConfirmed, &context,
                         [this](const TCommParams& c) {
                             events.push_back("confirmed " + c.Protocol.toStdString() +
                                              FramingText(c).toStdString());
                         });
    }
    bool Open() {
        TCommParams p;
        p.Port = pty.SlavePath();
        p.Protocol = kAutoScaleProtocol;
        return source.Open(p);
    }
    bool Has(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    TPty pty;
    QObject context;
    TScaleSource source;
    std::vector<std::string> events;
};

TEST(AutoDetectingSource, NoReadingBeforeTheDecisionThenTheProtocolsReadings) {
    TTestLog log;
    TDetectingPort port;
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.source.Detecting());
    const QByteArray unit =
        EncodeScaleWeight(TScaleProtocol::Ascii, Currency::FromGrams(1234), true);
    int64_t sent = 0;
    for (int i = 0; i + 1 < TScaleDetector::kRun; ++i) {
        port.pty.Write(unit);
        sent += unit.size();
    }
    ASSERT_TRUE(WaitUntil([&] { return port.source.BytesReceived() == sent; }));
    // Read, but not yet a run: nothing reaches the screen.
    EXPECT_TRUE(port.events.empty());
    EXPECT_TRUE(port.source.Detecting());
    port.pty.Write(unit);
    ASSERT_TRUE(WaitUntil([&] { return !port.events.empty(); }));
    EXPECT_EQ(port.events.front(), "detected 已识别：连续文本行[8N1@9600]");
    // The run itself went to the decision; what follows is read.
    port.pty.Write(EncodeScaleWeight(TScaleProtocol::Ascii, Currency::FromGrams(1500), true));
    ASSERT_TRUE(WaitUntil([&] { return port.Has("1500.0"); }));
    EXPECT_FALSE(port.source.Detecting());
    EXPECT_EQ(port.source.Protocol(), TScaleProtocol::Ascii);
    EXPECT_EQ(log.CountOf(QStringLiteral("已识别：连续文本行[8N1@9600]")), 1);
    // Confirmed once readings have followed for a while, and only once.
    for (int i = 0; i < 40; ++i)
        port.pty.Write(unit);
    ASSERT_TRUE(WaitUntil([&] { return port.Has("confirmed ascii[8N1@9600]"); }));
    EXPECT_EQ(std::count(port.events.begin(), port.events.end(), "confirmed ascii[8N1@9600]"), 1);
}

// The scale's line is 7N2 at 2400 bit/s: until the port is set so, what it sends arrives
// garbled (a pseudo-terminal keeps 8 data bits without parity, so the speed and the stop
// bits are what the test side can see).
TEST(AutoDetectingSource, GoesThroughTheLineSettingsUntilOneReads) {
    for (TScaleProtocol p : {TScaleProtocol::Xk3190, TScaleProtocol::Print}) {
        SCOPED_TRACE(ScaleProtocolName(p).toStdString());
        TDetectingPort port;
        ASSERT_TRUE(port.Open());
        const QByteArray unit = EncodeScaleWeight(p, Currency::FromGrams(1234), true);
        QByteArray garbled = unit;
        for (char& c : garbled)
            c = char(c ^ 0x55);
        const bool detected = WaitUntil(
            [&] {
                termios t{};
                const bool matches = ::tcgetattr(port.pty.Master(), &t) == 0 &&
                                     ::cfgetospeed(&t) == B2400 && (t.c_cflag & CSTOPB) != 0;
                port.pty.Write(matches ? unit : garbled);
                return port.Has("1234.0");
            },
            30000);
        ASSERT_TRUE(detected);
        EXPECT_EQ(port.events.front(), "detected 已识别：" +
                                           ScaleProtocolTitle(ScaleProtocolName(p)).toStdString() +
                                           "[7N2@2400]");
        // Not one reading of the garbled bytes got through.
        for (size_t i = 1; i < port.events.size(); ++i)
            EXPECT_EQ(port.events[i], "1234.0");
    }
}

} // namespace
