// The control chart of one covering machine: the mean net per day (or shift) against the
// centre line of the reference period, with limits at ± 3σ/√n for each point's own n; points
// beyond a limit in red, runs of 8 or more on one side of the centre line ringed in orange,
// and where the cumulative sum found a lasting shift, a line from its first point with the
// new level. A point's figures on hover.
#pragma once

#include "weighing/quality_drift.h"

#include <QWidget>

#include <optional>

class TControlChartView : public QWidget {
    Q_OBJECT
public:
    explicit TControlChartView(QWidget* parent = nullptr);

    void ShowChart(const TQualityChart& chart); // an empty chart shows "没有称重记录"
    void Clear();
    const TControlChart& Chart() const { return chart_.Chart; }
    const TQualityChart& Quality() const { return chart_; }
    bool HasChart() const { return hasChart_; }
    // The title line as painted ("BF108 每日平均净重 …").
    QString Title() const;

    // Where point i is drawn, the point under `pos` (within a few pixels), and what its
    // tooltip says.
    QPointF PointPosition(size_t i) const;
    std::optional<size_t> PointAt(const QPoint& pos) const;
    QString PointToolTip(size_t i) const;

    QSize sizeHint() const override { return {520, 220}; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct TGeometry {
        QRectF plot;
        double lo = 0, hi = 1, step = 0;
        double Y(double v) const { return plot.bottom() - (v - lo) / (hi - lo) * plot.height(); }
    };
    TGeometry Geometry() const;
    double X(const TGeometry& g, size_t i) const;

    TQualityChart chart_;
    bool hasChart_ = false;
};

// A point's label on the axis: "03-14" per day, "03-14 2班" per shift.
QString ChartPointLabel(const TChartPoint& p);
