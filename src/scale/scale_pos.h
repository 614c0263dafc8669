// Point-of-sale scales that answer a weight request (comm.protocol "pos"): "W" is sent every
// comm.poll_ms and each reply is one reading, or none while the scale cannot weigh.
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>

#include <memory>

std::unique_ptr<TScaleDecoder> MakePosDecoder();

// The STX reply: "\x02  1.2345\r" in kilograms without a unit, or in pounds with "lb";
// "\x02?a\r" while moving and "\x02?b\r" over capacity, the status byte the scale sends
// when it has no weight to give.
QByteArray EncodePosSample(const TScaleSample& sample);
