// The ways a scale can talk to the program (the setting comm.protocol): the factory's
// 6-byte frames, the one-line-per-reading text of weighing indicators, and the standard
// command set of balances. Each decoder turns bytes into readings that carry the scale's
// own flags only; stability and new loads are the tracking's business.
#pragma once

#include "scale/scale_frame.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

enum class TScaleProtocol { Frame, Ascii, Sics };

inline const QString kDefaultScaleProtocol = QStringLiteral("frame");
// "frame", "ascii", "sics", in this order.
const QStringList& ScaleProtocolNames();
bool ParseScaleProtocol(const QString& name, TScaleProtocol& protocol);
QString ScaleProtocolName(TScaleProtocol protocol);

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

// A decimal weight text (digits with at most one decimal point, at least one digit) in a
// unit ("g", "kg" or "lb", any letter case) as grams, rounded to four decimals with ties
// to even; pounds are also marked srPound in `flags`. False when it is not such a text.
bool ParseWeightText(QByteArrayView number, bool negative, QByteArrayView unit, Currency& grams,
                     int32_t& flags);

// What a scale of `protocol` sends for a load of `grams` (tenths of a gram are kept), marked
// stable or not: one frame or one line. For simulators, monitors' self-tests and benches.
QByteArray EncodeScaleWeight(TScaleProtocol protocol, Currency grams, bool stable);
