// What the quality engineer asks of a machine's chart: limits judged against a quiet
// reference period rather than against the whole range (a drift inside the range widens
// and shifts whole-range limits until nearly every point is flagged), and where a lasting
// shift of the mean began and by how much. Also the one reading of the stored machine
// numbers and twist directions the analysis groups by.
#pragma once

#include "weighing/lcy_weight_analysis.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

// The partition journal stores the machine without "BF" and the direction as its button's
// caption ("Z捻"); the warp-yarn workstations store "BF202" and "Z". The analysis shows one
// machine and one direction for both, and leaves the rows as they are.
QString MachineByMeaning(const QString& stored);   // "202", "bf202" → "BF202"
QString DirectionByMeaning(const QString& stored); // "Z捻" → "Z", "无捻" → "无"
// Every stored form of a machine or a direction as shown, for the queries' conditions.
QStringList StoredMachineForms(const QString& machine);
QStringList StoredDirectionForms(const QString& direction);
// By meaning, without duplicates, in the order the screen lists them.
QStringList MachinesByMeaning(const QStringList& stored);
QStringList DirectionsByMeaning(const QStringList& stored);

// The days whose bobbins set the centre line and σ.
struct TReferenceSpan {
    QDate From, To; // both included
};
// The first `days` days of a range, no further than its end.
TReferenceSpan FirstDaysOf(const QDate& from, const QDate& to, int days);

// Two-sided tabular cumulative sum of the standardised point means
// z = (mean − centre)·√n / σ, reference value k and decision interval h in units of σ/√n.
inline constexpr double kCusumK = 0.5;
inline constexpr double kCusumH = 5.0;

struct TChangePoint {
    size_t Start = 0;  // the first point of the new level: after the last point where the
                       // signalling side's sum was zero
    size_t Signal = 0; // the point where that sum passed h
    bool Up = false;
    double Shift = 0; // grams: the n-weighted mean of the points from Start on − centre
};
std::optional<TChangePoint> FindChangePoint(const std::vector<TChartPoint>& points, double centre,
                                            double sigma);

struct TQualityChart {
    // Whole is the reference the limits are computed from (the whole range when no span is
    // given or the span holds no bobbin).
    TControlChart Chart;
    TMachineQuality Selection; // the machine over the whole range
    std::optional<TReferenceSpan> Reference;
    bool ReferenceEmpty = false; // a span was asked for and held no bobbin
    std::optional<TChangePoint> Change;
};

// Limits, flags and the change point against `reference`.
void MarkAgainstReference(TQualityChart& chart, const TMachineQuality& reference);

// The chart of one machine, its limits from the reference span.
TQualityChart QueryQualityChart(QSqlDatabase& db, const TWeightAnalysisFilter& filter,
                                const QString& machine, TChartPeriod period,
                                const std::optional<TReferenceSpan>& reference);

// A point on the time axis: "03-14" per day, "03-14 2班" per shift.
QString PointLabel(const TChartPoint& p);
// "04-15 起偏重 4.2 克" for the screen, the picture and the export.
QString ChangePointText(const TQualityChart& chart);
