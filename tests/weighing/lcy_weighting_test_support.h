// The weighing workstation under test: built on a container, its reading handler open to
// the tests, readings made by the real frame decoder and stability tracking.
#pragma once

#include "scale/scale_frame.h"
#include "weighing/fra_lcy_weighting.h"

#include "weighing_test_support.h"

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

    // Switching weighing on resets the frame's own tracking, which the readings of RawFrame
    // do not pass through: the tracking they do pass through is reset alongside.
    void ClickStatus() {
        QTest::mouseClick(W("lbNetWeight"), Qt::LeftButton);
        if (Weighing())
            ResetScaleTracking();
    }
    void Click(const char* button) { QTest::mouseClick(W(button), Qt::LeftButton); }
    void Type(const char* edit, const QString& text) { W<QLineEdit>(edit)->setText(text); }
    // Weighing information an operator would enter (tube weight typed).
    void Enter(const QString& machine, const QString& tube, const QString& weighter) {
        Type("leMachineNum", machine);
        Type("leTubeW", tube);
        Type("leWeighter", weighter);
    }

    // One frame through the decoder and the tracking into the handler: `tenths` of a gram,
    // or of a pound.
    void RawFrame(int64_t tenths, bool scaleStable, bool pounds = false) {
        HandleReading(DecodedReading(tenths, scaleStable, pounds));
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
};
