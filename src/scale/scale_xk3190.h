// The XK3190 weighing indicator family and the domestic indicators that follow its output
// (comm.protocol "xk3190").
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>

#include <memory>

std::unique_ptr<TScaleDecoder> MakeXk3190Decoder();

// The continuous framed output in kilograms; out of range the overload line of the family.
// Empty for pounds and for more than four decimals of a kilogram.
QByteArray EncodeXk3190Sample(const TScaleSample& sample);
