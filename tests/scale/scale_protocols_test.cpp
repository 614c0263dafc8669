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

// Each case on a decoder of its own, after `before` (whose readings do not count).
void RunCases(TScaleProtocol protocol, const std::vector<TLineCase>& cases,
              const std::string& before = {}) {
    for (const TLineCase& c : cases) {
        auto d = MakeScaleDecoder(protocol);
        Decode(*d, before);
        ASSERT_EQ(d->BadCount(), 0) << before;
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
                 {"ST,GS,0001.850kg", true, 18500000, srScaleStable, false},
                 {"ST,GS,+0001.850", false, 0, 0, true},
                 {"ST,GS,+0001.850oz", true, 524466, srScaleStable, false},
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
                                       {"S S  12.3 oz", true, 3486991, srScaleStable, false},
                                       {"S S  12 PCS", false, 0, 0, false},
                                       {"S S  1x.3 g", false, 0, 0, true},
                                       {"SI 12.3 g", false, 0, 0, true},
                                       {"I4 A \"0123456789\"", false, 0, 0, true},
                                   });
}

// The dialects of indicators and balances that send "ST,GS"-like lines, and every unit of
// weight in exact grams.
TEST(AsciiDecoder, Dialects) {
    const int32_t S = srScaleStable, O = srOverRange, P = srPound;
    RunCases(TScaleProtocol::Ascii,
             {
                 // Signs: blank, missing, apart from the digits.
                 {"ST,GS, 0001.850kg", true, 18500000, S, false},
                 {"US,NT,-   1.850 kg", true, -18500000, 0, false},
                 // No comma after the kind field.
                 {"ST,GS+0001.850kg", true, 18500000, S, false},
                 {"ST,NT 0001.850 kg", true, 18500000, S, false},
                 // The balances' form: no kind field, a three-character unit.
                 {"ST,+00123.45  g", true, 1234500, S, false},
                 {"US,-00012.34  g", true, -123400, 0, false},
                 {"ST,+0001.234 kg", true, 12340000, S, false},
                 {"ST,+000.1278,g", true, 1278, S, false},
                 {"WT   +123.45  g", true, 1234500, S, false},
                 {"OL,+9999999E+19", true, 0, O, false},
                 {"OL,-9999999E+19", true, 0, O, false},
                 {"LO,GS,-    .  kg", true, 0, O, false},
                 {"OL,GS,+    .  kg", true, 0, O, false},
                 // STX and ETX around the line.
                 {"\x02ST,GS,+0001.850kg\x03", true, 18500000, S, false},
                 // A comparison result beside or instead of the kind.
                 {"ST,OK,+0001.234 kg", true, 12340000, S, false},
                 {"ST,GS,HI,+0001.234 kg", true, 12340000, S, false},
                 {"US,--,+0001.234 kg", true, 12340000, 0, false},
                 // Units.
                 {"ST,GS,+0001.850 mg", true, 18, S, false},
                 {"ST,GS,+0001.850  t", true, 18500000000, S, false},
                 {"ST,+0012.34  ct", true, 24680, S, false},
                 {"ST,+00123.45 GN", true, 79994, S, false},
                 {"ST,+00001.23 oz", true, 348699, S, false},
                 {"US,+00012.34 lb", true, 55973302, P, false},
                 // Not loads: a count, a percentage, a tare, the tola of balances, taels.
                 {"QT,+00000123 PC", false, 0, 0, false},
                 {"ST,+0000123.4  %", false, 0, 0, false},
                 {"ST,TR,+0000.250kg", false, 0, 0, false},
                 {"ST,+00001.85   t", false, 0, 0, false},
                 {"ST,NT,+1.23.456tl.g", false, 0, 0, false},
                 {"ST,GS,+0012.34 Mg", false, 0, 0, false},
                 // Broken.
                 {"ST,GS,+0001.234 k9", false, 0, 0, true},
                 {"XT,GS,+0001.850kg", false, 0, 0, true},
                 {"ST,GS,-", false, 0, 0, true},
                 {"ST", false, 0, 0, true},
             });
}

// Print lines in the layouts of their makers' manuals. A scale whose lines have shown a
// moving value before (the "?" line in front) marks motion, so its unmarked lines are stable.
TEST(PrintDecoder, Lines) {
    const int32_t S = srScaleStable, O = srOverRange, P = srPound;
    RunCases(TScaleProtocol::Print,
             {
                 // Balances with "?" for moving, legends behind.
                 {"       12.73 g    ", true, 127300, S, false},
                 {"       12.72 g    ?", true, 127200, 0, false},
                 {"      0.4500 oz   ", true, 127573, S, false},
                 {"     -0.5950 oz  ?", true, -168680, 0, false},
                 {"      0.211 kg ?", true, 2110000, 0, false},
                 {"-   12.345 kg  ?NET", true, -123450000, 0, false},
                 {"    12.345 kg   G", true, 123450000, S, false},
                 {"     176.30 g ? 00:00:15", true, 1763000, 0, false},
                 {"   123.45 g      A C  Net", true, 1234500, S, false},
                 // 16 and 22 characters: no unit while moving; H and L out of range.
                 {"+  123.56 g  ", true, 1235600, S, false},
                 {"-    0.005 kg ", true, -50000, S, false},
                 {"+  123.5[6] g  ", true, 1235600, S, false},
                 {"+  123.56     ", false, 0, 0, false},
                 {"N     +  123.56 g  ", true, 1235600, S, false},
                 {"G#    +  123.56 g  ", true, 1235600, S, false},
                 {"        H       ", true, 0, O, false},
                 {"        L       ", true, 0, O, false},
                 {"        C       ", false, 0, 0, false},
                 {"      --      ", false, 0, 0, false},
                 {"Err 123", false, 0, 0, false},
                 {"Stat     ERR 123", false, 0, 0, false},
                 {"T     +   10.00 g  ", false, 0, 0, false},
                 // A sign, then the digits; a slash before the last, non-verified digit;
                 // S and U for stable and moving; grains.
                 {"+   12.34/5 g  S", true, 123450, S, false},
                 {"+  123.45  g U", true, 1234500, 0, false},
                 {"+  123.45  g E", false, 0, 0, false},
                 {"     0.00 GN", true, 0, S, false},
                 {"-  450.38 GN", true, -291841, S, false},
                 {"     -450.45 gn ", true, -291887, S, false},
                 // The unit right behind the number; the whole field for out of range.
                 {"      0.12345lb  ", true, 559960, S | P, false},
                 {"   1.234kg GR", true, 12340000, S, false},
                 {"^^^^^^kg", true, 0, O, false},
                 {"_________ kg", true, 0, O, false},
                 {"--------- kg", false, 0, 0, false},
                 // STX, the mode, the value, then M (motion) or O (overload) right before
                 // the unit; "Mg" is moving grams, never milligrams.
                 {"\x02G  12.34  kg ", true, 123400000, S, false},
                 {"\x02N  12.34 Mkg ", true, 123400000, 0, false},
                 {"\x02G  12.34 Mg  ", true, 123400, 0, false},
                 {"\x02G  12.34 Okg ", true, 0, O, false},
                 {"\x02G  12.34  lb.", true, 55973302, S | P, false},
                 {"\x02Q     12  pcs", false, 0, 0, false},
                 {"   12.34 mg", true, 123, S, false},
                 // Not loads.
                 {"          3 PCS  ?", false, 0, 0, false},
                 {"    12.345 kg   T", false, 0, 0, false},
                 {"Total   123.45 g ", false, 0, 0, false},
                 // Broken.
                 {"   12.34 g X", false, 0, 0, true},
                 {"   12..3 g", false, 0, 0, true},
                 {"   12.3 g!", false, 0, 0, true},
                 {"ST,GS,+0001.850kg", false, 0, 0, true},
                 {"- ", false, 0, 0, true},
             },
             "      1.00 g  ?\r\n");
}

// Stability is read from a print line only once the scale has shown that it marks motion
// ("?", "U" or a line without its unit), or that it marks stability ("S"); a new open of the
// port forgets what was learnt.
TEST(PrintDecoder, StabilityOnlyWhereTheScaleMarksIt) {
    const struct {
        const char* what;
        std::string lines;
        std::vector<int32_t> flags;
    } cases[] = {
        {"never marked", "   10.0 g\r\n   11.0 g\r\n   11.0 g\r\n", {0, 0, 0}},
        {"question mark", "   10.0 g\r\n   11.0 g ?\r\n   11.0 g\r\n", {0, 0, srScaleStable}},
        {"no unit while moving", "+   10.0 g\r\n+   11.0\r\n+   11.0 g\r\n", {0, srScaleStable}},
        {"U for moving", "+   10.0 g  \r\n+   11.0 g U\r\n+   11.0 g  \r\n", {0, 0, srScaleStable}},
        {"a numbered line without a unit is no moving value",
         "   10.0 g\r\nNo.          01\r\n   11.0 g\r\n",
         {0, 0}},
        {"S for stable",
         "+   10.0 g S\r\n+   11.0 g U\r\n+   11.0 g  \r\n+   11.0 g S\r\n",
         {srScaleStable, 0, 0, srScaleStable}},
    };
    for (const auto& c : cases) {
        auto d = MakeScaleDecoder(TScaleProtocol::Print);
        std::vector<int32_t> flags;
        for (const TOut& o : Decode(*d, c.lines))
            flags.push_back(o.flags);
        EXPECT_EQ(flags, c.flags) << c.what;
        d->Clear();
        const auto after = Decode(*d, "   11.0 g\r\n");
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].flags, 0) << c.what << ": learnt before the port was opened again";
    }
}

// The XK3190 family: the framed continuous output with its XOR check (the manuals' own
// example: +002000 with two decimals, check 1B, is 20.00 kg), the A12 lines with theirs,
// the A27 lines.
TEST(Xk3190Decoder, FramesAndLines) {
    const int32_t O = srOverRange, P = srPound;
    RunCases(TScaleProtocol::Xk3190, {
                                         {"\x02+00200021B\x03", true, 200000000, 0, false},
                                         {"\x02+00123441B\x03", true, 1234000, 0, false},
                                         {"\x02-00005031B\x03", true, -500000, 0, false},
                                         {"\x02+001200018\x03", true, 12000000000, 0, false},
                                         {"\x02+00200021C\x03", false, 0, 0, true},
                                         {"\x02+00200021b\x03", false, 0, 0, true},
                                         {"\x02+00200051B\x03", false, 0, 0, true},
                                         {"\x02 00200021B\x03", false, 0, 0, true},
                                         {"\x02+00200021B\x04", false, 0, 0, true},
                                         {"WG004.139kg3D", true, 41390000, 0, false},
                                         {"WN-01.250kg20", true, -12500000, 0, false},
                                         {"WG000412 kg3B", true, 4120000000, 0, false},
                                         {"WG004.139kg3E", false, 0, 0, true},
                                         {"         OL23", true, 0, O, false},
                                         {"         LO23", true, 0, O, false},
                                         {"         OL24", false, 0, 0, true},
                                         {"ww000.000kg", true, 0, 0, false},
                                         {"ww-0015.000kg", true, -150000000, 0, false},
                                         {"wn0001.500kg", true, 15000000, 0, false},
                                         {"ww0001.000lb", true, 4535924, P, false},
                                         {"wt0000.200kg", false, 0, 0, false},
                                         {"ww0001.000", false, 0, 0, true},
                                         {"wx0001.000kg", false, 0, 0, true},
                                         {"ww00x1.000kg", false, 0, 0, true},
                                     });
}

// A continuous-output frame: STX, the three status words, weight and tare, CR and the
// checksum that brings the low seven bits of the sum to 0.
std::string Toledo(const std::string& status, const std::string& digits, bool checksum = true) {
    std::string f = "\x02" + status + digits + "\r";
    int sum = 0;
    for (char c : f)
        sum += c & 0x7F;
    if (checksum)
        f += char(-sum & 0x7F);
    return f;
}

TEST(ToledoDecoder, StatusWords) {
    // A: 0x28 | decimal point code ('-' is XXX.XXX); B: bit 4 kg, 3 motion, 2 out of range,
    // 1 negative, 0 net, 6 not zeroed; C: 0x20 kg/lb, '!' g, '"' t.
    const int32_t S = srScaleStable, O = srOverRange, P = srPound, W = srNotWeighing;
    const struct {
        std::string frame;
        bool reading;
        int64_t raw;
        int32_t flags;
        bool bad;
    } cases[] = {
        {std::string("\x02-0 001234000000\r\x2A", 18), true, 12340000, S, false},
        {Toledo("-8 ", "001234000000"), true, 12340000, 0, false},
        {Toledo("-2 ", "001234000000"), true, -12340000, S, false},
        {Toledo("-1 ", "001234000250"), true, 12340000, S, false},
        {Toledo("-4 ", "999999000000"), true, 0, O, false},
        {Toledo("-p ", "000000000000"), true, 0, S | W, false},
        {Toledo(",  ", "001234000000"), true, 55973302, S | P, false},
        {Toledo("+0!", "012345000000"), true, 12345000, S, false},
        {Toledo("-0\"", "001234000000"), true, 12340000000, S, false},
        {Toledo("(0 ", "001234000000"), true, 1234000000000, S, false},
        {Toledo("*0 ", "  1234000000"), true, 12340000000, S, false},
        {Toledo("-0 ", "001234"), true, 12340000, S, false}, // the short form
        {Toledo("-0#", "001234000000"), false, 0, 0, false}, // a unit not read
        {Toledo("-0 ", "00 234000000"), false, 0, 0, true},
        {Toledo("-0 ", "0012a4000000"), false, 0, 0, true},
        {Toledo("-0\x01", "001234000000"), false, 0, 0, true},
        {std::string("\x02-0 001234000000\r\x2B", 18), false, 0, 0, true},
    };
    for (const auto& c : cases) {
        auto d = MakeScaleDecoder(TScaleProtocol::Toledo);
        // Behind a good frame, so that what follows decides nothing about the checksum.
        const std::string lead = Toledo("-0 ", "000000000000");
        const auto out = Decode(*d, lead + c.frame + lead);
        ASSERT_EQ(out.size(), c.reading ? 3u : 2u) << c.frame;
        if (c.reading) {
            EXPECT_EQ(out[1].raw, c.raw) << c.frame;
            EXPECT_EQ(out[1].flags, c.flags) << c.frame;
        }
        EXPECT_EQ(d->BadCount(), c.bad ? 1 : 0) << c.frame;
    }
    auto d = MakeScaleDecoder(TScaleProtocol::Toledo);
    EXPECT_FALSE(d->HasWeight({Currency(), srOverRange, 1}));
    EXPECT_FALSE(d->HasWeight({Currency(), srNotWeighing | srScaleStable, 1}));
    EXPECT_TRUE(d->HasWeight({Currency(), srScaleStable, 1}));
}

// Whether a terminal sends the checksum is learnt from the stream; a checksum that happens
// to be STX is told from the next frame's STX; once checksums came, one that fails or is
// missing is a bad frame.
TEST(ToledoDecoder, ChecksumOrNot) {
    auto frameWithCheck = [](int64_t g, char check) {
        for (int64_t n = g;; ++n) {
            const std::string digits = std::to_string(1000000 + n).substr(1) + "000000";
            const std::string f = Toledo("+0!", digits);
            if (f.back() == check)
                return std::pair(f, n);
        }
    };
    const auto [stxChecked, stxGrams] = frameWithCheck(1000, '\x02');
    const std::string plain = Toledo("+0!", "012000000000", false);
    const std::string checked = Toledo("+0!", "012000000000");
    const struct {
        const char* what;
        std::string stream;
        std::vector<int64_t> tenths;
        int bad;
    } cases[] = {
        {"without", plain + plain + plain, {12000, 12000, 12000}, 0},
        {"with", checked + checked + checked, {12000, 12000, 12000}, 0},
        {"STX as the checksum", stxChecked + checked, {stxGrams, 12000}, 0},
        {"STX as the checksum, first",
         stxChecked + stxChecked + checked,
         {stxGrams, stxGrams, 12000},
         0},
        {"a checksum missing", checked + plain + checked, {12000, 12000}, 1},
        {"a checksum failing", checked + plain + "x" + checked, {12000, 12000}, 1},
        {"checksums after all",
         plain + plain + checked.substr(17) + checked,
         {12000, 12000, 12000},
         0},
    };
    for (const auto& c : cases) {
        auto d = MakeScaleDecoder(TScaleProtocol::Toledo);
        std::vector<int64_t> tenths;
        for (const TOut& o : Decode(*d, c.stream))
            tenths.push_back(o.raw / 1000);
        EXPECT_EQ(tenths, c.tenths) << c.what;
        EXPECT_EQ(d->BadCount(), c.bad) << c.what;
    }
}

// A stream with readings, garbage and broken frames or lines decodes the same whatever the
// read it is cut at, and picks up again after the garbage.
TEST(Decoders, SameReadingsAtEveryCutAndAfterGarbage) {
    auto w = [](TScaleProtocol p, int64_t g, bool stable) {
        return EncodeScaleWeight(p, Currency::FromGrams(g), stable).toStdString();
    };
    const struct {
        TScaleProtocol protocol;
        std::string garbage; // between the readings
        int bad;
    } cases[] = {
        {TScaleProtocol::Ascii, "\x01\x02garbage\r\nST,GS,+00\r\n", 2},
        {TScaleProtocol::Sics, "\x01\x02garbage\r\nS S 12\r\n", 2},
        {TScaleProtocol::Print, "\x01\x02garbage!\r\n  12..0 g\r\n", 2},
        {TScaleProtocol::Xk3190, std::string("\x01\x02+0012") + "\x02+00123441C\x03wG\r\n", 3},
        {TScaleProtocol::Toledo, std::string("\x01\x02+0!0012\r") + Toledo("+0!", "x12000000000"),
         3},
    };
    for (const auto& c : cases) {
        const std::string stream = w(c.protocol, 0, true) + w(c.protocol, 1300, false) + c.garbage +
                                   w(c.protocol, 1234, true) + w(c.protocol, -5, true) +
                                   w(c.protocol, 0, true);
        auto whole = MakeScaleDecoder(c.protocol);
        const auto expected = Decode(*whole, stream);
        ASSERT_EQ(expected.size(), 5u) << ScaleProtocolName(c.protocol).toStdString();
        EXPECT_EQ(expected[2].raw, 12340000);
        EXPECT_EQ(expected[3].raw, -50000);
        EXPECT_EQ(whole->BadCount(), c.bad) << ScaleProtocolName(c.protocol).toStdString();
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            auto d = MakeScaleDecoder(c.protocol);
            auto out = Decode(*d, stream.substr(0, cut));
            const auto rest = Decode(*d, stream.substr(cut));
            out.insert(out.end(), rest.begin(), rest.end());
            ASSERT_EQ(out.size(), expected.size()) << cut;
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].raw, expected[i].raw) << cut;
                EXPECT_EQ(out[i].flags, expected[i].flags) << cut;
            }
            EXPECT_EQ(d->BadCount(), c.bad) << cut;
        }
    }
}

// What the simulator and the benches send reads back as the sample it was made from, in each
// protocol that came later, over range and pounds included.
TEST(Decoders, SamplesReadBack) {
    const int32_t S = srScaleStable, O = srOverRange, P = srPound;
    const struct {
        TScaleProtocol protocol;
        TScaleSample sample;
        int64_t raw;
        int32_t flags;
    } cases[] = {
        {TScaleProtocol::Print, {12345, 1, false, true, false, false, false}, 12345000, S},
        {TScaleProtocol::Print, {12345, 1, true, false, false, false, false}, -12345000, 0},
        {TScaleProtocol::Print, {272, 2, false, true, false, false, true}, 12337713, S | P},
        {TScaleProtocol::Print, {12345, 1, false, true, true, false, false}, 0, O},
        {TScaleProtocol::Xk3190, {12345, 1, false, true, false, false, false}, 12345000, 0},
        {TScaleProtocol::Xk3190, {5, 0, true, false, false, false, false}, -50000, 0},
        {TScaleProtocol::Xk3190, {12345, 1, false, true, true, false, false}, 0, O},
        {TScaleProtocol::Toledo, {12345, 1, false, true, false, false, false}, 12345000, S},
        {TScaleProtocol::Toledo, {12345, 1, true, false, false, false, false}, -12345000, 0},
        {TScaleProtocol::Toledo, {272, 2, false, true, false, false, true}, 12337713, S | P},
        {TScaleProtocol::Toledo, {12345, 1, false, true, true, false, false}, 0, O},
        {TScaleProtocol::Toledo,
         {12345, 1, false, true, false, true, false},
         12345000,
         S | srNotWeighing},
    };
    for (const auto& c : cases) {
        auto d = MakeScaleDecoder(c.protocol);
        // The moving line first: a print scale that marks motion.
        TScaleSample moving = c.sample;
        moving.Stable = false;
        moving.OverRange = false;
        const std::string bytes = EncodeScaleSample(c.protocol, moving).toStdString() +
                                  EncodeScaleSample(c.protocol, c.sample).toStdString();
        const auto out = Decode(*d, bytes);
        ASSERT_EQ(out.size(), 2u) << bytes;
        EXPECT_EQ(out[1].raw, c.raw) << bytes;
        EXPECT_EQ(out[1].flags, c.flags) << bytes;
        EXPECT_EQ(d->BadCount(), 0) << bytes;
    }
    // What the protocols have no form for.
    EXPECT_TRUE(EncodeScaleSample(TScaleProtocol::Xk3190, {1, 0, false, true, false, false, true})
                    .isEmpty());
    EXPECT_TRUE(
        EncodeScaleSample(TScaleProtocol::Xk3190, {12345, 2, false, true, false, false, false})
            .isEmpty());
    EXPECT_TRUE(EncodeScaleSample(TScaleProtocol::Toledo, {1, 6, false, true, false, false, false})
                    .isEmpty());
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

// Replies to "W" in both layouts POS scales document: a weight is stable and in kilograms
// without a unit; a status without a weight gives nothing unless over or under capacity.
TEST(PosDecoder, Replies) {
    const int32_t S = srScaleStable, O = srOverRange, P = srPound;
    RunCases(TScaleProtocol::Pos,
             {
                 {"\x02  0.450", true, 4500000, S, false},
                 {"\x02  0.450kg", true, 4500000, S, false},
                 {"\x02 450g", true, 4500000, S, false},
                 {"\x02  1.00lb", true, 4535924, S | P, false},
                 {"\x02 12.5oz", true, 3543690, S, false},
                 {"\x02  1lb 2.5oz", true, 5244662, S | P, false},
                 {"\x02-  0.125", true, -1250000, S, false},
                 {"\x02  1.5pcs", false, 0, 0, false},
                 {"\x02?a", false, 0, 0, false},    // moving
                 {"\x02?d", false, 0, 0, false},    // under zero
                 {"\x02?\xE1", false, 0, 0, false}, // the parity bit set
                 {"\x02?b", true, 0, O, false},     // over capacity
                 {"\x02?", false, 0, 0, false},     // a command the scale did not know
                 {"\x02?A", false, 0, 0, true},
                 {"\x02?ab", false, 0, 0, true},
                 {"\x02"
                  "12.3.4",
                  false, 0, 0, true},
                 {"\x02  1lb 2.5", false, 0, 0, true},
                 // The LF layout: the weight line, then "S" and the status bytes.
                 {"12.345KG", true, 123450000, S, false},
                 {"S00", false, 0, 0, false},
                 {"S 1000", false, 0, 0, false},
                 {"S02", true, 0, O, false},
                 {"S01", true, 0, O, false},
                 {"S0", false, 0, 0, true},
                 {"S0a", false, 0, 0, true},
                 {"^^^^^^^^KG", true, 0, O, false},
                 {"________lb", true, 0, O, false},
                 {"--------kg", false, 0, 0, false}, // zero-point error
                 {"^^^^12", false, 0, 0, true},
                 {"garbage!", false, 0, 0, true},
             });
}

// Replies broken anywhere by the link, both layouts and garbage between them: the same
// readings and one bad count at every cut; what the simulator sends reads back.
TEST(PosDecoder, RepliesAtEveryCutAndSamplesReadBack) {
    const std::string stream =
        EncodeScaleWeight(TScaleProtocol::Pos, Currency(), true).toStdString() +
        "\x02?a\r\x01garbage\r\n1.234KG\r\nS00\r\x03\n S10\r\x03"
        "\x02?b\r" +
        EncodeScaleWeight(TScaleProtocol::Pos, Currency::FromGrams(-5), true).toStdString() +
        "\x02  1.2345\r";
    const std::vector<TOut> expected = {{0, srScaleStable},
                                        {12340000, srScaleStable},
                                        {0, srOverRange},
                                        {-50000, srScaleStable},
                                        {12345000, srScaleStable}};
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        auto d = MakeScaleDecoder(TScaleProtocol::Pos);
        auto out = Decode(*d, stream.substr(0, cut));
        const auto rest = Decode(*d, stream.substr(cut));
        out.insert(out.end(), rest.begin(), rest.end());
        ASSERT_EQ(out.size(), expected.size()) << cut;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].raw, expected[i].raw) << cut << " " << i;
            EXPECT_EQ(out[i].flags, expected[i].flags) << cut << " " << i;
        }
        EXPECT_EQ(d->BadCount(), 1) << cut;
    }
    const struct {
        TScaleSample sample;
        bool reading;
        int64_t raw;
        int32_t flags;
    } cases[] = {
        {{12345, 1, false, true, false, false, false}, true, 12345000, srScaleStable},
        {{12345, 1, true, true, false, false, false}, true, -12345000, srScaleStable},
        {{272, 2, false, true, false, false, true}, true, 12337713, srScaleStable | srPound},
        {{12345, 1, false, false, false, false, false}, false, 0, 0},
        {{12345, 1, false, true, true, false, false}, true, 0, srOverRange},
    };
    for (const auto& c : cases) {
        const std::string bytes = EncodeScaleSample(TScaleProtocol::Pos, c.sample).toStdString();
        auto d = MakeScaleDecoder(TScaleProtocol::Pos);
        const auto out = Decode(*d, bytes);
        ASSERT_EQ(out.size(), c.reading ? 1u : 0u) << bytes;
        if (c.reading) {
            EXPECT_EQ(out[0].raw, c.raw) << bytes;
            EXPECT_EQ(out[0].flags, c.flags) << bytes;
        }
        EXPECT_EQ(d->BadCount(), 0) << bytes;
    }
    EXPECT_EQ(MakeScaleDecoder(TScaleProtocol::Pos)->PollCommand(), QByteArray("W\r"));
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

// Frames without line ends, fed to a decoder of lines: each is one line that does not read,
// however the bytes come, and not one for a whole buffer.
TEST(LineDecoders, FramesWithoutLineEndsCountOneEach) {
    QByteArray frames;
    for (int i = 0; i < 20; ++i)
        frames += EncodeScaleWeight(TScaleProtocol::Xk3190, Currency::FromGrams(1000 + i), true);
    ASSERT_FALSE(frames.contains('\r') || frames.contains('\n'));
    for (TScaleProtocol p : {TScaleProtocol::Ascii, TScaleProtocol::Sics})
        for (int chunk : {1, 5, 64, 1000}) {
            auto d = MakeScaleDecoder(p);
            int readings = 0;
            for (qsizetype at = 0; at < frames.size();) {
                at += d->Feed(reinterpret_cast<const uint8_t*>(frames.constData()) + at,
                              int(std::min<qsizetype>(frames.size() - at, chunk)));
                TScaleReading r;
                while (d->Next(r))
                    ++readings;
            }
            EXPECT_EQ(readings, 0);
            EXPECT_EQ(d->BadCount(), 20) << ScaleProtocolName(p).toStdString() << " " << chunk;
        }
    // An ETX ends a framed line that does read.
    auto d = MakeScaleDecoder(TScaleProtocol::Ascii);
    const QByteArray line("\x02ST,GS,+0001.850kg\x03\x02ST,GS,+0001.860kg\x03");
    d->Feed(reinterpret_cast<const uint8_t*>(line.constData()), int(line.size()));
    TScaleReading r;
    ASSERT_TRUE(d->Next(r));
    EXPECT_EQ(r.Weight, Currency::FromGrams(1850));
    ASSERT_TRUE(d->Next(r));
    EXPECT_EQ(r.Weight, Currency::FromGrams(1860));
    EXPECT_EQ(d->BadCount(), 0);
}
} // namespace
