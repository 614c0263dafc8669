#include "weighing/lcy_weight_group.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/xml_attr.h"
#include "data/background_db.h"
#include "data/dm.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const QString kRootElement = QStringLiteral("LCY_WEIGHT_GROUP");
const QString kDesc = QStringLiteral("【朔禾纤材公司】经纱称重记录");

const QString kUpsertDefinition = QStringLiteral(
    "insert into lcy_weight_group(grp_name, grp_class, create_time, cy_no, cy_dir, "
    "netw_low_limit, filter_min, filter_max) values(:grp_name, :grp_class, :create_time, :cy_no, "
    ":cy_dir, :netw_low_limit, :filter_min, :filter_max) on duplicate key update "
    "grp_class=:grp_class, create_time=:create_time, cy_no=:cy_no, cy_dir=:cy_dir, "
    "netw_low_limit=:netw_low_limit, filter_min=:filter_min, filter_max=:filter_max");

QString SystemErrorText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

void WriteDataFile(const QString& path, const QByteArray& data) {
    if (int err = platform::WriteFileAtomically(path, data))
        throw EWeightGroup(
            QStringLiteral("写入文件失败：%1（%2）").arg(path, SystemErrorText(err)));
}

QString Weight1(Currency value) {
    return FormatCurrency(value, 1);
}

Currency ReadWeight(const QDomElement& e, const QString& attr) {
    return ParseCurrency(e.attribute(attr).trimmed()).value_or(Currency());
}

QDomElement RequiredChild(const QDomElement& parent, const QString& name, const QString& path) {
    QDomElement e = parent.firstChildElement(name);
    if (e.isNull())
        throw EWeightGroup(QStringLiteral("文件中没有%1元素：%2").arg(name, path));
    return e;
}

QDateTime ReadDateTime(const QDomElement& e, const QString& attr) {
    const QString text = e.attribute(attr);
    if (auto dt = ParseDateTime(text))
        return *dt;
    throw EWeightGroup(QStringLiteral("“%1”不是有效的日期时间（%2）").arg(text, attr));
}

QDate ReadDate(const QDomElement& e, const QString& attr) {
    const QString text = e.attribute(attr);
    if (auto d = ParseDate(text))
        return *d;
    throw EWeightGroup(QStringLiteral("“%1”不是有效的日期（%2）").arg(text, attr));
}

// Byte order of the UTF-8 text (code point order), which QString's UTF-16 comparison
// is not for characters beyond the basic plane.
bool Utf8Less(const QString& a, const QString& b) {
    return a.toUtf8() < b.toUtf8();
}

// The fields of a record line: separated by commas; a field that starts with a double
// quote runs to the next double quote, which must end the field. nullopt when malformed.
std::optional<QStringList> SplitCsvFields(const QString& line) {
    QStringList fields;
    qsizetype i = 0;
    const qsizetype n = line.size();
    for (;;) {
        QString field;
        if (i < n && line[i] == u'"') {
            const qsizetype close = line.indexOf(u'"', i + 1);
            if (close < 0)
                return std::nullopt;
            field = line.mid(i + 1, close - i - 1);
            i = close + 1;
            if (i < n && line[i] != u',')
                return std::nullopt;
        } else {
            qsizetype comma = line.indexOf(u',', i);
            if (comma < 0)
                comma = n;
            field = line.mid(i, comma - i);
            if (field.contains(u'"'))
                return std::nullopt;
            i = comma;
        }
        fields.append(field);
        if (i >= n)
            break;
        ++i; // the comma
    }
    return fields;
}

} // namespace

EWeightGroup::EWeightGroup(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

// ---------------------------------------------------------------------------------------
// TLCYWeightGroup

TLCYWeightGroup::TLCYWeightGroup() : createTime_(Clock().Now()) {
    Clear();
}

void TLCYWeightGroup::Clear() {
    groupName_.clear();
    cyNo_.clear();
    cyDir_.clear();
    weights_.clear();
    itemXml_.clear();
    netWeightLowLimit_ = Currency();
    filterMinWeight_ = Currency();
    filterMaxWeight_ = Currency();
    nbOfFiltered_ = 0;
}

void TLCYWeightGroup::UpdateName() {
    groupName_ = QStringLiteral("W%1_%2_%3捻")
                     .arg(createTime_.toString(QStringLiteral("yyyyMMdd'T'HHmmss")), cyNo_, cyDir_);
}

void TLCYWeightGroup::SetCreateTime(const QDateTime& value) {
    createTime_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetCyNo(const QString& value) {
    cyNo_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetCyDir(const QString& value) {
    cyDir_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetGroupName(const QString& value) {
    groupName_ = value;
}

QString TLCYWeightGroup::FileName() const {
    QString name = groupName_;
    for (QChar& c : name) {
        switch (c.unicode()) {
        case u'"':
        case u'*':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
        // Names may come from the shared database: a separator must not lead the file
        // out of the group folder.
        case u'/':
            c = u'_';
            break;
        default:
            break;
        }
    }
    return name + QStringLiteral(".xml");
}

QString TLCYWeightGroup::CsvFileName() const {
    QString name = FileName();
    name.chop(4);
    return name + QStringLiteral(".csv");
}

TLCYWeightRec TLCYWeightGroup::GetRecord(int index) const {
    if (index < 0 || index >= Count())
        throw std::out_of_range("TLCYWeightGroup::GetRecord");
    return weights_[size_t(index)];
}

int TLCYWeightGroup::AddRecord(const TLCYWeightRec& rec) {
    TLCYWeightRec r = rec;
    r.Group = this;
    weights_.push_back(r);
    try {
        SaveToFile();
    } catch (...) {
        // A record that is not in the file is not added: the caller sees the error and the
        // operator can weigh the bobbin again without a duplicate.
        weights_.pop_back();
        TrimItemXml();
        throw;
    }
    InsertRecordToDB(r);
    return Count() - 1;
}

void TLCYWeightGroup::UpdateLastNetWeight(int index, Currency net) {
    if (index < 0 || index >= Count())
        return;
    TLCYWeightRec& last = weights_.back();
    last.GrossWeight = last.TubeWeight + net;
    if (itemXml_.size() == weights_.size())
        itemXml_.pop_back();
}

void TLCYWeightGroup::DeleteLast() {
    if (weights_.empty())
        return;
    weights_.pop_back();
    TrimItemXml();
    SaveToFile();
}

void TLCYWeightGroup::ClearRecords() {
    weights_.clear();
    TrimItemXml();
    SaveToFile();
}

void TLCYWeightGroup::SetFilterMinWeight(Currency value) {
    if (value == filterMinWeight_)
        return;
    filterMinWeight_ = value;
    nbOfFiltered_ = 0;
    SaveAndUpload();
}

void TLCYWeightGroup::SetFilterMaxWeight(Currency value) {
    if (value == filterMaxWeight_)
        return;
    filterMaxWeight_ = value;
    nbOfFiltered_ = 0;
    SaveAndUpload();
}

void TLCYWeightGroup::SetFilterWindow(Currency minWeight, Currency maxWeight) {
    if (minWeight == filterMinWeight_ && maxWeight == filterMaxWeight_)
        return;
    filterMinWeight_ = minWeight;
    filterMaxWeight_ = maxWeight;
    nbOfFiltered_ = 0;
    SaveAndUpload();
}

int32_t TLCYWeightGroup::SetNbOfFiltered(int32_t n) {
    if (n != nbOfFiltered_) {
        nbOfFiltered_ = n;
        SaveToFile();
    }
    return nbOfFiltered_;
}

int TLCYWeightGroup::CountInRange(Currency lo, Currency hi) const {
    int n = 0;
    for (const TLCYWeightRec& r : weights_) {
        const Currency net = r.NetWeight();
        if (lo <= net && net < hi)
            ++n;
    }
    return n;
}

void TLCYWeightGroup::Statistics(TWeightStatistics& stats) const {
    stats = TWeightStatistics();
    if (weights_.empty())
        return;
    stats.MinNet = Currency::Max();
    stats.MaxNet = Currency::Min();
    Currency sum;
    for (const TLCYWeightRec& r : weights_) {
        const Currency net = r.NetWeight();
        stats.MinNet = std::min(stats.MinNet, net);
        stats.MaxNet = std::max(stats.MaxNet, net);
        sum += net;
    }
    const double count = double(weights_.size());
    stats.AvgNet = Currency::FromDouble(sum.ToDouble() / count, TRounding::HalfEven).value();
    const double avg = stats.AvgNet.ToDouble();
    Currency squares;
    for (const TLCYWeightRec& r : weights_) {
        const double d = r.NetWeight().ToDouble() - avg;
        squares += Currency::FromDouble(d * d, TRounding::HalfEven).value_or(Currency::Max());
    }
    stats.StdDevNet =
        Currency::FromDouble(std::sqrt(squares.ToDouble() / count), TRounding::HalfEven).value();
}

std::optional<double> ProcessCapability(const TWeightStatistics& stats, Currency lo, Currency hi) {
    if (stats.StdDevNet <= Currency() || !(lo < hi))
        return std::nullopt;
    const double mean = stats.AvgNet.ToDouble();
    const double margin = std::min(hi.ToDouble() - mean, mean - lo.ToDouble());
    return margin / (3.0 * stats.StdDevNet.ToDouble());
}

void TLCYWeightGroup::EvaluatePreFilter(TPreFilterResult& result, Currency width) const {
    result = TPreFilterResult();
    // A negative width would never let the window grow and walk past the cells.
    if (weights_.empty() || width <= Currency())
        return;

    // The histogram: one cell per distinct net weight, ascending. Sorting a copy gives the
    // same cells as inserting each net at its binary-search position, without the quadratic
    // moves when most nets differ.
    std::vector<Currency> nets;
    nets.reserve(weights_.size());
    for (const TLCYWeightRec& r : weights_)
        nets.push_back(r.NetWeight());
    std::sort(nets.begin(), nets.end());
    std::vector<TGroupedWeight> cells;
    cells.reserve(nets.size());
    for (Currency net : nets) {
        if (!cells.empty() && cells.back().Weight == net)
            ++cells.back().Count;
        else
            cells.push_back(TGroupedWeight{net, 1});
    }

    // Slide a window of the width over the cells; ties go to the later, heavier window.
    const size_t n = cells.size();
    size_t k = 0, j = 0;
    int32_t sum = 0;
    do {
        while (j < n && cells[j].Weight - cells[k].Weight < width) {
            sum += cells[j].Count;
            ++j;
        }
        if (sum >= result.Count) {
            result.RangeMin = cells[k].Weight;
            result.RangeMax = cells[k].Weight + width;
            result.Count = sum;
        }
        sum -= cells[k].Count;
        ++k;
    } while (j < n);

    ComputeWaste(result);
}

void TLCYWeightGroup::ComputeWaste(TPreFilterResult& result) const {
    result.Count = 0;
    result.WastedWeight = Currency();
    result.WastedPercent = 0;
    Currency lightest = Currency::Max();
    Currency total;
    for (const TLCYWeightRec& r : weights_) {
        const Currency net = r.NetWeight();
        if (net < result.RangeMin || !(net < result.RangeMax))
            continue;
        if (result.Count == 0) {
            lightest = net;
        } else if (net < lightest) {
            // Every bobbin so far now exceeds the new lightest one by the difference.
            result.WastedWeight += (lightest - net).MulInt(result.Count);
            lightest = net;
        } else {
            result.WastedWeight += net - lightest;
        }
        ++result.Count;
        total += net;
    }
    if (total != Currency())
        result.WastedPercent = result.WastedWeight.ToDouble() / total.ToDouble() * 100.0;
}

namespace {

QByteArray ItemXml(const TLCYWeightRec& r) {
    QByteArray xml;
    xml.reserve(200);
    xml += "        <ITEM";
    AppendXmlAttr(xml, "REC_TIME", FormatDateTime(r.RecTime));
    AppendXmlAttr(xml, "MACHINE_NUM", r.MachineNum);
    AppendXmlAttr(xml, "PRODUCT_DATE", FormatDate(r.ProductDate));
    AppendXmlAttr(xml, "GROSS_WEIGHT", FormatCurrency(r.GrossWeight, 2));
    AppendXmlAttr(xml, "TUBE_WEIGHT", FormatCurrency(r.TubeWeight, 2));
    AppendXmlAttr(xml, "WEIGHTER", r.Weighter);
    xml += "/>\n";
    return xml;
}

} // namespace

void TLCYWeightGroup::TrimItemXml() const {
    if (itemXml_.size() > weights_.size())
        itemXml_.resize(weights_.size());
}

void TLCYWeightGroup::SaveToFile() const {
    // Each record's element is formatted once and kept: a file of 10 000 records is
    // rewritten for every bobbin, and formatting them all again would dominate that.
    TrimItemXml();
    itemXml_.reserve(weights_.capacity());
    for (size_t i = itemXml_.size(); i < weights_.size(); ++i)
        itemXml_.push_back(ItemXml(weights_[i]));

    QByteArray data;
    qsizetype size = 1024;
    for (const QByteArray& item : itemXml_)
        size += item.size();
    data.reserve(size);
    data += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP";
    AppendXmlAttr(data, "DESC", kDesc);
    data += ">\n    <GROUP";
    AppendXmlAttr(data, "GROUP_NAME", groupName_);
    AppendXmlAttr(data, "CREATE_TIME", FormatDateTime(createTime_));
    data += "/>\n    <PRODUCT";
    AppendXmlAttr(data, "CY_NO", cyNo_);
    AppendXmlAttr(data, "CY_DIR", cyDir_);
    AppendXmlAttr(data, "NET_WEIGHT_LOW_LIMIT", Weight1(netWeightLowLimit_));
    AppendXmlAttr(data, "FILTER_MIN_WEIGHT", Weight1(filterMinWeight_));
    AppendXmlAttr(data, "FILTER_MAX_WEIGHT", Weight1(filterMaxWeight_));
    AppendXmlAttr(data, "NB_OF_FILTERED", QString::number(nbOfFiltered_));
    data += "/>\n    <WEIGHTS>\n";
    for (const QByteArray& item : itemXml_)
        data += item;
    data += "    </WEIGHTS>\n</LCY_WEIGHT_GROUP>\n";
    WriteDataFile(WeightDataFolder() + FileName(), data);
}

bool TLCYWeightGroup::LoadFromFile(const QString& path) {
    try {
        QFile file(path);
        if (!file.exists())
            throw EWeightGroup(QStringLiteral("指定的称重记录文件不存在：%1").arg(path));
        if (!file.open(QIODevice::ReadOnly))
            throw EWeightGroup(QStringLiteral("%1：%2").arg(file.errorString(), path));
        QDomDocument doc;
        QString error;
        int line = 0, column = 0;
        if (!doc.setContent(file.readAll(), &error, &line, &column))
            throw EWeightGroup(QStringLiteral("%1（第%2行第%3列）：%4")
                                   .arg(error)
                                   .arg(line)
                                   .arg(column)
                                   .arg(path));
        const QDomElement root = doc.documentElement();
        if (root.tagName() != kRootElement)
            throw EWeightGroup(QStringLiteral("指定的称重记录文件不正确：%1").arg(path));

        // Read everything first, so that a failure leaves the group as it was.
        const QDomElement group = RequiredChild(root, QStringLiteral("GROUP"), path);
        const QDomElement product = RequiredChild(root, QStringLiteral("PRODUCT"), path);
        const QDomElement weights = RequiredChild(root, QStringLiteral("WEIGHTS"), path);
        const QString groupName = group.attribute(QStringLiteral("GROUP_NAME"));
        const QDateTime createTime = ReadDateTime(group, QStringLiteral("CREATE_TIME"));
        std::vector<TLCYWeightRec> records;
        for (QDomElement item = weights.firstChildElement(); !item.isNull();
             item = item.nextSiblingElement()) {
            TLCYWeightRec r;
            r.Group = this;
            r.RecTime = ReadDateTime(item, QStringLiteral("REC_TIME"));
            r.MachineNum = item.attribute(QStringLiteral("MACHINE_NUM"));
            r.ProductDate = ReadDate(item, QStringLiteral("PRODUCT_DATE"));
            r.GrossWeight = ReadWeight(item, QStringLiteral("GROSS_WEIGHT"));
            r.TubeWeight = ReadWeight(item, QStringLiteral("TUBE_WEIGHT"));
            r.Weighter = item.attribute(QStringLiteral("WEIGHTER"));
            records.push_back(std::move(r));
        }

        groupName_ = groupName;
        createTime_ = createTime;
        cyNo_ = product.attribute(QStringLiteral("CY_NO"));
        cyDir_ = product.attribute(QStringLiteral("CY_DIR"));
        netWeightLowLimit_ = ReadWeight(product, QStringLiteral("NET_WEIGHT_LOW_LIMIT"));
        filterMinWeight_ = ReadWeight(product, QStringLiteral("FILTER_MIN_WEIGHT"));
        filterMaxWeight_ = ReadWeight(product, QStringLiteral("FILTER_MAX_WEIGHT"));
        bool ok = false;
        const int n = product.attribute(QStringLiteral("NB_OF_FILTERED")).trimmed().toInt(&ok);
        nbOfFiltered_ = ok ? n : 0;
        weights_ = std::move(records);
        itemXml_.clear();
        return true;
    } catch (const EWeightGroup& e) {
        MsgError(QStringLiteral("读入称重记录失败：%1").arg(e.Message()));
    } catch (const std::exception& e) {
        MsgError(QStringLiteral("读入称重记录失败：%1").arg(QString::fromLocal8Bit(e.what())));
    }
    return false;
}

void TLCYWeightGroup::SaveAndUpload() const {
    SaveToFile();
    UploadDefinition(true);
}

QString TLCYWeightGroup::RecordToCsvLine(const TLCYWeightRec& rec) {
    return QStringLiteral("\"%1\",\"%2\",\"%3\",%4,%5,%6,\"%7\"")
        .arg(FormatDateTime(rec.RecTime), rec.MachineNum, FormatDate(rec.ProductDate),
             Weight1(rec.GrossWeight), Weight1(rec.TubeWeight), Weight1(rec.NetWeight()),
             rec.Weighter);
}

void TLCYWeightGroup::ExportCsv(const QString& path) const {
    WriteDataFile(path, CsvData());
}

QByteArray TLCYWeightGroup::CsvData() const {
    TWeightStatistics stats;
    Statistics(stats);
    const QString crlf = QStringLiteral("\r\n");
    QString text;
    text += QStringLiteral("#朔禾纤材公司") + crlf;
    text += QStringLiteral("#经纱称重记录") + crlf;
    text += QStringLiteral("#包纱批号=%1").arg(cyNo_) + crlf;
    text += QStringLiteral("#包纱捻向=%1").arg(cyDir_) + crlf;
    text += QStringLiteral("#筒数=%1").arg(Count()) + crlf;
    text += QStringLiteral("#最小净重=%1克").arg(Weight1(stats.MinNet)) + crlf;
    text += QStringLiteral("#最大净重=%1克").arg(Weight1(stats.MaxNet)) + crlf;
    text += QStringLiteral("#平均净重=%1克").arg(Weight1(stats.AvgNet)) + crlf;
    text += QStringLiteral("#净重标准差=%1克").arg(FormatCurrency(stats.StdDevNet, 2)) + crlf;
    text += QStringLiteral("#称重时间,机台号,生产日期,毛重,管重,净重,称重人") + crlf;
    for (const TLCYWeightRec& r : weights_)
        text += RecordToCsvLine(r) + crlf;

    const QString encoding = CsvEncoding();
    try {
        return platform::EncodeText(text, encoding);
    } catch (const platform::EUnknownEncoding&) {
        throw EWeightGroup(
            QStringLiteral("不支持的CSV编码“%1”（配置项%2）").arg(encoding, kCsvEncodingKey));
    }
}

// ---------------------------------------------------------------------------------------
// Database exchange

QString TLCYWeightGroup::EncodeRecords() const {
    QStringList lines;
    lines.reserve(Count());
    for (const TLCYWeightRec& r : weights_)
        lines.append(RecordToCsvLine(r));
    return lines.join(u';');
}

void TLCYWeightGroup::UploadDefinition(bool queued) const {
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
        BackgroundDB().AddSQL(sql);
        return;
    }
    TSQLQueryEx q(fmDM().AppDB());
    q.SetParamCheck(false);
    q.SetSQL(sql);
    q.ExecSQL();
}

void TLCYWeightGroup::InsertRecordToDB(const TLCYWeightRec& rec) const {
    TSQLParams params;
    params.Text(QStringLiteral("cy_no"), cyNo_)
        .Text(QStringLiteral("cy_dir"), cyDir_)
        .Text(QStringLiteral("product_date"), FormatDate(rec.ProductDate))
        .Text(QStringLiteral("machine_num"), rec.MachineNum)
        .Number(QStringLiteral("gross_w"), Weight1(rec.GrossWeight))
        .Number(QStringLiteral("tube_w"), Weight1(rec.TubeWeight))
        .Text(QStringLiteral("weighter"), rec.Weighter)
        .Text(QStringLiteral("rec_time"), FormatDateTime(rec.RecTime));
    BackgroundDB().AddSQL(FinishSQL(kInsertWeightRecSQL, params));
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

QStringList SplitRecordLines(const QString& text) {
    // A double quote opens a quoted part only at the start of a field and closes it only
    // before a separator, so a stray quote inside a value spoils its own line alone.
    QStringList lines;
    QString piece;
    bool quoted = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"') {
                const QChar next = i + 1 < n ? text[i + 1] : QChar(u';');
                if (next == u',' || next == u';' || next == u'\r' || next == u'\n')
                    quoted = false;
            }
            piece += c;
            continue;
        }
        if (c == u';' || c == u'\r' || c == u'\n') {
            if (!piece.isEmpty())
                lines.append(piece);
            piece.clear();
            continue;
        }
        if (c == u'"' && (piece.isEmpty() || piece.back() == u','))
            quoted = true;
        piece += c;
    }
    if (!piece.isEmpty())
        lines.append(piece);
    return lines;
}

bool CsvLineToRecord(const QString& line, TLCYWeightRec& rec) {
    const std::optional<QStringList> fields = SplitCsvFields(line);
    if (!fields || fields->size() != 7)
        return false;
    const QStringList& f = *fields;
    const auto recTime = ParseDateTime(f[0].trimmed());
    const auto productDate = ParseDate(f[2].trimmed());
    const auto gross = ParseCurrency(f[3].trimmed());
    const auto tube = ParseCurrency(f[4].trimmed());
    if (!recTime || !productDate || !gross || !tube)
        return false;
    rec.RecTime = *recTime;
    rec.MachineNum = f[1];
    rec.ProductDate = *productDate;
    rec.GrossWeight = *gross;
    rec.TubeWeight = *tube;
    rec.Weighter = f[6];
    return true;
}

// ---------------------------------------------------------------------------------------
// TLCYWeightGroups

QString CsvEncoding() {
    const QString configured = AppConfig().ReadString(kCsvEncodingKey).trimmed();
    return configured.isEmpty() ? kDefaultCsvEncoding : configured;
}

QString WeightDataFolder() {
    const QString folder = TAppConfig::ProgramConfigDir() + QStringLiteral("称重记录/");
    QDir().mkpath(folder);
    return folder;
}

TLCYWeightGroups::TLCYWeightGroups()
    : indexFile_(WeightDataFolder() + QStringLiteral("group_list.txt")) {
    LoadIndex();
}

TLCYWeightGroups::~TLCYWeightGroups() {
    try {
        SaveIndex();
    } catch (const EWeightGroup& e) {
        LogError(e.Message());
    }
}

void TLCYWeightGroups::LoadIndex() {
    index_.clear();
    QFile file(indexFile_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        index_.emplace_back(line.left(eq).toString(), line.mid(eq + 1).toString());
    }
    SortIndex();
}

void TLCYWeightGroups::SaveIndex() const {
    if (index_.empty()) {
        if (QFile::exists(indexFile_) && !QFile::remove(indexFile_))
            throw EWeightGroup(QStringLiteral("删除文件失败：%1").arg(indexFile_));
        return;
    }
    QByteArray data;
    for (const QString& line : IndexLines())
        data += line.toUtf8() + "\r\n";
    WriteDataFile(indexFile_, data);
}

QStringList TLCYWeightGroups::IndexLines() const {
    QStringList lines;
    for (const auto& [name, file] : index_)
        lines.append(name + u'=' + file);
    return lines;
}

int TLCYWeightGroups::IndexOf(const QString& name) const {
    for (size_t i = 0; i < index_.size(); ++i)
        if (index_[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TLCYWeightGroups::SortIndex() {
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
        return Utf8Less(b.first + u'=' + b.second, a.first + u'=' + a.second);
    });
}

bool TLCYWeightGroups::Exists(const QString& name) const {
    return IndexOf(name) >= 0;
}

QString TLCYWeightGroups::UniqueName(const QString& base) const {
    if (!Exists(base))
        return base;
    for (int i = 1;; ++i) {
        const QString name = QStringLiteral("%1_%2").arg(base).arg(i);
        if (!Exists(name))
            return name;
    }
}

int TLCYWeightGroups::Add(std::unique_ptr<TLCYWeightGroup> group) {
    const QString name = group->GroupName();
    const QString file = group->FileName();
    groups_.push_back(std::move(group));
    const int at = IndexOf(name);
    if (at >= 0)
        index_[size_t(at)].second = file;
    else
        index_.emplace_back(name, file);
    SortIndex();
    SaveIndex();
    return IndexOf(name);
}

void TLCYWeightGroups::Remove(const QString& name) {
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const auto& g) { return g->GroupName() == name; });
    if (it != groups_.end())
        groups_.erase(it);
    const int at = IndexOf(name);
    if (at >= 0) {
        QFile::remove(WeightDataFolder() + index_[size_t(at)].second);
        index_.erase(index_.begin() + at);
    }
}

TLCYWeightGroup* TLCYWeightGroups::Find(const QString& name) {
    for (const auto& g : groups_)
        if (g->GroupName() == name)
            return g.get();
    const int at = IndexOf(name);
    if (at < 0)
        return nullptr;
    const QString path = WeightDataFolder() + index_[size_t(at)].second;
    if (!QFileInfo::exists(path))
        return nullptr;
    auto group = std::make_unique<TLCYWeightGroup>();
    if (!group->LoadFromFile(path))
        return nullptr;
    TLCYWeightGroup* found = group.get();
    Add(std::move(group));
    return found;
}

void TLCYWeightGroups::FillNames(QStringList& names) const {
    QStringList result;
    const QString folder = WeightDataFolder();
    for (const auto& [name, file] : index_)
        if (QFileInfo::exists(folder + file))
            result.append(name);
    names = result;
}

int TLCYWeightGroups::DownloadDefinitions() {
    if (!fmDM().AppConnected() && !fmDM().ConnectDatabases(false, false))
        return -1;
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("select grp_name,create_time,cy_no,cy_dir,netw_low_limit,filter_min,"
                            "filter_max from lcy_weight_group where grp_class=:grp_class "
                            "order by grp_name"));
    q.SetParam(QStringLiteral("grp_class"), LCY_GROUP_CLASS);
    q.Open();
    auto weight = [&](int column) {
        return ParseCurrency(q.Value(column).toString().trimmed()).value_or(Currency());
    };
    int created = 0;
    while (q.Next()) {
        const QString name = q.Value(0).toString();
        if (Exists(name))
            continue;
        auto group = std::make_unique<TLCYWeightGroup>();
        group->groupName_ = name;
        if (!q.Value(1).isNull())
            group->createTime_ = q.Value(1).toDateTime();
        group->cyNo_ = q.Value(2).toString();
        group->cyDir_ = q.Value(3).toString();
        group->netWeightLowLimit_ = weight(4);
        group->filterMinWeight_ = weight(5);
        group->filterMaxWeight_ = weight(6);
        group->nbOfFiltered_ = 0;
        group->SaveToFile();
        Add(std::move(group));
        ++created;
    }
    return created;
}

// ---------------------------------------------------------------------------------------

namespace {
std::unique_ptr<TLCYWeightGroups> gWeightGroups;
}

TLCYWeightGroups& WeightGroups() {
    if (!gWeightGroups)
        gWeightGroups = std::make_unique<TLCYWeightGroups>();
    return *gWeightGroups;
}

void FinalizeWeightGroups() {
    gWeightGroups.reset();
}
