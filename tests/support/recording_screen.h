// A recording screen for tests: it notes what it is told of each bobbin.
#pragma once

#include "data/recording_step.h"

#include <QList>
#include <QString>
#include <QStringList>

struct TNotingScreen : TRecordingScreen {
    void BobbinRecorded(const TBobbinOutcome& b) override {
        ++heard;
        counts << b.Stored.Count;
    }
    void BobbinNotRecorded(const TBobbinOutcome&) override {
        ++heard;
        counts << -2;
    }
    void TellRecordingFailure(const QString& text) override { told << text; }
    int heard = 0;
    QList<int> counts; // each bobbin's count as heard; -2: not on record
    QStringList told;
};
