#include "weighing/quality_drift.h"

#include <algorithm>
#include <cmath>

namespace {

const QString kBF = QStringLiteral("BF");
const QString kTwist = QStringLiteral("捻");

bool AllDigits(const QString& s) {
    return !s.isEmpty() &&
           std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

// Not trimmed: the queries select a machine by its stored forms, and a form with blanks
// would be shown under one machine but left out of its chart.
QString MachineByMeaning(const QString& stored) {
    const QString& m = stored;
    if (AllDigits(m))
        return kBF + m;
    if (m.startsWith(kBF, Qt::CaseInsensitive) && AllDigits(m.mid(2)))
        return kBF + m.mid(2);
    return m;
}

QString DirectionByMeaning(const QString& stored) {
    const QString& d = stored;
    if (d.size() == 2 && d.endsWith(kTwist)) {
        const QChar c = d[0].toUpper();
        if (c == u'S' || c == u'Z' || c == u'无')
            return QString(c);
    }
    if (d.size() == 1 && (d[0].toUpper() == u'S' || d[0].toUpper() == u'Z'))
        return d.toUpper();
    return d;
}

QStringList StoredMachineForms(const QString& machine) {
    const QString m = MachineByMeaning(machine);
    if (m.startsWith(kBF) && AllDigits(m.mid(2)))
        return {m, m.mid(2)};
    return {machine};
}

QStringList StoredDirectionForms(const QString& direction) {
    const QString d = DirectionByMeaning(direction);
    if (d == u"S" || d == u"Z" || d == u"无")
        return {d, d + kTwist};
    return {direction};
}

QStringList MachinesByMeaning(const QStringList& stored) {
    QStringList out;
    for (const QString& m : stored)
        if (const QString k = MachineByMeaning(m); !out.contains(k))
            out.append(k);
    std::sort(out.begin(), out.end(), MachineLess);
    return out;
}

QStringList DirectionsByMeaning(const QStringList& stored) {
    QStringList out;
    for (const QString& d : stored)
        if (const QString k = DirectionByMeaning(d); !out.contains(k))
            out.append(k);
    std::sort(out.begin(), out.end());
    return out;
}

TReferenceSpan FirstDaysOf(const QDate& from, const QDate& to, int days) {
    return {from, std::min(to, from.addDays(std::max(days, 1) - 1))};
}

std::optional<TChangePoint> FindChangePoint(const std::vector<TChartPoint>& points, double centre,
                                            double sigma) {
    if (!(sigma > 0))
        return std::nullopt;
    double up = 0, down = 0;
    size_t upStart = 0, downStart = 0; // the point after the last zero of each sum
    for (size_t i = 0; i < points.size(); ++i) {
        const TChartPoint& p = points[i];
        if (p.Count <= 0)
            continue;
        const double z = (p.Mean.ToDouble() - centre) * std::sqrt(double(p.Count)) / sigma;
        up = std::max(0.0, up + z - kCusumK);
        down = std::max(0.0, down - z - kCusumK);
        if (up == 0)
            upStart = i + 1;
        if (down == 0)
            downStart = i + 1;
        if (up > kCusumH || down > kCusumH) {
            TChangePoint c;
            c.Up = up > kCusumH;
            c.Start = c.Up ? upStart : downStart;
            c.Signal = i;
            double sum = 0;
            int64_t n = 0;
            for (size_t k = c.Start; k < points.size(); ++k) {
                sum += points[k].Mean.ToDouble() * double(points[k].Count);
                n += points[k].Count;
            }
            c.Shift = sum / double(n) - centre;
            return c;
        }
    }
    return std::nullopt;
}

void MarkAgainstReference(TQualityChart& chart, const TMachineQuality& reference) {
    chart.Chart.Whole = reference;
    MarkControlChart(chart.Chart);
    chart.Change = FindChangePoint(chart.Chart.Points, reference.Stats.AvgNet.ToDouble(),
                                   reference.Stats.StdDevNet.ToDouble());
}

TQualityChart QueryQualityChart(QSqlDatabase& db, const TWeightAnalysisFilter& filter,
                                const QString& machine, TChartPeriod period,
                                const std::optional<TReferenceSpan>& reference) {
    TQualityChart q;
    q.Chart = QueryControlChart(db, filter, machine, period);
    q.Selection = q.Chart.Whole;
    TMachineQuality ref = q.Selection;
    if (reference) {
        TWeightAnalysisFilter f = filter;
        f.From = std::max(filter.From, reference->From);
        f.To = std::min(filter.To, reference->To);
        TMachineQuality spanRef;
        if (f.From <= f.To)
            spanRef = QueryControlChart(db, f, machine, TChartPeriod::Day).Whole;
        if (spanRef.Count > 0) {
            ref = spanRef;
            q.Reference = TReferenceSpan{f.From, f.To};
        } else {
            q.ReferenceEmpty = true;
        }
    }
    MarkAgainstReference(q, ref);
    return q;
}

QString PointLabel(const TChartPoint& p) {
    const QString day = p.Day.toString(QStringLiteral("MM-dd"));
    return p.Shift < 0 ? day : QStringLiteral("%1 %2班").arg(day).arg(p.Shift + 1);
}

QString ChangePointText(const TQualityChart& chart) {
    if (!chart.Change)
        return chart.Chart.Points.empty() ? QString() : QStringLiteral("未发现持续的偏移");
    const TChangePoint& c = chart.Change.value();
    return QStringLiteral("%1 起偏%2 %3 克")
        .arg(PointLabel(chart.Chart.Points[c.Start]),
             c.Up ? QStringLiteral("重") : QStringLiteral("轻"),
             QString::number(std::abs(c.Shift), 'f', 1));
}
