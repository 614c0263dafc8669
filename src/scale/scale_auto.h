// comm.protocol "auto": every decoder reads what arrives, and while none of them reads
// anything the line is switched through the framings the makers ship, until one protocol
// reads a run of clean readings. Nothing read before that reaches a screen.
#pragma once

#include "scale/comm_utils.h"
#include "scale/scale_protocols.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

inline const QString kAutoScaleProtocol = QStringLiteral("auto");
bool IsAutoScaleProtocol(const QString& name);

// The line settings tried, in order: 9600, 4800, 2400 and 1200 bit/s, each with 8N1, 7E1
// and 7N2. Only Bps, Data, Parity and Stop are set.
const QList<TCommParams>& ScaleFramings();
// "[7E1@4800]", the line part of a port description.
QString FramingText(const TCommParams& line);
// "已识别：print[7E1@4800]", what a detecting source decided.
QString DetectedText(const TCommParams& chosen);

// Decides which protocol the bytes fed so far are in.
class TScaleDetector {
public:
    // Frames or lines in a row that one protocol must read, with nothing unreadable between
    // them, before it is taken.
    static constexpr int32_t kRun = 4;

    TScaleDetector();

    // Feeds every decoder; true once one of them has read a run (and from then on).
    bool Feed(const uint8_t* data, int32_t count);
    bool Decided() const { return decided_ >= 0; }
    TScaleProtocol Protocol() const { return TScaleProtocol(decided_); }
    // The deciding decoder with whatever it has not read yet; the detector is spent.
    std::unique_ptr<TScaleDecoder> TakeDecoder();
    // Bytes fed since the longest run of this line grew: a line that reads nothing.
    int64_t BytesWithoutProgress() const { return sinceProgress_; }
    // A new line setting: what came before means nothing any more.
    void Clear();
    // Frames or lines not read, as the decoder that has read most counts them.
    int64_t BadCount() const { return bad_; }

private:
    struct TCandidate {
        std::unique_ptr<TScaleDecoder> Decoder;
        int64_t Bad = 0; // the decoder's count when last looked at
        int32_t Run = 0;
        int64_t Read = 0; // frames or lines read since the detector was made
    };
    // The protocols of TScaleProtocol up to toledo: pos is left out, as a POS scale says
    // nothing until it is asked "W" every poll interval, which detection does not do.
    static constexpr int kProtocols = int(TScaleProtocol::Toledo) + 1;
    std::array<TCandidate, kProtocols> candidates_;
    int decided_ = -1;
    int32_t bestRun_ = 0;
    int64_t sinceProgress_ = 0;
    int64_t bad_ = 0;
};
