// The warp-yarn weighing workstation: the operator picks a weight group, enters machine,
// production date, paper tube weight and weigher, and starts weighing; every bobbin that
// comes to rest on the scale becomes a record of the group when its net weight reaches
// the group's minimum, and the grid, the counter, the proposed sorting window and the
// distribution follow each record.
#pragma once

#include "config/currency.h"
#include "frames/fra_lcy_function.h"
#include "weighing/lcy_weight_group.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QDate>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QListWidgetItem;

namespace Ui {
class TfraLCYWeighting;
}

// The records of a group as grid rows, read straight from the group: the grid holds no
// copy, and a new bobbin inserts one row. Without records the grid shows one empty row.
class TLCYWeightsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void SetGroup(const TLCYWeightGroup* group); // the whole grid anew
    void RecordAppended();                       // the group's last record is new
    void RecordChanged(int index);
    void LastRecordRemoved();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    int Records() const { return group_ ? group_->Count() : 0; }

    const TLCYWeightGroup* group_ = nullptr;
    int rows_ = 1; // what the view was told
};

// Where the CSV export goes: the file the operator confirms in the save dialog (the group's
// CSV name proposed), or "" when they cancel. Tests install their own answer.
using TExportPathChooser = std::function<QString(QWidget* parent, const QString& proposed)>;
TExportPathChooser SetExportPathChooser(TExportPathChooser chooser); // returns the old one
// The chooser's answer, for the other screens that export files.
QString ChooseExportPath(QWidget* parent, const QString& proposed);

class TfraLCYWeighting : public TfraLCYFunction {
    Q_OBJECT
public:
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);

    TfraLCYWeighting(QWidget* container, TNavButton* navButton);
    ~TfraLCYWeighting() override;

    void RefreshData() override;

    TLCYWeightGroup* CurrentGroup() const { return CurrentGroup_; }
    bool Weighing() const { return Weighing_; }
    int32_t LastIndex() const { return LastIndex_; }
    QString CurMachineNum() const { return CurMachineNum_; }
    QDate CurProductDate() const { return CurProductDate_; }
    Currency CurTubeWeight() const { return CurTubeWeight_; }
    QString CurWeighter() const { return CurWeighter_; }

    void SetWeighing(bool on);

protected:
    void ShowWaitingForScale() override;
    void HandleReading(const TScaleReading& reading) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The weight and the status read from the scale: their digits grow with the window.
    void resizeEvent(QResizeEvent* event) override;
    void GroupSelected() override;

private:
    void lbNetWeightClick();
    void FitStatusFont();
    void lePreFilterOffsetChange();
    void sbtNewWeightGroupClick();
    void sbtDelWeightGroupClick();
    void sbtDelGroupWeightsClick();
    void sbtDelLastWeightClick();
    void sbtUploadDataClick();
    void sbtDownloadDataClick();
    void sbtExportGroupDataClick();

    void ShowGroup();
    void ShowRow(int row);
    void ShowCount(const QString& text);
    void UpdatePreFilter();
    bool CheckBeforeStart();
    // Hands the bobbin's record to the storage thread; BobbinRecorded shows and counts it.
    void AddWeighing(Currency net, const QString& netText);
    void BobbinRecorded(const TBobbinOutcome& bobbin) override;
    void BobbinNotRecorded(const TBobbinOutcome& bobbin) override;
    bool AppDBReady();
    void SetStatus(const QString& text, const QColor& background, const QColor& letters);

    std::unique_ptr<Ui::TfraLCYWeighting> ui;
    TLCYWeightsModel* weights_;
    bool Weighing_ = false;
    int32_t LastIndex_ = -1;
    TRecordingStep recording_;
    QString NetText_;              // the status of the latest reading
    bool StatusShowsLoad_ = false; // ... which showed the load on the scale
    QString CurMachineNum_;
    QDate CurProductDate_;
    Currency CurTubeWeight_;
    QString CurWeighter_;

    static inline QPointer<TfraLCYWeighting> instance_;
};
