#include "scale/scale_protocols.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TOut {
    int64_t raw;
    int32_t flags;
};

// Everything the decoder makes of `bytes`, fed in pieces of `piece` bytes.
std::vector<TOut> Decode(TScaleDecoder& d, const std::string& bytes, size_t piece = 1000) {
    std::vector<TOut> out;
    for (size_t at = 0; at < bytes.size();) {
        const int32_t n = int32_t(std::min(piece, bytes.size() - at));
        at += size_t(d.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n));
        TScaleReading r;
        while (d.Next(r)) {
            EXPECT_EQ(r.Flags & (srStable | srNewLoad), 0) << "tracking is not the decoder's";
            out.push_back({r.Weight.Raw(), r.Flags});
        }
    }
    return out;
}

struct TLineCase {
    const char* line;
    bool reading; // false: no reading (bad when `bad`)
    int64_t raw;
    int32_t flags;
    bool bad;
};

void RunCases(TScaleProtocol protocol, const std::vector<TLineCase>& cases) {
    for (const TLineCase& c : cases) {
        auto d = MakeScaleDecoder(protocol);
        const auto out = Decode(*d, std::string(c.line) + "\r\n");
        ASSERT_EQ(out.size(), c.reading ? 1u : 0u) << c.line;
        if (c.reading) {
            EXPECT_EQ(out[0].raw, c.raw) << c.line;
            EXPECT_EQ(out[0].flags, c.flags) << c.line;
        }
        EXPECT_EQ(d->BadCount(), c.bad ? 1 : 0) << c.line;
    }
}

TEST(AsciiDecoder, Lines) {
    RunCases(TScaleProtocol::Ascii,
             {
                 {"ST,GS,+0001.850kg", true, 18500000, srScaleStable, false},
                 {"US,GS,+0001.850kg", true, 18500000, 0, false},
                 {"ST,NT,-0000.125kg", true, -1250000, srScaleStable, false},
                 {"US,GS,+   123.4 g", true, 1234000, 0, false},
                 {"US,GS,+  1850 g", true, 18500000, 0, false},
                 {"ST,GS,+0000.000kg", true, 0, srScaleStable, false},
                 {"ST,GS,-0000.000kg", true, 0, srScaleStable, false},
                 {"US,GS,+0012.34lb", true, 55973302, srPound, false},
                 {"ST,GS,+0001.85 KG", true, 18500000, srScaleStable, false},
                 // A tie at the fifth decimal goes to the even neighbour.
                 {"US,GS,+0.00000125kg", true, 12, 0, false},
                 {"US,GS,+0.00000135kg", true, 14, 0, false},
                 {"OL,GS,+9999.999kg", true, 99999990000, srOverRange, false},
                 {"OL,GS,  OL  ", true, 0, srOverRange, false},
                 {"ST,XX,+0001.850kg", false, 0, 0, true},
                 {"SS,GS,+0001.850kg", false, 0, 0, true},
                 {"ST,GS,0001.850kg", false, 0, 0, true},
                 {"ST,GS,+0001.850", false, 0, 0, true},
                 {"ST,GS,+0001.850oz", false, 0, 0, true},
                 {"ST,GS,+00.01.850kg", false, 0, 0, true},
                 {"ST,GS,+kg", false, 0, 0, true},
                 {"ST,GS,+12345678901kg", false, 0, 0, true},
                 {"ST;GS;+0001.850kg", false, 0, 0, true},
                 {"", false, 0, 0, false},
             });
}

TEST(SicsDecoder, Lines) {
    RunCases(TScaleProtocol::Sics, {
                                       {"S S     12.345 g", true, 123450, srScaleStable, false},
                                       {"S D      1.850 kg", true, 18500000, 0, false},
                                       {"S S     -0.005 kg", true, -50000, srScaleStable, false},
                                       {"S D      12.34 lb", true, 55973302, srPound, false},
                                       {"S +", true, 0, srOverRange, false},
                                       {"S -", true, 0, srOverRange, false},
                                       {"S I", false, 0, 0, false},
                                       {"ES", false, 0, 0, false},
                                       {"EL", false, 0, 0, false},
                                       {"ET", false, 0, 0, false},
                                       {"S S", false, 0, 0, true},
                                       {"S S 12.3", false, 0, 0, true},
                                       {"S X  12.3 g", false, 0, 0, true},
                                       {"S S  12.3 oz", false, 0, 0, true},
                                       {"S S  1x.3 g", false, 0, 0, true},
                                       {"SI 12.3 g", false, 0, 0, true},
                                       {"I4 A \"0123456789\"", false, 0, 0, true},
                                   });
}

// Lines broken anywhere by the serial link, ended by CR LF, LF or CR alone, with garbage
// between them: each good line is one reading, each bad one is counted, nothing else.
TEST(LineDecoders, PiecesLineEndsAndResync) {
    const std::string stream = "ST,GS,+0001.850kg\r\nUS,GS,+0001.900kg\n\x01\x02garbage\r"
                               "ST,GS,+0002.000kg\r\n\r\nST,GS,+0002.0";
    for (size_t piece : {1, 2, 3, 7, 1000}) {
        auto d = MakeScaleDecoder(TScaleProtocol::Ascii);
        const auto out = Decode(*d, stream, piece);
        ASSERT_EQ(out.size(), 3u) << piece;
        EXPECT_EQ(out[0].raw, 18500000);
        EXPECT_EQ(out[1].raw, 19000000);
        EXPECT_EQ(out[2].raw, 20000000);
        EXPECT_EQ(d->BadCount(), 1) << piece;
        // The unfinished line is completed by what comes next.
        const auto rest = Decode(*d, "00kg\r\n");
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].raw, 20000000);
    }
    // A run of bytes without a line end longer than any line: dropped and counted once, and
    // the line it ends in is not read as a reading.
    auto d = MakeScaleDecoder(TScaleProtocol::Sics);
    const std::string noise(500, 'S');
    const auto out = Decode(*d, noise + " S 1.0 g\r\nS S 2.0 g\r\n", 7);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].raw, 20000);
    EXPECT_EQ(d->BadCount(), 1);
}

// The frame decoder is the frame parser: the same readings, in the same order, whatever
// the pieces; bytes before a sync byte count as one bad frame.
TEST(FrameDecoder, SameReadingsAsTheParser) {
    const std::string stream("\x01\x02\xFF\x02\x34\x12\x00\x00\xFF\x02\x34\x12\x00\x00"
                             "\xFF\x42\x35\x12\x00\x00\x07\xFF\x82\x00\x00\x00\x00",
                             27);
    for (size_t piece : {1, 5, 6, 1000}) {
        auto d = MakeScaleDecoder(TScaleProtocol::Frame);
        const auto out = Decode(*d, stream, piece);
        ASSERT_GE(out.size(), 3u) << piece;
        EXPECT_EQ(out.front().raw, 1234000);
        EXPECT_EQ(out.back().raw, 0);
        EXPECT_EQ(out.back().flags, srOverRange);
        int stable = 0;
        for (const TOut& o : out)
            stable += (o.flags & srScaleStable) && o.raw == 1235000;
        EXPECT_EQ(stable, 1) << piece;
        EXPECT_EQ(d->BadCount(), 2) << piece;
    }
    EXPECT_TRUE(MakeScaleDecoder(TScaleProtocol::Frame)->OpenCommand().isEmpty());
    EXPECT_TRUE(MakeScaleDecoder(TScaleProtocol::Ascii)->OpenCommand().isEmpty());
    EXPECT_EQ(MakeScaleDecoder(TScaleProtocol::Sics)->OpenCommand(), QByteArray("SIR\r\n"));
}

// A bobbin resting, then lines or frames from the scale, then what follows: the loads that
// settle, as the scale source and the decode tool see them through the tracking.
struct TTrackCase {
    const char* what;
    TScaleProtocol protocol;
    std::vector<std::string> between; // sent after a 1300 g bobbin has settled
    int64_t after;                    // grams resting afterwards
    std::vector<int64_t> loads;       // settled loads, whole grams
};

std::string Rest(TScaleProtocol p, int64_t grams) {
    auto w = [p](int64_t g, bool stable) {
        return EncodeScaleWeight(p, Currency::FromGrams(g), stable).toStdString();
    };
    std::string b = w(grams + 4, false) + w(grams - 1, false);
    for (int i = 0; i < 4; ++i)
        b += w(grams, true);
    return b;
}

std::vector<TScaleReading> DecodeTracked(TScaleDecoder& d, TScaleTracking& tracking,
                                         const std::string& bytes) {
    std::vector<TScaleReading> out;
    for (size_t at = 0; at < bytes.size();) {
        at += size_t(d.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at),
                            int32_t(bytes.size() - at)));
        TScaleReading r;
        while (NextTrackedReading(d, tracking, r))
            out.push_back(r);
    }
    return out;
}

TEST(TrackedReadings, OverloadLinesLeaveTheLoadOnTheScaleAlone) {
    const auto A = TScaleProtocol::Ascii, S = TScaleProtocol::Sics, F = TScaleProtocol::Frame;
    const std::string overFrame("\xFF\x82\x99\x99\x99\x00", 6);
    const TTrackCase cases[] = {
        {"ascii overload with a stand-in number", A, {"OL,GS,+9999.999kg\r\n"}, 1300, {1300}},
        {"ascii overload, four alike",
         A,
         std::vector<std::string>(4, "OL,GS,+9999.999kg\r\n"),
         1300,
         {1300}},
        {"ascii overload without a number", A, {"OL,GS,  OL  \r\n"}, 1300, {1300}},
        {"sics over- and underload", S, {"S +\r\n", "S -\r\n", "S +\r\n"}, 1300, {1300}},
        {"sics overload, four alike", S, std::vector<std::string>(4, "S +\r\n"), 1300, {1300}},
        // The tracking goes on: a bobbin taken off and another put on still count.
        {"ascii overload, then the next bobbin",
         A,
         {"OL,GS,  OL  \r\n", Rest(A, 0)},
         900,
         {1300, 0, 900}},
        {"sics overload, then the next bobbin", S, {"S +\r\n", Rest(S, 0)}, 900, {1300, 0, 900}},
        // A frame over range carries a weight and is tracked like any other.
        {"frames over range", F, std::vector<std::string>(4, overFrame), 1300, {1300, 99999, 1300}},
    };
    for (const TTrackCase& c : cases) {
        auto d = MakeScaleDecoder(c.protocol);
        TScaleTracking tracking;
        std::string bytes = Rest(c.protocol, 0) + Rest(c.protocol, 1300);
        for (const std::string& b : c.between)
            bytes += b;
        bytes += Rest(c.protocol, c.after);
        std::vector<int64_t> loads;
        int overloads = 0;
        for (const TScaleReading& r : DecodeTracked(*d, tracking, bytes)) {
            if (r.Flags & srNewLoad)
                loads.push_back(r.Weight.Raw() / Currency::kScale);
            overloads += (r.Flags & srOverRange) != 0;
        }
        EXPECT_EQ(loads, c.loads) << c.what;
        EXPECT_GT(overloads, 0) << c.what << ": the overload still reaches the workstation";
        EXPECT_EQ(d->BadCount(), 0) << c.what;
    }
}

// Weighing switched on during an overload: the bobbin that then shows is the one lying on
// the scale, not a new load.
TEST(TrackedReadings, OverloadRightAfterAResetSeedsNothing) {
    const struct {
        TScaleProtocol protocol;
        const char* line;
    } cases[] = {{TScaleProtocol::Ascii, "OL,GS,+9999.999kg\r\n"},
                 {TScaleProtocol::Ascii, "OL,GS,  OL  \r\n"},
                 {TScaleProtocol::Sics, "S +\r\n"}};
    for (const auto& c : cases) {
        auto d = MakeScaleDecoder(c.protocol);
        TScaleTracking tracking;
        int loads = 0;
        for (const TScaleReading& r :
             DecodeTracked(*d, tracking, std::string(c.line) + Rest(c.protocol, 1300)))
            loads += (r.Flags & srNewLoad) != 0;
        EXPECT_EQ(loads, 0) << c.line;
    }
}

TEST(ScaleProtocolNames, RoundTrip) {
    for (const QString& name : ScaleProtocolNames()) {
        TScaleProtocol p;
        ASSERT_TRUE(ParseScaleProtocol(name, p));
        EXPECT_EQ(ScaleProtocolName(p), name);
    }
    TScaleProtocol p;
    EXPECT_FALSE(ParseScaleProtocol(QStringLiteral("FRAME"), p));
    EXPECT_FALSE(ParseScaleProtocol(QString(), p));
}

} // namespace
