// The print lines of balances and bench scales (comm.protocol "print"): a signed number,
// its unit and a stability mark, in the layouts their makers document.
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>

#include <memory>

std::unique_ptr<TScaleDecoder> MakePrintDecoder();

// "  1234.5 g  ?" with "?" while moving, in grams or pounds; out of range the special code
// "H" of the balances that send one.
QByteArray EncodePrintSample(const TScaleSample& sample);
