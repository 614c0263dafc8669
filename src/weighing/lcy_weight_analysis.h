// The quality analysis of the shared weighing records (lcy_weight_rec): per covering machine
// the figures of the weighing screen against a window, the distribution of the nets, and a
// control chart of one machine per day or per shift. The server aggregates (grouped by
// machine and net, or by day); only the groups travel. Every value is bound.
#pragma once

#include "config/app_cfg.h"
#include "config/currency.h"
#include "platform/app_error.h"
#include "weighing/lcy_weight_group_model.h"

#include <QDate>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

// A net is gross_w − tube_w; a row without a tube weight counts with tube 0 (its gross is
// its net) and a row without a gross weight is no weighing. Partition-journal rows keep the
// net in gross_w and the tube in tube_w, so their net here reads low by the tube: the table
// has nothing that tells them apart from warp-yarn rows.
struct TWeightAnalysisFilter {
    QDate From, To; // product dates, both included
    std::optional<QString> CyNo;
    // A direction and the machines stand for every stored form of theirs ("Z" also for
    // "Z捻", "BF202" also for "202"); the table lists a machine once, "BF" first.
    std::optional<QString> CyDir;
    QStringList Machines; // none: every machine
    std::optional<QString> Weighter;
    Currency WindowMin, WindowMax; // [min, max)
};

struct TMachineQuality {
    QString Machine; // empty for rows without a machine and for the whole selection
    int64_t Count = 0;
    TWeightStatistics Stats;
    int64_t Outside = 0;               // net < min or net ≥ max
    std::optional<double> Cpk;         // ProcessCapability against the window
    std::vector<TGroupedWeight> Cells; // distinct nets ascending, with their counts

    double OutsideShare() const { return Count > 0 ? double(Outside) / double(Count) : 0.0; }
};

struct TWeightAnalysisTable {
    std::vector<TMachineQuality> Machines; // by MachineLess
    TMachineQuality All;
};

enum class TChartPeriod { Day, Shift };

struct TChartPoint {
    QDate Day;
    int Shift = -1; // 0: 0–8 h, 1: 8–16 h, 2: 16–24 h of the weighing time; -1 per day
    int64_t Count = 0;
    Currency Mean;               // rounded as the weighing screen rounds a mean
    double Lower = 0, Upper = 0; // centre ∓ 3σ/√n
    bool Beyond = false;         // mean outside the limits
    bool InRun = false;          // one of 8 or more consecutive points on one side
};

struct TControlChart {
    QString Machine;
    TChartPeriod Period = TChartPeriod::Day;
    TMachineQuality Whole; // the machine over the selection: centre line and σ
    std::vector<TChartPoint> Points;
};

class EWeightAnalysis : public EAppError {
public:
    EWeightAnalysis(const QString& message, bool cancelled = false, bool connectionLost = false)
        : EAppError(message), cancelled_(cancelled), lost_(connectionLost) {}
    bool Cancelled() const { return cancelled_; }
    bool ConnectionLost() const { return lost_; }

private:
    bool cancelled_, lost_;
};

// Machine numbers in the order an operator counts them: "BF9" before "BF10".
bool MachineLess(const QString& a, const QString& b);

// The figures of one set of cells against the window.
TMachineQuality MachineQualityOf(const QString& machine, std::vector<TGroupedWeight> cells,
                                 Currency windowMin, Currency windowMax);
// Limits, points beyond them and runs of 8 on one side of the centre line.
void MarkControlChart(TControlChart& chart);

// The queries, on an open connection of the calling thread. Database failures throw
// EDatabaseError (cancelled: code 1317; connection lost: IsConnectionLost).
TWeightAnalysisTable QueryMachineTable(QSqlDatabase& db, const TWeightAnalysisFilter& filter);
TControlChart QueryControlChart(QSqlDatabase& db, const TWeightAnalysisFilter& filter,
                                const QString& machine, TChartPeriod period);
// Lots, directions and weighers present in the product date range, for the filters.
struct TWeightAnalysisChoices {
    QStringList Lots, Directions, Machines, Weighers;
};
TWeightAnalysisChoices QueryChoices(QSqlDatabase& db, const QDate& from, const QDate& to);

// Runs analysis jobs one at a time on a thread of its own with a connection of its own
// (opened on the first job, opened again after it was lost). Cancel() stops the statement
// running on the server with KILL QUERY from a second, short-lived connection, so the worker
// never waits on a long aggregation.
class TWeightAnalysisRunner : public QObject {
    Q_OBJECT
public:
    using Job = std::function<void(QSqlDatabase& db)>;

    explicit TWeightAnalysisRunner(const TDBParams& params, QObject* parent = nullptr);
    ~TWeightAnalysisRunner() override; // cancels a running job and waits for the thread

    // False while another job runs. Finished() follows, in this object's thread.
    bool Start(Job job);
    bool Busy() const { return busy_; }
    void Cancel();
    // The server's id of the worker's connection, 0 while it has none (for tests).
    qint64 ConnectionId() const { return connectionId_; }

signals:
    // Empty error: done. Otherwise the operator's words (cancelled or not).
    void Finished(const QString& error, bool cancelled);

private:
    void RunJob(const Job& job);
    void Killer(qint64 id);

    TDBParams params_;
    QString connectionName_;
    QThread* thread_;
    QObject* worker_; // lives in thread_
    bool busy_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<qint64> connectionId_{0};
    std::mutex killersLock_;
    std::vector<std::unique_ptr<QThread>> killers_;
};
