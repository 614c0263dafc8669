#include "scale/scale_auto.h"

#include <algorithm>

namespace {

// Who wins when several read a run from the same bytes: the protocols whose frames carry a
// check or a fixed layout first, the loosest (print lines) last.
constexpr TScaleProtocol kPreference[] = {TScaleProtocol::Xk3190, TScaleProtocol::Toledo,
                                          TScaleProtocol::Sics,   TScaleProtocol::Ascii,
                                          TScaleProtocol::Frame,  TScaleProtocol::Print};

} // namespace

bool IsAutoScaleProtocol(const QString& name) {
    return name == kAutoScaleProtocol;
}

const QList<TCommParams>& ScaleFramings() {
    static const QList<TCommParams> framings = [] {
        QList<TCommParams> list;
        for (int32_t bps : {9600, 4800, 2400, 1200})
            for (auto [data, parity, stop] : {std::array{8, 0, 1}, {7, 2, 1}, {7, 0, 2}}) {
                TCommParams p;
                p.Bps = bps;
                p.Data = data;
                p.Parity = parity;
                p.Stop = stop;
                list.append(p);
            }
        return list;
    }();
    return framings;
}

QString FramingText(const TCommParams& line) {
    TCommParams p = line;
    p.Port.clear();
    return p.Description();
}

QString DetectedText(const TCommParams& chosen) {
    return QStringLiteral("已识别：%1%2")
        .arg(ScaleProtocolTitle(chosen.Protocol), FramingText(chosen));
}

TScaleDetector::TScaleDetector() {
    for (int i = 0; i < kProtocols; ++i)
        candidates_[size_t(i)].Decoder = MakeScaleDecoder(TScaleProtocol(i));
}

bool TScaleDetector::Feed(const uint8_t* data, int32_t count) {
    if (Decided())
        return true;
    int32_t longest = 0;
    for (TCandidate& c : candidates_) {
        for (int32_t done = 0; done < count;) {
            done += c.Decoder->Feed(data + done, count - done);
            TScaleReading r;
            for (;;) {
                const bool read = c.Decoder->Next(r);
                // Anything unreadable in between ends the run, before the reading counts.
                if (c.Decoder->BadCount() != c.Bad) {
                    c.Bad = c.Decoder->BadCount();
                    c.Run = 0;
                }
                if (!read)
                    break;
                c.Run += std::max<int32_t>(r.RepeatCount, 1);
                c.Read += std::max<int32_t>(r.RepeatCount, 1);
                longest = std::max(longest, c.Run);
            }
        }
    }
    // What could not be read: as the decoder that has read most so far counts it.
    const TCandidate* best = &candidates_[0];
    for (const TCandidate& c : candidates_)
        if (c.Read > best->Read ||
            (c.Read == best->Read && c.Decoder->BadCount() > best->Decoder->BadCount()))
            best = &c;
    bad_ = best->Decoder->BadCount();
    sinceProgress_ += count;
    if (longest > bestRun_) {
        bestRun_ = longest;
        sinceProgress_ = 0;
    }
    for (TScaleProtocol p : kPreference)
        if (candidates_[size_t(p)].Run >= kRun) {
            decided_ = int(p);
            return true;
        }
    return false;
}

std::unique_ptr<TScaleDecoder> TScaleDetector::TakeDecoder() {
    return Decided() ? std::move(candidates_[size_t(decided_)].Decoder) : nullptr;
}

void TScaleDetector::Clear() {
    if (Decided())
        return;
    for (TCandidate& c : candidates_) {
        c.Decoder->Clear();
        c.Bad = c.Decoder->BadCount();
        c.Run = 0;
    }
    bestRun_ = 0;
    sinceProgress_ = 0;
}
