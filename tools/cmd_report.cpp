// report: the weighing quality per covering machine from the shared weighing records, as the
// quality analysis screen shows it.
#include "tool_command.h"

#include "config/app_cfg.h"
#include "config/currency.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_analysis.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QUrl>

#include <cstdio>

namespace {

// Turns the command line into a weight filter, runs one query on the chosen database and prints a
// line of figures per machine, then one for the whole selection. Run collects the options first
// and checks that the needed ones are there only if none was faulty. It then picks the connection
// settings, from ParseDbUrl or from the configuration, opens a named connection and queries it.
// Both the machines' figures and the totals go through Line, so the two kinds of output line keep
// the same fields. Failures to connect or to query become status 1, and the connection is still
// closed and removed.
const char* kHelp =
    "usage: shahengtong-tool report [--db mysql://USER@HOST:PORT/DATABASE]\n"
    "         --from YYYY-MM-DD --to YYYY-MM-DD [--lot LOT] [--dir DIR]\n"
    "         [--machine BF...]... --window MIN MAX\n"
    "  the net weights of the weighing records (lcy_weight_rec) with a product date from\n"
    "  --from to --to, both included, of one lot, one direction as stored (S, Z, 无 or a\n"
    "  partition rule's direction) and the given covering machines (repeat --machine;\n"
    "  none: every machine), one line per machine ordered by machine number, then one\n"
    "  line for the whole selection:\n"
    "  machine=BF101 n=1234 mean=1775.1234 stddev=8.9700 min=1750.0000 max=1802.3000 "
    "outside=0.0324 cpk=0.1649\n"
    "  all n=... (the same figures)\n"
    "  mean and stddev as the weighing screen computes them; outside: the share of\n"
    "  bobbins with net < MIN or >= MAX; cpk against [MIN, MAX), - without spread.\n"
    "  The password comes from the environment variable SHW_DB_PASSWORD. Without --db\n"
    "  the application database of this workstation's global.cfg is used.\n"
    "  Exit status 2 for bad arguments, 1 when the database cannot be reached.\n";

// With no records there is nothing to average, so a count of 0 returns dashes before the other
// figures are looked at.
QByteArray Line(const TMachineQuality& q) {
    if (q.Count == 0)
        return QByteArrayLiteral("n=0 mean=- stddev=- min=- max=- outside=- cpk=-");
    auto f4 = [](Currency v) {
        return FormatCurrency(v, 4);
    };
    // The count fills %1 on its own; the six texts then fill %2 to %7 in a single pass. Cpk is
    // optional and prints as a dash when it has no value.
    return QStringLiteral("n=%1 mean=%2 stddev=%3 min=%4 max=%5 outside=%6 cpk=%7")
        .arg(q.Count)
        .arg(f4(q.Stats.AvgNet), f4(q.Stats.StdDevNet), f4(q.Stats.MinNet), f4(q.Stats.MaxNet),
             QString::number(q.OutsideShare(), 'f', 4),
             q.Cpk ? QString::number(*q.Cpk, 'f', 4) : QStringLiteral("-"))
        .toUtf8();
}

bool ParseDate(const QString& text, QDate& date) {
    // The pattern fixes the shape, four, two and two digits, and fromString then checks the
    // calendar: month 13 or 30 February has the right shape but gives an invalid date. The date is
    // left untouched when the shape is wrong.
    static const QRegularExpression form(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    if (!form.match(text).hasMatch())
        return false;
    date = QDate::fromString(text, Qt::ISODate);
    return date.isValid();
}

// mysql://USER@HOST:PORT/DATABASE
bool ParseDbUrl(const QString& text, TDBParams& params) {
    const QUrl url(text, QUrl::StrictMode);
    // QUrl gives -1 for a port that is not written, so the test for 0 or less also makes the port
    // compulsory. A password in the URL is refused, because Run takes it from the environment.
    if (!url.isValid() || url.scheme() != QStringLiteral("mysql") || url.userName().isEmpty() ||
        url.host().isEmpty() || url.port() <= 0 || !url.password().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    const QString database = url.path().mid(1);
    if (!url.path().startsWith(u'/') || database.isEmpty() || database.contains(u'/'))
        return false;
    // The fields are written only once the whole text has passed, so a refused URL leaves the
    // caller's parameters as they were. Password is not set here.
    params.Server = url.host();
    params.Port = uint16_t(url.port());
    params.User = url.userName();
    params.Database = database;
    return true;
}

int Run(const QStringList& args) {
    TToolOptions options("report", args);
    std::optional<TDBParams> db;
    TWeightAnalysisFilter filter;
    bool haveWindow = false;
    while (options.Next()) {
        QString text;
        if (options.Is("--db")) {
            if (!options.Value(text))
                break;
            TDBParams p;
            if (ParseDbUrl(text, p))
                db = p;
            else
                options.BadValue(text, QStringLiteral("mysql://USER@HOST:PORT/DATABASE"));
        } else if (options.Is("--from") || options.Is("--to")) {
            // The reference picks the field before the value is read, so one branch serves both
            // ends of the range. An option given twice keeps its last date.
            QDate& date = options.Is("--from") ? filter.From : filter.To;
            if (!options.Value(text))
                break;
            if (!ParseDate(text, date))
                options.BadValue(text, QStringLiteral("a date YYYY-MM-DD"));
        } else if (options.Is("--lot") || options.Is("--dir") || options.Is("--machine")) {
            // Which option it is gets noted before Value is called, so the choice below does not
            // depend on what Is answers afterwards. A repeated lot or direction replaces the
            // earlier one, while machines add up.
            const bool lot = options.Is("--lot"), dir = options.Is("--dir");
            if (!options.Value(text))
                break;
            if (text.isEmpty())
                options.BadValue(text, QStringLiteral("a text that is not empty"));
            else if (lot)
                filter.CyNo = text;
            else if (dir)
                filter.CyDir = text;
            else
                filter.Machines.append(text);
        } else if (options.Is("--window")) {
            QString lo, hi;
            if (!options.Value(lo) || !options.Value(hi))
                break;
            // Both texts are parsed before either is judged. The comparison dereferences them only
            // in the last branch, where both are known to hold a value: 1750 1800 passes, 1750
            // 1750 does not.
            const auto min = ParseCurrency(lo), max = ParseCurrency(hi);
            if (!min || lo != lo.trimmed())
                options.Fail(QStringLiteral("--window %1: expected a weight in grams").arg(lo));
            else if (!max || hi != hi.trimmed())
                options.Fail(
                    QStringLiteral("--window %1 %2: expected a weight in grams").arg(lo, hi));
            else if (!(*min < *max))
                options.Fail(QStringLiteral("--window %1 %2: expected MIN below MAX").arg(lo, hi));
            // The zero fallback only keeps the assignment valid after a failed parse; the Failed
            // check further down returns before the filter is used.
            filter.WindowMin = min.value_or(Currency());
            filter.WindowMax = max.value_or(Currency());
            haveWindow = true;
        } else {
            options.Unexpected();
        }
    }
    // Missing options are looked for only after a clean parse, so a mistyped value is not also
    // reported as a missing one. Equal dates pass and select a single day.
    if (!options.Failed()) {
        if (!filter.From.isValid())
            options.Fail(QStringLiteral("--from: needed"));
        else if (!filter.To.isValid())
            options.Fail(QStringLiteral("--to: needed"));
        else if (filter.To < filter.From)
            options.Fail(
                QStringLiteral("--to %1: before --from %2")
                    .arg(filter.To.toString(Qt::ISODate), filter.From.toString(Qt::ISODate)));
        else if (!haveWindow)
            options.Fail(QStringLiteral("--window: needed"));
    }
    if (options.Failed())
        return options.Report();

    TDBParams params;
    if (db) {
        params = *db;
        // An unset variable gives an empty password. It is read only with --db; otherwise the
        // configuration fills all the parameters.
        params.Password = qEnvironmentVariable("SHW_DB_PASSWORD");
    } else {
        GlobalConfig().GetAppDBParams(params);
    }
    const QString name = QStringLiteral("report");
    int status = 0;
    {
        // The inner block matters: Qt wants every QSqlDatabase handle on a connection gone before
        // removeDatabase is called, and conn goes at the closing brace.
        QSqlDatabase conn = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
        // Connect options take effect when the connection is opened, so they have to be set before
        // OpenConnection. This one limits the wait for the server to ten seconds.
        conn.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10"));
        ApplyDBParams(conn, params);
        try {
            OpenConnection(conn);
        } catch (const EDatabaseError& e) {
            // The error is kept in status instead of returned at once, so that the close and the
            // removal below still happen.
            status = ToolError("report",
                               QStringLiteral("cannot reach the database %1:%2/%3: %4")
                                   .arg(params.Server)
                                   .arg(params.Port)
                                   .arg(params.Database, e.Message()),
                               1);
        }
        if (status == 0) {
            try {
                // The whole table is fetched before the first line is printed, so a query that
                // throws leaves no partial list on standard output.
                const TWeightAnalysisTable table = QueryMachineTable(conn, filter);
                for (const TMachineQuality& m : table.Machines)
                    std::printf("machine=%s %s\n", m.Machine.toUtf8().constData(),
                                Line(m).constData());
                std::printf("all %s\n", Line(table.All).constData());
            } catch (const EAppError& e) {
                status = ToolError("report", e.Message(), 1);
            }
        }
        conn.close();
    }
    QSqlDatabase::removeDatabase(name);
    return status;
}

// Nothing else in this code refers to Run; this static object hands it over together with its name
// and help text.
TToolCommand command("report",
                     "--from D --to D --window MIN MAX ...  weighing quality per covering machine",
                     Run, kHelp);

} // namespace
