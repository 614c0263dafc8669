// The scale of the partitioned weighing tests: frames on a pseudo-terminal.
#pragma once

#include "pty_support.h"

#include <QByteArray>

class QLabel;

// Frames of `grams` (tenths resolution) as the scale sends them, `repeat` times.
QByteArray ScaleFrames(double grams, int repeat = 1);
// The scale streams `grams` until the workstation's title `title` shows it settled, as a
// resting load does; false when it never does.
bool SettleScale(TPty& pty, QLabel* title, double grams);
// The program's port settings at their defaults on `pty`'s slave side, and the tracking
// afresh: the workstation opens the scale there.
void UseScaleOn(const TPty& pty);
