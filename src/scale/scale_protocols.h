// The ways a scale can talk to the program (the setting comm.protocol): the factory's
// 6-byte frames, the one-line-per-reading text of weighing indicators, the standard command
// set of balances, the print lines of balances and bench scales, the framed output of the
// XK3190 indicator family and the continuous output with status bytes of industrial
// terminals. Each decoder turns bytes into readings that carry the scale's own flags only;
// stability and new loads are the tracking's business.
#pragma once

#include "scale/scale_frame.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

enum class TScaleProtocol { Frame, Ascii, Sics, Print, Xk3190, Toledo, Pos };

inline const QString kDefaultScaleProtocol = QStringLiteral("frame");
// "frame", "ascii", "sics", "print", "xk3190", "toledo", "pos", in this order.
const QStringList& ScaleProtocolNames();
bool ParseScaleProtocol(const QString& name, TScaleProtocol& protocol);
QString ScaleProtocolName(TScaleProtocol protocol);
// A protocol (a value of comm.protocol, "auto" included) as the operator knows it from the
// scale's manual; a model number stays.
QString ScaleProtocolTitle(const QString& name);

class TScaleDecoder {
public:
    virtual ~TScaleDecoder() = default;

    // Takes bytes into the decoder's buffer, as many as fit; returns how many. After Next
    // has answered false there is always room for at least one byte.
    virtual int32_t Feed(const uint8_t* data, int32_t count) = 0;
    // The next reading among the bytes fed so far; false when none is complete.
    virtual bool Next(TScaleReading& reading) = 0;
    // Bytes fed and not yet used.
    virtual int32_t Pending() const = 0;
    // Forgets the bytes fed (a new open of the port).
    virtual void Clear() = 0;
    // What the program sends when the port has opened (empty: nothing).
    virtual QByteArray OpenCommand() const { return {}; }
    // What the program asks every comm.poll_ms when comm.poll is empty (empty: nothing, the
    // scale talks on its own or is asked once).
    virtual QByteArray PollCommand() const { return {}; }
    // Whether `reading`, one of this decoder's, holds a weight the scale measured. A frame
    // always does, over range or not; an overload line holds a stand-in at most.
    virtual bool HasWeight(const TScaleReading&) const { return true; }

    // Frames or lines that could not be read, and skipped bytes in front of a frame.
    int64_t BadCount() const { return bad_; }

protected:
    int64_t bad_ = 0;
};

std::unique_ptr<TScaleDecoder> MakeScaleDecoder(TScaleProtocol protocol);

// The decoder's next reading, through `tracking`. A reading without a weight is passed on
// with the scale's flags only and leaves the tracking as it was: its stand-in weight would
// arm a new load, and the bobbin still on the scale would settle as a second one.
bool NextTrackedReading(TScaleDecoder& decoder, TScaleTracking& tracking, TScaleReading& reading);

// How a weight text reads: a weight, a reading in a unit that is not one of weight (pieces,
// percent: no reading), or text that is not a weight at all.
enum class TWeightText { Weight, OtherUnit, Bad };

// A decimal weight text (digits with at most one decimal point, one to ten digits) in a
// unit (g, kg, mg, t, lb, oz, ct or gn, any letter case) as grams, rounded to four decimals
// with ties to even; pounds are also marked srPound in `flags`.
TWeightText ParseWeightText(QByteArrayView number, bool negative, QByteArrayView unit,
                            Currency& grams, int32_t& flags);

// What a scale of `protocol` sends for a load of `grams` (tenths of a gram are kept), marked
// stable or not: one frame or one line. For simulators, monitors' self-tests and benches.
QByteArray EncodeScaleWeight(TScaleProtocol protocol, Currency grams, bool stable);

// One reading as the scale shows it, for the protocols that came after the first three:
// Count × 10^-Decimals grams (pounds with Pounds), the sign apart.
struct TScaleSample {
    int64_t Count = 0;
    int Decimals = 1;
    bool Negative = false;
    bool Stable = true;
    bool OverRange = false;
    bool NotWeighing = false; // sent only where the protocol has a form for it (toledo)
    bool Pounds = false;
};
// What a scale of `protocol` (print, xk3190, toledo or pos) sends for `sample`; empty when
// the protocol has no form for it (xk3190 knows no pounds and at most four decimals of a
// kilogram; toledo six digits with at most five decimals). A pos scale's reply to "W".
QByteArray EncodeScaleSample(TScaleProtocol protocol, const TScaleSample& sample);
