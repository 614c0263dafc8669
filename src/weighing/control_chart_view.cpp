#include "weighing/control_chart_view.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

const QColor kLineColor(70, 110, 180);
const QColor kLimitColor(200, 60, 60);
const QColor kCentreColor(0, 128, 0);
const QColor kRunColor(240, 150, 0);
const QColor kChangeColor(110, 40, 150);

QString Grams(double v) {
    return QString::number(v, 'f', 1);
}

} // namespace

QString ChartPointLabel(const TChartPoint& p) {
    return PointLabel(p);
}

TControlChartView::TControlChartView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(300, 150);
}

void TControlChartView::ShowChart(const TQualityChart& chart) {
    chart_ = chart;
    hasChart_ = true;
    update();
}

void TControlChartView::Clear() {
    chart_ = TQualityChart();
    hasChart_ = false;
    update();
}

QString TControlChartView::Title() const {
    if (!hasChart_)
        return QStringLiteral("控制图：请在表格中选择机台");
    const TControlChart& c = chart_.Chart;
    const QString per =
        c.Period == TChartPeriod::Day ? QStringLiteral("每日") : QStringLiteral("每班");
    QString title = QStringLiteral("%1 %2平均净重").arg(c.Machine, per);
    if (c.Whole.Count > 0) {
        const QString from =
            chart_.Reference ? QStringLiteral("参考期 %1至%2")
                                   .arg(chart_.Reference->From.toString(QStringLiteral("MM-dd")),
                                        chart_.Reference->To.toString(QStringLiteral("MM-dd")))
                             : QStringLiteral("整个日期范围");
        title += QStringLiteral("　中心线 %1　σ %2（%3）　限 ±3σ/√n")
                     .arg(FormatCurrency(c.Whole.Stats.AvgNet, 1),
                          FormatCurrency(c.Whole.Stats.StdDevNet, 2), from);
    }
    return title;
}

TControlChartView::TGeometry TControlChartView::Geometry() const {
    const QFontMetrics fm(font());
    const int line = fm.height();
    const int axisWidth = fm.horizontalAdvance(QStringLiteral("00000.0")) + 8;
    TGeometry g;
    g.plot = QRectF(axisWidth, 8 + line, width() - axisWidth - 10, height() - 16 - 3 * line);
    const auto& pts = chart_.Chart.Points;
    // The value range: every mean and every limit, and the new level, with a margin.
    double lo = chart_.Chart.Whole.Stats.AvgNet.ToDouble(), hi = lo;
    for (const TChartPoint& pt : pts) {
        lo = std::min({lo, pt.Mean.ToDouble(), pt.Lower});
        hi = std::max({hi, pt.Mean.ToDouble(), pt.Upper});
    }
    if (chart_.Change) {
        const double level = chart_.Chart.Whole.Stats.AvgNet.ToDouble() + chart_.Change->Shift;
        lo = std::min(lo, level);
        hi = std::max(hi, level);
    }
    const double margin = std::max((hi - lo) * 0.08, 0.5);
    g.lo = lo - margin;
    g.hi = hi + margin;
    g.step = pts.size() > 1 ? (g.plot.width() - 16) / double(pts.size() - 1) : 0;
    return g;
}

double TControlChartView::X(const TGeometry& g, size_t i) const {
    return chart_.Chart.Points.size() > 1 ? g.plot.left() + 8 + g.step * double(i)
                                          : g.plot.center().x();
}

QPointF TControlChartView::PointPosition(size_t i) const {
    const TGeometry g = Geometry();
    return {X(g, i), g.Y(chart_.Chart.Points.at(i).Mean.ToDouble())};
}

std::optional<size_t> TControlChartView::PointAt(const QPoint& pos) const {
    const auto& pts = chart_.Chart.Points;
    if (!hasChart_ || pts.empty())
        return std::nullopt;
    const TGeometry g = Geometry();
    // The nearest point by its time, when the pointer is near its mean or its column is
    // narrow: on a long chart the column is what the hand can hit.
    size_t best = 0;
    double bestDx = 1e18;
    for (size_t i = 0; i < pts.size(); ++i)
        if (const double dx = std::abs(X(g, i) - pos.x()); dx < bestDx)
            bestDx = dx, best = i;
    const double dy = std::abs(g.Y(pts[best].Mean.ToDouble()) - pos.y());
    if (bestDx > std::max(6.0, g.step / 2) || (dy > 8 && g.step > 12))
        return std::nullopt;
    return best;
}

QString TControlChartView::PointToolTip(size_t i) const {
    const TChartPoint& p = chart_.Chart.Points.at(i);
    QString text =
        QStringLiteral("%1：平均净重 %2 克，%3 筒\n控制限 %4～%5 克")
            .arg(p.Day.toString(Qt::ISODate) +
                     (p.Shift < 0 ? QString() : QStringLiteral(" %1班").arg(p.Shift + 1)),
                 FormatCurrency(p.Mean, 1))
            .arg(p.Count)
            .arg(Grams(p.Lower), Grams(p.Upper));
    if (p.Beyond)
        text += QStringLiteral("\n超出控制限");
    if (p.InRun)
        text += QStringLiteral("\n连续8点以上在中心线同侧");
    if (chart_.Change && chart_.Change->Start == i)
        text += QStringLiteral("\n变化从这里开始：") + ChangePointText(chart_);
    return text;
}

bool TControlChartView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        if (const auto i = PointAt(help->pos()))
            QToolTip::showText(help->globalPos(), PointToolTip(*i), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(e);
}

void TControlChartView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::white);
    const QFontMetrics fm(font());
    p.setPen(Qt::black);
    p.drawText(6, 4 + fm.ascent(), Title());

    const TGeometry g = Geometry();
    const QRectF& plot = g.plot;
    p.setPen(QColor(160, 160, 160));
    p.drawRect(plot);
    const auto& pts = chart_.Chart.Points;
    if (pts.empty()) {
        if (hasChart_)
            p.drawText(plot, Qt::AlignCenter, QStringLiteral("没有称重记录"));
        return;
    }
    auto xOf = [&](size_t i) {
        return X(g, i);
    };

    // Value axis: the ends and the centre line's value.
    p.setPen(Qt::black);
    const double centre = chart_.Chart.Whole.Stats.AvgNet.ToDouble();
    for (double v : {g.lo, centre, g.hi}) {
        const QString text = Grams(v);
        p.drawText(QPointF(plot.left() - 4 - fm.horizontalAdvance(text), g.Y(v) + fm.ascent() / 2),
                   text);
    }
    // Centre line.
    p.setPen(QPen(kCentreColor, 1.5));
    p.drawLine(QPointF(plot.left(), g.Y(centre)), QPointF(plot.right(), g.Y(centre)));
    // Limits: a step for each point, since each has its own n.
    p.setPen(QPen(kLimitColor, 1, Qt::DashLine));
    for (size_t i = 0; i < pts.size(); ++i) {
        const double x0 = i == 0 ? plot.left() : (xOf(i - 1) + xOf(i)) / 2;
        const double x1 = i + 1 == pts.size() ? plot.right() : (xOf(i) + xOf(i + 1)) / 2;
        p.drawLine(QPointF(x0, g.Y(pts[i].Upper)), QPointF(x1, g.Y(pts[i].Upper)));
        p.drawLine(QPointF(x0, g.Y(pts[i].Lower)), QPointF(x1, g.Y(pts[i].Lower)));
    }
    // The change: a line where it begins, the new level from there on, and what it is.
    if (chart_.Change) {
        const TChangePoint& c = *chart_.Change;
        const double x = c.Start == 0 ? plot.left() : (xOf(c.Start - 1) + xOf(c.Start)) / 2;
        p.setPen(QPen(kChangeColor, 1.5, Qt::DashDotLine));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const double level = g.Y(centre + c.Shift);
        p.setPen(QPen(kChangeColor, 2.5));
        p.drawLine(QPointF(x, level), QPointF(plot.right(), level));
        const QString text = ChangePointText(chart_);
        const double w = fm.horizontalAdvance(text) + 8;
        // Beside the line, on the side with room, above or below the new level.
        const double tx = x + w + 4 <= plot.right() ? x + 4 : std::max(plot.left(), x - w - 4);
        const double ty = c.Up ? std::max(plot.top() + fm.ascent() + 2, level - 4)
                               : std::min(plot.bottom() - 4, level + fm.ascent() + 4);
        const QRectF box(tx, ty - fm.ascent() - 1, w, fm.height() + 2);
        p.fillRect(box, QColor(255, 255, 255, 230));
        p.setPen(kChangeColor);
        p.drawText(box, Qt::AlignCenter, text);
    }
    // The means.
    QPainterPath path;
    for (size_t i = 0; i < pts.size(); ++i) {
        const QPointF at(xOf(i), g.Y(pts[i].Mean.ToDouble()));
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
        const QPointF at(xOf(i), g.Y(pts[i].Mean.ToDouble()));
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
        p.drawText(
            QPointF(xOf(i) - fm.horizontalAdvance(text) / 2.0, plot.bottom() + 2 + fm.ascent()),
            text);
    }
    // Legend.
    const int ly = height() - 4 - fm.descent();
    int lx = int(plot.left());
    auto legend = [&](const QColor& c, bool ring, const QString& text) {
        p.setPen(ring ? QPen(c, 2) : Qt::NoPen);
        p.setBrush(ring ? QBrush(Qt::NoBrush) : QBrush(c));
        p.drawEllipse(QPointF(lx + 6, ly - fm.ascent() / 2.0 + 1), 4, 4);
        p.setPen(Qt::black);
        p.drawText(lx + 14, ly, text);
        lx += 14 + fm.horizontalAdvance(text) + 16;
    };
    auto lineLegend = [&](const QPen& pen, const QString& text) {
        p.setPen(pen);
        p.drawLine(lx, ly - fm.ascent() / 2, lx + 16, ly - fm.ascent() / 2);
        p.setPen(Qt::black);
        p.drawText(lx + 20, ly, text);
        lx += 20 + fm.horizontalAdvance(text) + 16;
    };
    legend(kLineColor, false, QStringLiteral("平均净重"));
    legend(kLimitColor, false, QStringLiteral("超出控制限"));
    legend(kRunColor, true, QStringLiteral("连续8点同侧"));
    lineLegend(QPen(kCentreColor, 1.5), QStringLiteral("中心线"));
    lineLegend(QPen(kLimitColor, 1, Qt::DashLine), QStringLiteral("控制限"));
    if (chart_.Change)
        lineLegend(QPen(kChangeColor, 2.5), QStringLiteral("变化后水平"));
}
