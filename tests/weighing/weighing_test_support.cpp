#include "weighing_test_support.h"

#include "db_test_support.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "data/dm.h"
#include "weighing/lcy_weight_groups.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

Currency G(const char* grams) {
    return ParseCurrency(QString::fromLatin1(grams)).value();
}

TLCYWeightRec NetRec(Currency net, const QString& weighter) {
    TLCYWeightRec r;
    r.RecTime = QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5));
    r.MachineNum = QStringLiteral("BF3");
    r.ProductDate = QDate(2019, 5, 31);
    r.Weighter = weighter;
    r.TubeWeight = G("20");
    r.GrossWeight = r.TubeWeight + net;
    return r;
}

QString WriteGroupFile(const QString& path, const std::vector<Currency>& nets) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<LCY_WEIGHT_GROUP DESC=\"x\">\n"
                     " <GROUP GROUP_NAME=\"W20190601T081500_AB12_S\xe6\x8d\xbb\" "
                     "CREATE_TIME=\"2019-06-01 08:15:00\"/>\n"
                     " <PRODUCT CY_NO=\"AB12\" CY_DIR=\"S\" NET_WEIGHT_LOW_LIMIT=\"50.0\" "
                     "FILTER_MIN_WEIGHT=\"0.0\" FILTER_MAX_WEIGHT=\"0.0\" NB_OF_FILTERED=\"0\"/>\n"
                     " <WEIGHTS>\n";
    for (Currency net : nets)
        xml += QStringLiteral("  <ITEM REC_TIME=\"2019-06-01 09:30:05\" MACHINE_NUM=\"BF3\" "
                              "PRODUCT_DATE=\"2019-05-31\" GROSS_WEIGHT=\"%1\" "
                              "TUBE_WEIGHT=\"0.00\" WEIGHTER=\"张三\"/>\n")
                   .arg(FormatCurrency(net, 4))
                   .toUtf8();
    xml += " </WEIGHTS>\n</LCY_WEIGHT_GROUP>\n";
    WriteBytes(path, xml);
    return path;
}

QString WriteGroupFile(const QString& path, std::initializer_list<const char*> nets) {
    std::vector<Currency> values;
    for (const char* n : nets)
        values.push_back(G(n));
    return WriteGroupFile(path, values);
}

TLCYWeightGroup* AddWeighingGroup(const char* cyNo, const char* dir, const char* minimum) {
    auto g = std::make_unique<TLCYWeightGroup>();
    g->SetCreateTime(QDateTime(QDate(2019, 5, 31), QTime(7, 0)));
    g->SetCyNo(QString::fromUtf8(cyNo));
    g->SetCyDir(QString::fromUtf8(dir));
    g->SetNetWeightLowLimit(G(minimum));
    g->SaveToFile();
    TLCYWeightGroup* p = g.get();
    WeightGroups().Add(std::move(g));
    return p;
}

TToolRun RunTool(const QString& program, const QString& home, const QStringList& args) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("HOME"), home);
    e.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    p.setProcessEnvironment(e);
    p.start(program, args);
    TToolRun r;
    if (!p.waitForFinished(60000))
        return r;
    r.Exit = p.exitCode();
    r.RawOut = p.readAllStandardOutput();
    r.Out = QString::fromUtf8(r.RawOut);
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void WriteBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << path.toStdString();
    f.write(data);
}

TWeighingEnv::TWeighingEnv() : previousClock_(SetClock(&Clock)) {
    FinalizeConfigs();
    PointGlobalCfgAt(QStringLiteral("127.0.0.1"), 1);
    OpenLogFile(Home.Path() + QStringLiteral("/test.log"));
}

TWeighingEnv::~TWeighingEnv() {
    FinalizeWeightGroups();
    FinalizeBackgroundDB();
    FinalizeDM();
    FinalizeConfigs();
    CloseLog();
    SetClock(previousClock_);
}

void TWeighingEnv::PointGlobalCfgAt(const QString& host, int port, const QString& database,
                                    const QString& user, const QString& password) {
    WriteTestGlobalCfg(host, port, database, user, password);
    FinalizeConfigs();
}
