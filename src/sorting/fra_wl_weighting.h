// The partitioned weighing and sorting workstation: the operator picks a rule and a class,
// locks the weighing information (date, machine, tube weight, weigher) and starts sorting
// with a click on the display. Every newly settled bobbin is placed into a band of the
// class by its net weight, counted, journaled and queued for the application database.
#pragma once

#include "frames/fra_function_base.h"
#include "sorting/wl_sorting_display.h"
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_partitions.h"

#include <QPointer>

#include <array>
#include <memory>

namespace Ui {
class TfraWLWeighting;
}

class TfraWLWeighting : public TfraWeighingFunction {
    Q_OBJECT
public:
    TfraWLWeighting(QWidget* container, TNavButton* navButton);
    ~TfraWLWeighting() override;

    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);
    static TfraWLWeighting* Instance() { return instance_; }

    void RefreshData() override;
    bool ReadyForScreenshot() const override { return !Sorting_ || loadCounted_; }

    bool Sorting() const { return Sorting_; }
    Currency TubeWeight() const { return TubeWeight_; }
    Currency LastNet() const { return LastNet_; }
    const std::array<Currency, 3>& TubeWeights() const { return TubeWeights_; }
    bool TubeInfoLocked() const { return tubeLocked_; }
    TWLWeightPartitionRule* SelectedRule() const;
    bool TargetIsClassA() const;
    bool HasTargetClass() const;
    TWeightRecSet* Journal() const { return Journal_.get(); }
    const QString& JournalError() const { return journalError_; }
    TWLSortingDisplay* Display() const;

    // The operator's actions.
    void ToggleSorting(); // a click on the display
    void FetchTubeInfo(); // "获取纸管信息"
    void ResetCounts();   // "计数清零"
    void DownloadRules(); // "下载分组设置"

protected:
    void ShowPortState(TCommPort* port) override;
    void ShowScaleError(const QString& text) override;
    void ShowNoData() override;
    void ShowScaleNotice(const QString& text) override;
    void HandleReading(const TScaleReading& reading) override;
    void showEvent(QShowEvent* event) override;
    // The weight reads from the scale: its digits grow with the window.
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void RefreshSteps();
    void StyleTitle(); // the title's colours and its font, sized to the window
    QColor titleBackground_, titleLetters_;
    void ShowTarget();
    void ClearDetails();
    void SetSorting(bool on);
    void LockInfoClicked();
    bool CheckWeighingInfo();
    void ShowLockCaption();
    void LockTubeInfo();
    void ReleaseTubeInfo();
    void ChooseTubeWeight();
    void PriorDay();
    void NextDay();
    void RecordBobbin(Currency net);
    void BobbinRecorded(const TBobbinOutcome& bobbin) override;
    void BobbinNotRecorded(const TBobbinOutcome& bobbin) override;
    // The journal of the program folder; a file that does not read is told to the operator
    // and keeps sorting off until it is mended or set aside.
    bool LoadJournal(); // false with journalError_ set
    void OpenJournal();
    bool RecoverJournal();
    void SetCountCell(int index, int count);
    QString ClassText() const {
        return TargetIsClassA() ? QStringLiteral("A") : QStringLiteral("B");
    }
    void ShowTitle(const QString& text, const QColor& background, const QColor& letters);
    void ShowFailure(const QString& text);
    // The display's bands and target for the chosen rule and class.
    void UpdateDisplay();
    void UpdateReading();

    static inline QPointer<TfraWLWeighting> instance_;

    std::unique_ptr<Ui::TfraWLWeighting> ui;
    std::unique_ptr<TWeightRecSet> Journal_;
    QString journalError_; // why the journal did not open
    bool Sorting_ = false;
    bool HaveStableReading_ = true;
    bool loadCounted_ = false; // the bobbin now on the scale went into a band's count
    TRecordingStep recording_;
    Currency LastNet_;
    Currency TubeWeight_;
    std::array<Currency, 3> TubeWeights_{};
    Currency ScaleMin_ = Currency::Max();
    Currency ScaleMax_ = Currency::Min();
    bool tubeLocked_ = false;
    bool failureShown_ = false; // a port failure is on the title: the display waits
    int updating_ = 0;
};
