#include "weighing/lcy_weight_analysis.h"

#include "data/trans_query.h"
#include "weighing/quality_drift.h"

#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace {

// The net of a row: a missing tube weight is no tube.
const QString kNet = QStringLiteral("gross_w - coalesce(tube_w, 0)");

const QString kCancelledText = QStringLiteral("查询已取消");
const QString kConnectFailedText = QStringLiteral("连接应用数据库失败");
const QString kLostText = QStringLiteral("与应用数据库的连接已断开，下次查询时重新连接");
const QString kQueryFailedText = QStringLiteral("查询称重记录失败");

constexpr int kQueryInterrupted = 1317; // KILL QUERY
constexpr int kConnectionKilled = 1927; // KILL CONNECTION, as the statement sees it

// A statement and the values of its placeholders. The text is put together from the fixed
// pieces below only; every value from a filter is bound.
struct TBound {
    QString Text;
    std::vector<std::pair<QString, QVariant>> Values;

    void Add(const QString& name, const QVariant& value) { Values.emplace_back(name, value); }
};

// The conditions of a filter; `machineOverride` (one machine, the chart's) replaces the
// filter's machines when given.
QString Conditions(const TWeightAnalysisFilter& f, TBound& b,
                   const std::optional<QString>& machineOverride = std::nullopt) {
    QString where =
        QStringLiteral("product_date between :date_from and :date_to and gross_w is not null");
    b.Add(QStringLiteral(":date_from"), f.From);
    b.Add(QStringLiteral(":date_to"), f.To);
    if (f.CyNo) {
        where += QStringLiteral(" and cy_no = :cy_no");
        b.Add(QStringLiteral(":cy_no"), *f.CyNo);
    }
    // A machine or a direction stands for each of its stored forms.
    auto in = [&](const QString& column, const QString& prefix, const QStringList& values) {
        QStringList names;
        for (qsizetype i = 0; i < values.size(); ++i) {
            names.append(QStringLiteral(":%1%2").arg(prefix).arg(i));
            b.Add(names.last(), values[i]);
        }
        where += QStringLiteral(" and %1 in (%2)").arg(column, names.join(QStringLiteral(", ")));
    };
    if (f.CyDir)
        in(QStringLiteral("cy_dir"), QStringLiteral("d"), StoredDirectionForms(*f.CyDir));
    QStringList machines;
    if (machineOverride && machineOverride->isEmpty())
        where += QStringLiteral(" and machine_num is null");
    else if (machineOverride)
        machines = StoredMachineForms(*machineOverride);
    else
        for (const QString& m : f.Machines)
            machines += StoredMachineForms(m);
    if (!machines.isEmpty())
        in(QStringLiteral("machine_num"), QStringLiteral("m"), machines);
    if (f.Weighter) {
        where += QStringLiteral(" and weighter = :weighter");
        b.Add(QStringLiteral(":weighter"), *f.Weighter);
    }
    return where;
}

QSqlQuery Run(QSqlDatabase& db, const TBound& b) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Decimals as their text, read exactly into Currency.
    q.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!q.prepare(b.Text))
        throw EDatabaseError(q.lastError());
    for (const auto& [name, value] : b.Values)
        q.bindValue(name, value);
    if (!q.exec())
        throw EDatabaseError(q.lastError());
    return q;
}

Currency ReadWeight(const QVariant& v) {
    const std::optional<Currency> c = ParseCurrency(v.toString().trimmed());
    if (!c)
        throw EWeightAnalysis(QStringLiteral("%1：数据库返回的重量无法读取：%2")
                                  .arg(kQueryFailedText, v.toString().left(40)));
    return *c;
}

int64_t ReadCount(const QVariant& v) {
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok || n < 0)
        throw EWeightAnalysis(QStringLiteral("%1：数据库返回的件数无法读取").arg(kQueryFailedText));
    return n;
}

// Nets and their counts while the rows arrive; a map, so that a wide spread of distinct nets
// (every 0.1 g over kilograms) still adds up in n log n.
using TCellMap = std::map<Currency, int64_t>;

std::vector<TGroupedWeight> CellsOf(const TCellMap& map) {
    std::vector<TGroupedWeight> cells;
    cells.reserve(map.size());
    for (const auto& [net, n] : map) {
        if (n > std::numeric_limits<int32_t>::max())
            throw EWeightAnalysis(QStringLiteral("%1：同一净重的筒数过多").arg(kQueryFailedText));
        cells.push_back(TGroupedWeight{net, int32_t(n)});
    }
    return cells;
}

// The leading letters and the number of a machine number ("BF", 101); no number: -1.
std::pair<QStringView, qlonglong> SplitMachine(const QString& m) {
    qsizetype i = 0;
    while (i < m.size() && !m[i].isDigit())
        ++i;
    bool ok = false;
    const qlonglong n = QStringView(m).mid(i).toLongLong(&ok);
    return {QStringView(m).left(i), ok ? n : -1};
}

} // namespace

bool MachineLess(const QString& a, const QString& b) {
    const auto [pa, na] = SplitMachine(a);
    const auto [pb, nb] = SplitMachine(b);
    if (const int c = pa.compare(pb); c != 0)
        return c < 0;
    if (na != nb)
        return na < nb;
    return a < b;
}

TMachineQuality MachineQualityOf(const QString& machine, std::vector<TGroupedWeight> cells,
                                 Currency windowMin, Currency windowMax) {
    TMachineQuality q;
    q.Machine = machine;
    for (const TGroupedWeight& c : cells) {
        q.Count += c.Count;
        if (c.Weight < windowMin || c.Weight >= windowMax)
            q.Outside += c.Count;
    }
    q.Stats = CellStatistics(cells);
    if (q.Count > 0)
        q.Cpk = ProcessCapability(q.Stats, windowMin, windowMax);
    q.Cells = std::move(cells);
    return q;
}

void MarkControlChart(TControlChart& chart) {
    const double centre = chart.Whole.Stats.AvgNet.ToDouble();
    const double sigma = chart.Whole.Stats.StdDevNet.ToDouble();
    for (TChartPoint& p : chart.Points) {
        const double half = p.Count > 0 ? 3.0 * sigma / std::sqrt(double(p.Count)) : 0.0;
        p.Lower = centre - half;
        p.Upper = centre + half;
        const double mean = p.Mean.ToDouble();
        p.Beyond = sigma > 0 && (mean < p.Lower || mean > p.Upper);
        p.InRun = false;
    }
    // Runs on one side of the centre line; a point on the line ends a run.
    const Currency c = chart.Whole.Stats.AvgNet;
    size_t start = 0;
    for (size_t i = 0; i <= chart.Points.size(); ++i) {
        auto side = [&](size_t k) {
            return chart.Points[k].Mean < c ? -1 : (chart.Points[k].Mean > c ? 1 : 0);
        };
        const bool ends = i == chart.Points.size() || side(i) == 0 || side(i) != side(start);
        if (!ends)
            continue;
        if (i - start >= 8 && side(start) != 0)
            for (size_t k = start; k < i; ++k)
                chart.Points[k].InRun = true;
        start = i;
    }
}

TWeightAnalysisTable QueryMachineTable(QSqlDatabase& db, const TWeightAnalysisFilter& f) {
    TBound b;
    const QString where = Conditions(f, b);
    b.Text = QStringLiteral("select machine_num, %1 as net, count(*) as n from lcy_weight_rec "
                            "where %2 group by machine_num, net")
                 .arg(kNet, where);
    QSqlQuery q = Run(db, b);
    std::map<QString, TCellMap> perMachine;
    TCellMap all;
    while (q.next()) {
        const QString machine =
            q.value(0).isNull() ? QString() : MachineByMeaning(q.value(0).toString());
        const Currency net = ReadWeight(q.value(1));
        const int64_t n = ReadCount(q.value(2));
        perMachine[machine][net] += n;
        all[net] += n;
    }
    if (q.lastError().isValid())
        throw EDatabaseError(q.lastError());
    TWeightAnalysisTable table;
    for (const auto& [machine, cells] : perMachine)
        table.Machines.push_back(
            MachineQualityOf(machine, CellsOf(cells), f.WindowMin, f.WindowMax));
    std::sort(table.Machines.begin(), table.Machines.end(),
              [](const TMachineQuality& a, const TMachineQuality& b) {
                  return MachineLess(a.Machine, b.Machine);
              });
    table.All = MachineQualityOf(QString(), CellsOf(all), f.WindowMin, f.WindowMax);
    return table;
}

TControlChart QueryControlChart(QSqlDatabase& db, const TWeightAnalysisFilter& f,
                                const QString& machine, TChartPeriod period) {
    TControlChart chart;
    chart.Machine = machine;
    chart.Period = period;
    {
        TBound b;
        const QString where = Conditions(f, b, machine);
        b.Text = QStringLiteral("select %1 as net, count(*) as n from lcy_weight_rec where %2 "
                                "group by net")
                     .arg(kNet, where);
        QSqlQuery q = Run(db, b);
        TCellMap cells;
        while (q.next())
            cells[ReadWeight(q.value(0))] += ReadCount(q.value(1));
        if (q.lastError().isValid())
            throw EDatabaseError(q.lastError());
        chart.Whole = MachineQualityOf(machine, CellsOf(cells), f.WindowMin, f.WindowMax);
    }
    TBound b;
    const QString where = Conditions(f, b, machine);
    if (period == TChartPeriod::Day)
        b.Text = QStringLiteral("select product_date as d, 0 as s, count(*) as n, sum(%1) as w "
                                "from lcy_weight_rec where %2 group by product_date "
                                "order by product_date")
                     .arg(kNet, where);
    else
        b.Text = QStringLiteral("select cast(rec_time as date) as d, hour(rec_time) div 8 as s, "
                                "count(*) as n, sum(%1) as w from lcy_weight_rec where %2 "
                                "and rec_time is not null group by d, s order by d, s")
                     .arg(kNet, where);
    QSqlQuery q = Run(db, b);
    while (q.next()) {
        TChartPoint p;
        p.Day = q.value(0).toDate();
        p.Shift = period == TChartPeriod::Day ? -1 : q.value(1).toInt();
        p.Count = ReadCount(q.value(2));
        if (p.Count == 0)
            continue;
        p.Mean = RoundedMean(ReadWeight(q.value(3)), p.Count);
        chart.Points.push_back(p);
    }
    if (q.lastError().isValid())
        throw EDatabaseError(q.lastError());
    MarkControlChart(chart);
    return chart;
}

TWeightAnalysisChoices QueryChoices(QSqlDatabase& db, const QDate& from, const QDate& to) {
    TWeightAnalysisChoices choices;
    auto list = [&](const char* column, QStringList& into) {
        TBound b;
        b.Text = QStringLiteral("select distinct %1 from lcy_weight_rec where product_date "
                                "between :date_from and :date_to and %1 is not null order by %1")
                     .arg(QLatin1String(column));
        b.Add(QStringLiteral(":date_from"), from);
        b.Add(QStringLiteral(":date_to"), to);
        QSqlQuery q = Run(db, b);
        while (q.next())
            into.append(q.value(0).toString());
        if (q.lastError().isValid())
            throw EDatabaseError(q.lastError());
    };
    list("cy_no", choices.Lots);
    list("cy_dir", choices.Directions);
    list("machine_num", choices.Machines);
    list("weighter", choices.Weighers);
    choices.Directions = DirectionsByMeaning(choices.Directions);
    choices.Machines = MachinesByMeaning(choices.Machines);
    return choices;
}

// ---------------------------------------------------------------------------------------

namespace {

QSqlDatabase AddConnection(const QString& name, const TDBParams& p, int connectTimeout) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(connectTimeout));
    ApplyDBParams(db, p);
    return db;
}

qint64 ServerConnectionId(QSqlDatabase& db) {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("select connection_id()")) || !q.next())
        throw EDatabaseError(q.lastError());
    return q.value(0).toLongLong();
}

} // namespace

TWeightAnalysisRunner::TWeightAnalysisRunner(const TDBParams& params, QObject* parent)
    : QObject(parent), params_(params),
      connectionName_(QStringLiteral("weight_analysis_") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces)),
      thread_(new QThread), worker_(new QObject) {
    worker_->moveToThread(thread_);
    thread_->start();
}

TWeightAnalysisRunner::~TWeightAnalysisRunner() {
    Cancel();
    const QString name = connectionName_;
    QMetaObject::invokeMethod(
        worker_,
        [name] {
            if (QSqlDatabase::contains(name)) {
                {
                    QSqlDatabase db = QSqlDatabase::database(name, false);
                    db.close();
                }
                QSqlDatabase::removeDatabase(name);
            }
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
    std::lock_guard lock(killersLock_);
    for (auto& k : killers_)
        k->wait();
}

bool TWeightAnalysisRunner::Start(Job job) {
    if (busy_)
        return false;
    {
        // A KILL still on its way must not meet the next job's statement.
        std::lock_guard lock(killersLock_);
        for (auto& k : killers_)
            k->wait();
        killers_.clear();
    }
    busy_ = true;
    cancel_ = false;
    QMetaObject::invokeMethod(worker_, [this, job = std::move(job)] { RunJob(job); });
    return true;
}

void TWeightAnalysisRunner::Cancel() {
    if (!busy_ || cancel_.exchange(true))
        return;
    const qint64 id = connectionId_;
    if (id <= 0)
        return; // not connected yet: the worker looks at the flag before the job
    const TDBParams params = params_;
    std::unique_ptr<QThread> killer(QThread::create([params, id] {
        const QString name = QStringLiteral("weight_analysis_kill_") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            QSqlDatabase db = AddConnection(name, params, 5);
            if (db.open()) {
                QSqlQuery q(db);
                // A number the server gave, not a text from anyone.
                q.exec(QStringLiteral("kill query %1").arg(id));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }));
    killer->start();
    std::lock_guard lock(killersLock_);
    killers_.push_back(std::move(killer));
}

void TWeightAnalysisRunner::RunJob(const Job& job) {
    QString error;
    bool cancelled = false;
    try {
        QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                              ? QSqlDatabase::database(connectionName_, false)
                              : AddConnection(connectionName_, params_, 10);
        if (db.isOpen()) {
            // A connection ended while idle (server restarted, killed) is opened again
            // quietly; only a loss during the job is reported.
            try {
                connectionId_ = ServerConnectionId(db);
            } catch (const EDatabaseError&) {
                CloseConnection(db);
                connectionId_ = 0;
            }
        }
        if (!db.isOpen()) {
            try {
                OpenConnection(db);
                connectionId_ = ServerConnectionId(db);
            } catch (const EDatabaseError& e) {
                CloseConnection(db);
                connectionId_ = 0;
                throw EWeightAnalysis(kConnectFailedText + QStringLiteral("\r\n") + e.Message());
            }
        }
        if (!cancel_)
            job(db);
        if (cancel_) {
            cancelled = true;
            error = kCancelledText;
        }
    } catch (const EDatabaseError& e) {
        if (e.ErrorCode() == kQueryInterrupted || (cancel_ && !IsConnectionLost(e.ErrorCode()))) {
            cancelled = true;
            error = kCancelledText;
        } else if (IsConnectionLost(e.ErrorCode()) || e.ErrorCode() == kConnectionKilled) {
            QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
            CloseConnection(db);
            connectionId_ = 0;
            error = kLostText + QStringLiteral("\r\n") + e.Message();
        } else {
            error = kQueryFailedText + QStringLiteral("\r\n") + e.Message();
        }
    } catch (const EWeightAnalysis& e) {
        error = e.Message();
        cancelled = e.Cancelled();
    } catch (const EAppError& e) {
        error = kQueryFailedText + QStringLiteral("\r\n") + e.Message();
    }
    QMetaObject::invokeMethod(
        this,
        [this, error, cancelled] {
            busy_ = false;
            emit Finished(error, cancelled);
        },
        Qt::QueuedConnection);
}
