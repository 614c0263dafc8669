// The control chart of one covering machine: the mean net per day (or shift) against the
// machine's centre line, with limits at ± 3σ/√n for each point's own n; points beyond a
// limit in red, runs of 8 or more on one side of the centre line ringed in orange.
#pragma once

#include "weighing/lcy_weight_analysis.h"

#include <QWidget>

class TControlChartView : public QWidget {
    Q_OBJECT
public:
    explicit TControlChartView(QWidget* parent = nullptr);

    void ShowChart(const TControlChart& chart); // an empty chart shows "没有称重记录"
    void Clear();
    const TControlChart& Chart() const { return chart_; }
    bool HasChart() const { return hasChart_; }
    // The title line as painted ("BF108 每日平均净重 …").
    QString Title() const;

    QSize sizeHint() const override { return {520, 220}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TControlChart chart_;
    bool hasChart_ = false;
};

// A point's label on the axis: "03-14" per day, "03-14 2班" per shift.
QString ChartPointLabel(const TChartPoint& p);
