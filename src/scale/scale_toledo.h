// The continuous output with status bytes of industrial weighing terminals
// (comm.protocol "toledo").
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>

#include <memory>

std::unique_ptr<TScaleDecoder> MakeToledoDecoder();

// The long form with its checksum, in grams or pounds, tare 0. Empty for more than five
// decimals.
QByteArray EncodeToledoSample(const TScaleSample& sample);
