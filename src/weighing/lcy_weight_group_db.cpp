#include "weighing/lcy_weight_group_db.h"

#include "config/date_time.h"
#include "config/xml_attr.h"
#include "data/background_db.h"
#include "data/dm.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_csv.h"

namespace {

const QString kUpsertDefinition = QStringLiteral(
    "insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, cy_dir, "
    "netw_low_limit, filter_min, filter_max) values(:grp_name, :grp_class, :create_time, :cy_no, "
    ":cy_dir, :netw_low_limit, :filter_min, :filter_max) on duplicate key update "
    "grp_class=:grp_class, create_time=:create_time, cy_no=:cy_no, cy_dir=:cy_dir, "
    "netw_low_limit=:netw_low_limit, filter_min=:filter_min, filter_max=:filter_max");

} // namespace

QString EncodeRecords(const TLCYWeightGroupModel& group) {
    QStringList lines;
    lines.reserve(group.Count());
    for (const TLCYWeightRec& r : group.Records())
        lines.append(RecordToCsvLine(r));
    return lines.join(u';');
}

void UploadDefinition(const TLCYWeightGroupModel& group, bool queued, bool sync) {
    TSQLParams params;
    params.Text(QStringLiteral("grp_name"), group.GroupName())
        .Text(QStringLiteral("grp_class"), LCY_GROUP_CLASS)
        .Text(QStringLiteral("create_time"), FormatDateTime(group.CreateTime()))
        .Text(QStringLiteral("cy_no"), group.CyNo())
        .Text(QStringLiteral("cy_dir"), group.CyDir())
        .Number(QStringLiteral("netw_low_limit"), Weight1(group.NetWeightLowLimit()))
        .Number(QStringLiteral("filter_min"), Weight1(group.FilterMinWeight()))
        .Number(QStringLiteral("filter_max"), Weight1(group.FilterMaxWeight()));
    const QString sql = FinishSQL(kUpsertDefinition, params);
    if (queued) {
        BackgroundDB().AddSQL(sql, sync);
        return;
    }
    TSQLQueryEx q(fmDM().AppDB());
    q.SetParamCheck(false);
    q.SetSQL(sql);
    q.ExecSQL();
    q.Commit();
}

TWeightRecRow RowOf(const TLCYGroupHeader& header, const TLCYWeightRec& rec) {
    // The lot and twist as the group file carries them, which is what a load gives back.
    return TWeightRecRow{XmlWritable(header.CyNo),
                         XmlWritable(header.CyDir),
                         rec.ProductDate,
                         rec.MachineNum,
                         rec.GrossWeight,
                         rec.TubeWeight,
                         rec.Weighter,
                         rec.RecTime};
}

void InsertRecordToDB(const TLCYWeightGroupModel& group, const TLCYWeightRec& rec) {
    QueueWeightRecInsert(RowOf(group.Header(), rec));
}

void UploadRecords(const TLCYWeightGroupModel& group) {
    UploadDefinition(group, false);
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("update lcy_weight_group set weights=:weights "
                            "where grp_name=:grp_name and grp_class=:grp_class"));
    q.SetParam(QStringLiteral("weights"), group.Count() == 0
                                              ? QVariant(QMetaType::fromType<QString>())
                                              : EncodeRecords(group));
    q.SetParam(QStringLiteral("grp_name"), group.GroupName());
    q.SetParam(QStringLiteral("grp_class"), LCY_GROUP_CLASS);
    q.ExecSQL();
    q.Commit();
}

bool HasServerRecords(const TLCYWeightGroupModel& group) {
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral(
        "select IFNULL(Length(weights), 0) from lcy_weight_group where grp_name=:grp_name"));
    q.SetParam(QStringLiteral("grp_name"), group.GroupName());
    q.Open();
    return q.Next() && q.Value(0).toLongLong() >= 1;
}

std::optional<std::vector<TLCYWeightRec>> FetchServerRecords(const TLCYWeightGroupModel& group) {
    QVariant weights;
    {
        TSQLQueryEx q(fmDM().AppDB());
        q.SetSQL(QStringLiteral("select weights from lcy_weight_group where grp_name=:grp_name"));
        q.SetParam(QStringLiteral("grp_name"), group.GroupName());
        q.Open();
        if (!q.Next())
            return std::nullopt;
        weights = q.Value(0);
    }
    if (weights.isNull())
        return std::nullopt;
    std::vector<TLCYWeightRec> records;
    for (const QString& line : SplitRecordLines(weights.toString())) {
        TLCYWeightRec r;
        if (CsvLineToRecord(line, r))
            records.push_back(std::move(r));
    }
    return records;
}

std::vector<TLCYGroupHeader> ServerDefinitions() {
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("select grp_name,create_time,cy_no,cy_dir,netw_low_limit,filter_min,"
                            "filter_max from lcy_weight_group where grp_class=:grp_class "
                            "order by grp_name"));
    q.SetParam(QStringLiteral("grp_class"), LCY_GROUP_CLASS);
    q.Open();
    auto weight = [&](int column) {
        return ParseCurrency(q.Value(column).toString().trimmed()).value_or(Currency());
    };
    std::vector<TLCYGroupHeader> definitions;
    while (q.Next()) {
        TLCYGroupHeader h;
        h.GroupName = q.Value(0).toString();
        h.CreateTime = q.Value(1).toDateTime();
        h.CyNo = q.Value(2).toString();
        h.CyDir = q.Value(3).toString();
        h.NetWeightLowLimit = weight(4);
        h.FilterMinWeight = weight(5);
        h.FilterMaxWeight = weight(6);
        definitions.push_back(std::move(h));
    }
    return definitions;
}
