// The groups' copy in the application database: the definition row, the packed `weights`
// column, and one row per weighing through the background writer.
#include "weighing/lcy_weight_group.h"

#include "config/date_time.h"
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

QString TLCYWeightGroup::EncodeRecords() const {
    QStringList lines;
    lines.reserve(Count());
    for (const TLCYWeightRec& r : weights_)
        lines.append(RecordToCsvLine(r));
    return lines.join(u';');
}

void TLCYWeightGroup::UploadDefinition(bool queued, bool sync) const {
    TSQLParams params;
    params.Text(QStringLiteral("grp_name"), groupName_)
        .Text(QStringLiteral("grp_class"), LCY_GROUP_CLASS)
        .Text(QStringLiteral("create_time"), FormatDateTime(createTime_))
        .Text(QStringLiteral("cy_no"), cyNo_)
        .Text(QStringLiteral("cy_dir"), cyDir_)
        .Number(QStringLiteral("netw_low_limit"), Weight1(netWeightLowLimit_))
        .Number(QStringLiteral("filter_min"), Weight1(filterMinWeight_))
        .Number(QStringLiteral("filter_max"), Weight1(filterMaxWeight_));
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

TWeightRecRow TLCYWeightGroup::RowOf(const TLCYWeightRec& rec) const {
    return TWeightRecRow{cyNo_,           cyDir_,         rec.ProductDate, rec.MachineNum,
                         rec.GrossWeight, rec.TubeWeight, rec.Weighter,    rec.RecTime};
}

void TLCYWeightGroup::InsertRecordToDB(const TLCYWeightRec& rec) const {
    QueueWeightRecInsert(RowOf(rec));
}

void TLCYWeightGroup::UploadRecords() const {
    UploadDefinition(false);
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("update lcy_weight_group set weights=:weights "
                            "where grp_name=:grp_name and grp_class=:grp_class"));
    q.SetParam(QStringLiteral("weights"),
               weights_.empty() ? QVariant(QMetaType::fromType<QString>()) : EncodeRecords());
    q.SetParam(QStringLiteral("grp_name"), groupName_);
    q.SetParam(QStringLiteral("grp_class"), LCY_GROUP_CLASS);
    q.ExecSQL();
    q.Commit();
}

bool TLCYWeightGroup::HasServerRecords() const {
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral(
        "select IFNULL(Length(weights), 0) from lcy_weight_group where grp_name=:grp_name"));
    q.SetParam(QStringLiteral("grp_name"), groupName_);
    q.Open();
    return q.Next() && q.Value(0).toLongLong() >= 1;
}

void TLCYWeightGroup::DownloadRecords() {
    QVariant weights;
    {
        TSQLQueryEx q(fmDM().AppDB());
        q.SetSQL(QStringLiteral("select weights from lcy_weight_group where grp_name=:grp_name"));
        q.SetParam(QStringLiteral("grp_name"), groupName_);
        q.Open();
        if (!q.Next())
            return;
        weights = q.Value(0);
    }
    if (weights.isNull())
        return;
    std::vector<TLCYWeightRec> records;
    for (const QString& line : SplitRecordLines(weights.toString())) {
        TLCYWeightRec r;
        if (CsvLineToRecord(line, r)) {
            r.Group = this;
            records.push_back(std::move(r));
        }
    }
    weights_ = std::move(records);
    itemXml_.clear();
    SaveToFile();
}
