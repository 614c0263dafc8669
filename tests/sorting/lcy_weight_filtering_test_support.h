// The sorting workstation under test, fed by frames written on a pseudo-terminal its scale
// source has open.
#pragma once

#include "sorting/fra_lcy_weight_filtering.h"

#include "scale_line_support.h"
#include "weighing_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

class TTestFilteringFrame : public TfraLCYWeightFiltering {
public:
    using TfraLCYWeightFiltering::HandleReading;
    using TfraLCYWeightFiltering::TfraLCYWeightFiltering;

    template <class T = QWidget> T* W(const char* name) const {
        T* w = findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString Text(const char* name) const { return W<QLabel>(name)->text(); }
    QString Edit(const char* name) const { return W<QLineEdit>(name)->text(); }
    QString Verdict() const { return Text("lbNetWeight"); }
    QColor Colour(const char* label, QPalette::ColorRole role) const {
        return W<QLabel>(label)->palette().color(role);
    }

    void ClickVerdict() { QTest::mouseClick(W("lbNetWeight"), Qt::LeftButton); }
    void Click(const char* button) { QTest::mouseClick(W(button), Qt::LeftButton); }
    void Type(const char* edit, const QString& text) { W<QLineEdit>(edit)->setText(text); }
    // Typed into the field and left with Return, as an operator finishes an edit.
    void EditDone(const char* edit, const QString& text) {
        auto* e = W<QLineEdit>(edit);
        e->setFocus();
        e->setText(text);
        QTest::keyClick(e, Qt::Key_Return);
    }

    void Frame(const char* grams, bool scaleStable) {
        WriteScaleFrame(this, Scale, G(grams).Raw() / 1000, scaleStable);
    }
    // A load put on or changed: an overshooting unsteady frame, then it rests.
    void Settle(const char* grams) {
        const int64_t tenths = G(grams).Raw() / 1000;
        WriteScaleFrame(this, Scale, tenths + 30, false);
        WriteScaleFrame(this, Scale, tenths, true);
    }

    std::unique_ptr<TPty> Scale; // the scale's end of the line, opened at the first frame
};
