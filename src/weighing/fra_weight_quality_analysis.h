// 称重质量分析: the bobbins every workstation weighed, read from the shared table, by covering
// machine, lot and day: a table per machine (worst Cpk first), the distribution of the nets
// of the selected machine against the window, and its control chart. The queries run on a
// worker with a connection of its own; the screen stays usable and can cancel them.
#pragma once

#include "frames/fra_function_base.h"
#include "weighing/lcy_weight_analysis.h"
#include "weighing/quality_drift.h"

#include <QPointer>

#include <memory>
#include <optional>

namespace Ui {
class TfraWeightQualityAnalysis;
}

inline const QString kAnalysisAllText = QStringLiteral("（全部）");
inline const QString kAnalysisNoWindowText = QStringLiteral("请输入净重窗口：最小值小于最大值");
inline const QString kAnalysisRunningText = QStringLiteral("正在查询……");
inline constexpr int kAnalysisRangeDays = 60;

class TfraWeightQualityAnalysis : public TfraGuardedFunction {
    Q_OBJECT
public:
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);
    TfraWeightQualityAnalysis(QWidget* container, TNavButton* navButton);
    ~TfraWeightQualityAnalysis() override;

    void RefreshData() override;
    bool ReadyForScreenshot() const override;

    // The filter as the controls give it; nothing when the window is not a valid range (the
    // status line says so).
    std::optional<TWeightAnalysisFilter> Filter();
    // Starts the table query (and after it the chart of the selected machine). False while
    // another query runs or the filter is not valid.
    bool Query();
    void Cancel();
    bool Busy() const;
    const TWeightAnalysisTable& Table() const { return table_; }
    QString SelectedMachine() const;
    // The span the chart's limits come from; nothing: the whole range.
    std::optional<TReferenceSpan> ReferenceSpan() const;
    // The group the window was taken from on its own (one lot selected), "" when typed.
    QString AutoWindowGroup() const { return autoWindow_; }

    // The table and the chart's points as CSV in the export encoding (GBK unless configured
    // otherwise); the charts as one PNG under a caption of what they show. Throw EAppError
    // with the operator's message.
    QByteArray TableCsv() const;
    void ExportCsv(const QString& path) const;
    void ExportPng(const QString& path) const;
    QString PngCaption() const;

    // Replaces the runner's database (tests, the screenshot tour); nullptr: GlobalConfig's.
    void UseDatabase(const std::optional<TDBParams>& params);

signals:
    void QueryFinished(const QString& error, bool cancelled);

protected:
    int GuardPrivilege() const override;

private:
    enum class TStep { None, Choices, Table, Chart };
    TWeightAnalysisRunner& Runner();
    void StartChoices();
    void StartChart();
    void RunnerFinished(const QString& error, bool cancelled);
    void ShowTable();
    void ShowChoices();
    void SelectionChanged();
    void SetBusy(bool busy);
    void ShowStatus(const QString& text, bool error, const QString& notice = QString());
    // The one lot of the selection (chosen, or the only one the dates hold), if any.
    std::optional<QString> SingleLot() const;
    // The window of the newest local group of that lot (and direction); false when none.
    bool TakeLotGroupWindow();
    void ReferenceChanged();
    void ShowChange();
    void GroupWindowChosen(int index);
    void FillGroupWindows();
    void sbtExportCsvClick();
    void sbtExportPngClick();

    std::unique_ptr<Ui::TfraWeightQualityAnalysis> ui;
    std::unique_ptr<TWeightAnalysisRunner> runner_;
    std::optional<TDBParams> params_;
    TStep step_ = TStep::None;
    bool chartWanted_ = false; // a chart to run once the current query is done
    bool queryWanted_ = false; // a table to run once the choices are loaded
    std::optional<std::pair<QDate, QDate>> choicesFor_; // the dates of the choices shown
    TWeightAnalysisFilter filter_;                      // of the table shown
    TWeightAnalysisTable table_;
    std::shared_ptr<TWeightAnalysisTable> tableOut_;
    std::shared_ptr<TQualityChart> chartOut_;
    QString autoWindow_;
    QStringList lots_; // of the choices shown
    std::shared_ptr<TWeightAnalysisChoices> choicesOut_;
    bool screenshotReady_ = false;
    QString summary_; // the status line of the table shown
};
