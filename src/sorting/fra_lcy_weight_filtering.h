// The warp-yarn sorting workstation: the operator picks a weight group weighed earlier,
// sets the group's window and the paper tube weight and starts sorting; every stable
// reading of the scale is judged too light, passed or too heavy in large letters, and each
// newly placed bobbin that passes is counted in the group's picked count.
#pragma once

#include "config/currency.h"
#include "frames/fra_function_base.h"
#include "weighing/lcy_weight_group.h"

#include <QPointer>

#include <memory>

class QLineEdit;

namespace Ui {
class TfraLCYWeightFiltering;
}

class TfraLCYWeightFiltering : public TfraWeighingFunction {
    Q_OBJECT
public:
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);

    TfraLCYWeightFiltering(QWidget* container, TNavButton* navButton);
    ~TfraLCYWeightFiltering() override;

    void RefreshData() override;

    TLCYWeightGroup* SelectedGroup() const { return SelectedGroup_; }
    Currency TubeWeight() const { return TubeWeight_; }
    bool Sorting() const { return Sorting_; }

    void RefreshGroups();
    // Starting runs the check before sorting; a failed check leaves sorting stopped.
    void SetSorting(bool on);
    void SetTubeLocked(bool locked);
    // The verdict's pixel size for the label's present size.
    int VerdictPixelSize() const;

protected:
    void ShowPortState(TCommPort* port) override;
    void ShowScaleError(const QString& text) override;
    void ShowNoData() override;
    void HandleReading(const TScaleReading& reading) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lbxWeightGroupsSelectionChange();
    void sbtDownloadGroupDefClick();
    void getDataFromDBClick();
    void leFilterMinEditingDone();
    void leFilterMaxEditingDone();
    void sbtZeroCountClick();

    void SelectGroup();
    void ShowGroup();
    void ShowPicked();
    bool CheckBeforeStart();
    void FitVerdictFont();
    void SetVerdict(const QString& text, const QColor& background, const QColor& letters);
    void SetTitle(const QString& text, const QColor& letters, const QColor& background = {});

    std::unique_ptr<Ui::TfraLCYWeightFiltering> ui;
    TLCYWeightGroup* SelectedGroup_ = nullptr; // owned by the weight group list
    bool notCounted_ = false;                  // the passed bobbin on the scale is not in the count
    Currency TubeWeight_;
    bool Sorting_ = false;
    bool editingWindow_ = false; // an error box of a window edit is up

    static inline QPointer<TfraLCYWeightFiltering> instance_;
};
