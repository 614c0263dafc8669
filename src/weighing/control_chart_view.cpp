#include "weighing/control_chart_view.h"

#include "frames/painted_texts.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

const QColor kLineColor(70, 110, 180);
const QColor kLimitColor(200, 60, 60);
const QColor kCentreColor(0, 128, 0);
const QColor kRunColor(240, 150, 0);

} // namespace

QString ChartPointLabel(const TChartPoint& p) {
    const QString day = p.Day.toString(QStringLiteral("MM-dd"));
    return p.Shift < 0 ? day : QStringLiteral("%1 %2班").arg(day).arg(p.Shift + 1);
}

TControlChartView::TControlChartView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(300, 150);
}

void TControlChartView::ShowChart(const TControlChart& chart) {
    chart_ = chart;
    hasChart_ = true;
    update();
}

void TControlChartView::Clear() {
    chart_ = TControlChart();
    hasChart_ = false;
    update();
}

QString TControlChartView::Title() const {
    if (!hasChart_)
        return QStringLiteral("控制图：请在表格中选择机台");
    const QString per =
        chart_.Period == TChartPeriod::Day ? QStringLiteral("每日") : QStringLiteral("每班");
    QString title = QStringLiteral("%1 %2平均净重").arg(chart_.Machine, per);
    if (chart_.Whole.Count > 0)
        title += QStringLiteral("　中心线 %1　σ %2　限 ±3σ/√n")
                     .arg(FormatCurrency(chart_.Whole.Stats.AvgNet, 1),
                          FormatCurrency(chart_.Whole.Stats.StdDevNet, 2));
    return title;
}

void TControlChartView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    BeginPaintedTexts(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::white);
    const QFontMetrics fm(font());
    const int line = fm.height();
    p.setPen(Qt::black);
    DrawNotedText(p, this, 6, 4 + fm.ascent(), Title());

    const int axisWidth = fm.horizontalAdvance(QStringLiteral("00000.0")) + 8;
    const QRect plot(axisWidth, 8 + line, width() - axisWidth - 10, height() - 16 - 3 * line);
    p.setPen(QColor(110, 110, 110)); // grey that still reads on white
    p.drawRect(plot);
    const auto& pts = chart_.Points;
    if (pts.empty()) {
        if (hasChart_)
            DrawNotedText(p, this, plot, Qt::AlignCenter, QStringLiteral("没有称重记录"));
        return;
    }
    // The value range: every mean and every limit, with a margin.
    double lo = chart_.Whole.Stats.AvgNet.ToDouble(), hi = lo;
    for (const TChartPoint& pt : pts) {
        lo = std::min({lo, pt.Mean.ToDouble(), pt.Lower});
        hi = std::max({hi, pt.Mean.ToDouble(), pt.Upper});
    }
    const double margin = std::max((hi - lo) * 0.08, 0.5);
    lo -= margin;
    hi += margin;
    auto yOf = [&](double v) {
        return plot.bottom() - (v - lo) / (hi - lo) * plot.height();
    };
    const double step = pts.size() > 1 ? double(plot.width() - 16) / double(pts.size() - 1) : 0;
    auto xOf = [&](size_t i) {
        return pts.size() > 1 ? plot.left() + 8 + step * double(i) : plot.center().x() + 0.0;
    };

    // Value axis: the ends and the centre line's value.
    p.setPen(Qt::black);
    const double centre = chart_.Whole.Stats.AvgNet.ToDouble();
    for (double v : {lo, centre, hi}) {
        const QString text = QString::number(v, 'f', 1);
        DrawNotedText(p, this, plot.left() - 4 - fm.horizontalAdvance(text),
                      int(yOf(v)) + fm.ascent() / 2, text);
    }
    // Centre line.
    p.setPen(QPen(kCentreColor, 1.5));
    p.drawLine(QPointF(plot.left(), yOf(centre)), QPointF(plot.right(), yOf(centre)));
    // Limits: a step for each point, since each has its own n.
    p.setPen(QPen(kLimitColor, 1, Qt::DashLine));
    for (size_t i = 0; i < pts.size(); ++i) {
        const double x0 = i == 0 ? plot.left() : (xOf(i - 1) + xOf(i)) / 2;
        const double x1 = i + 1 == pts.size() ? plot.right() : (xOf(i) + xOf(i + 1)) / 2;
        p.drawLine(QPointF(x0, yOf(pts[i].Upper)), QPointF(x1, yOf(pts[i].Upper)));
        p.drawLine(QPointF(x0, yOf(pts[i].Lower)), QPointF(x1, yOf(pts[i].Lower)));
    }
    // The means.
    QPainterPath path;
    for (size_t i = 0; i < pts.size(); ++i) {
        const QPointF at(xOf(i), yOf(pts[i].Mean.ToDouble()));
        if (i == 0)
            path.moveTo(at);
        else
            path.lineTo(at);
    }
    p.setPen(QPen(kLineColor, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    const double r = pts.size() > 120 ? 2.0 : 3.5;
    for (size_t i = 0; i < pts.size(); ++i) {
        const QPointF at(xOf(i), yOf(pts[i].Mean.ToDouble()));
        if (pts[i].InRun) {
            p.setPen(QPen(kRunColor, 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(at, r + 3, r + 3);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(pts[i].Beyond ? kLimitColor : kLineColor);
        p.drawEllipse(at, r, r);
    }
    // Time axis: the first, the last and a few between.
    p.setPen(Qt::black);
    const int labelWidth = fm.horizontalAdvance(ChartPointLabel(pts.front())) + 16;
    const size_t every =
        std::max<size_t>(1, size_t(std::ceil(double(pts.size()) * labelWidth / plot.width())));
    for (size_t i = 0; i < pts.size(); i += every) {
        const QString text = ChartPointLabel(pts[i]);
        DrawNotedText(p, this, int(xOf(i)) - fm.horizontalAdvance(text) / 2,
                      plot.bottom() + 2 + fm.ascent(), text);
    }
    // Legend.
    const int ly = height() - 4 - fm.descent();
    int lx = plot.left();
    auto legend = [&](const QColor& c, bool ring, const QString& text) {
        p.setPen(ring ? QPen(c, 2) : Qt::NoPen);
        p.setBrush(ring ? QBrush(Qt::NoBrush) : QBrush(c));
        p.drawEllipse(QPointF(lx + 6, ly - fm.ascent() / 2.0 + 1), 4, 4);
        p.setPen(Qt::black);
        DrawNotedText(p, this, lx + 14, ly, text);
        lx += 14 + fm.horizontalAdvance(text) + 16;
    };
    legend(kLineColor, false, QStringLiteral("平均净重"));
    legend(kLimitColor, false, QStringLiteral("超出控制限"));
    legend(kRunColor, true, QStringLiteral("连续8点在中心线同侧"));
    p.setPen(QPen(kCentreColor, 1.5));
    p.drawLine(lx, ly - fm.ascent() / 2, lx + 16, ly - fm.ascent() / 2);
    p.setPen(Qt::black);
    DrawNotedText(p, this, lx + 20, ly, QStringLiteral("中心线"));
    lx += 20 + fm.horizontalAdvance(QStringLiteral("中心线")) + 16;
    p.setPen(QPen(kLimitColor, 1, Qt::DashLine));
    p.drawLine(lx, ly - fm.ascent() / 2, lx + 16, ly - fm.ascent() / 2);
    p.setPen(Qt::black);
    DrawNotedText(p, this, lx + 20, ly, QStringLiteral("控制限"));
}
