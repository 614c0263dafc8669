// The weighing workstation under test: built on a container, fed by frames written on a
// pseudo-terminal its scale source has open, so that every reading goes the way it goes at
// work (decoder and tracking on the reader thread, queued to the frame).
#pragma once

#include "scale/scale_frame.h"
#include "weighing/fra_lcy_weighting.h"

#include "weighing_test_support.h"

#include "scale_line_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QTest>

#include <memory>

class TTestWeighingFrame : public TfraLCYWeighting {
public:
    using TfraLCYWeighting::HandleReading;
    using TfraLCYWeighting::ShowNoData;
    using TfraLCYWeighting::ShowPortState;
    using TfraLCYWeighting::ShowScaleError;
    using TfraLCYWeighting::TfraLCYWeighting;

    template <class T = QWidget> T* W(const char* name) const {
        T* w = findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString Text(const char* name) const { return W<QLabel>(name)->text(); }
    QString Status() const { return Text("lbNetWeight"); }
    QColor StatusBackground() const {
        return W<QLabel>("lbNetWeight")->palette().color(QPalette::Window);
    }
    QColor StatusLetters() const {
        return W<QLabel>("lbNetWeight")->palette().color(QPalette::WindowText);
    }
    // The grid's text at (record row, column).
    QString Cell(int row, int column) const {
        auto* grid = W<QTableView>("sgWeights");
        return grid->model()->index(row, column).data().toString();
    }
    int GridRows() const { return W<QTableView>("sgWeights")->model()->rowCount(); }

    void ClickStatus() { QTest::mouseClick(W("lbNetWeight"), Qt::LeftButton); }
    void Click(const char* button) { QTest::mouseClick(W(button), Qt::LeftButton); }
    void Type(const char* edit, const QString& text) { W<QLineEdit>(edit)->setText(text); }
    // Weighing information an operator would enter (tube weight typed).
    void Enter(const QString& machine, const QString& tube, const QString& weighter) {
        Type("leMachineNum", machine);
        Type("leTubeW", tube);
        Type("leWeighter", weighter);
    }

    // One frame on the scale's line: `tenths` of a gram, or of a pound. Returns once the
    // frame's source has delivered its reading.
    void RawFrame(int64_t tenths, bool scaleStable, bool pounds = false) {
        WriteScaleFrame(this, Scale, tenths, scaleStable, pounds);
    }
    void Frame(const char* grams, bool scaleStable) {
        RawFrame(G(grams).Raw() / 1000, scaleStable);
    }
    // A load put on or changed: an overshooting unsteady frame, then it rests.
    void Settle(const char* grams) {
        const int64_t tenths = G(grams).Raw() / 1000;
        RawFrame(tenths + 30, false);
        RawFrame(tenths, true);
    }

    std::unique_ptr<TPty> Scale; // the scale's end of the line, opened at the first frame
};
