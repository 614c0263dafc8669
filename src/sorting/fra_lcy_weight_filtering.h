// The warp-yarn sorting workstation: the operator picks a weight group weighed earlier,
// sets the group's window and the paper tube weight and starts sorting; every stable
// reading of the scale is judged too light, passed or too heavy in large letters, and each
// newly placed bobbin that passes is counted in the group's picked count.
#pragma once

#include "config/currency.h"
#include "frames/fra_lcy_function.h"
#include "weighing/lcy_weight_group.h"

#include <QPointer>

#include <memory>

class QLineEdit;

namespace Ui {
class TfraLCYWeightFiltering;
}

class TfraLCYWeightFiltering : public TfraLCYFunction {
    Q_OBJECT
public:
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);

    TfraLCYWeightFiltering(QWidget* container, TNavButton* navButton);
    ~TfraLCYWeightFiltering() override;

    void RefreshData() override;

    TLCYWeightGroup* SelectedGroup() const { return CurrentGroup_; }
    Currency TubeWeight() const { return TubeWeight_; }
    bool Sorting() const { return Sorting_; }

    // Starting runs the check before sorting; a failed check leaves sorting stopped.
    void SetSorting(bool on);
    // The verdict's pixel size for the label's present size.
    int VerdictPixelSize() const;

protected:
    void HandleReading(const TScaleReading& reading) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The weight and the status read from the scale: their digits grow with the window.
    void resizeEvent(QResizeEvent* event) override;
    void GroupSelected() override;

private:
    // A bound of the window edited: a changed one is stored, a wrong one told.
    void WindowBoundEdited(QLineEdit* edit);
    void sbtZeroCountClick();

    void ShowGroup();
    void ShowPicked();
    bool CheckBeforeStart();
    void FitVerdictFont();
    void SetVerdict(const QString& text, const QColor& background, const QColor& letters);

    void BobbinRecorded(const TBobbinOutcome& bobbin) override;
    void BobbinNotRecorded(const TBobbinOutcome& bobbin) override;

    std::unique_ptr<Ui::TfraLCYWeightFiltering> ui;
    TRecordingStep recording_;
    QString passedText_; // the net of the passed bobbin whose verdict follows its count
    Currency TubeWeight_;
    bool Sorting_ = false;
    bool editingWindow_ = false; // an error box of a window edit is up

    static inline QPointer<TfraLCYWeightFiltering> instance_;
};
