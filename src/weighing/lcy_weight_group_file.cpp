// The group file: a UTF-8 XML document with the group, its product and one element per
// record; and its side log, which holds the changes since the file was last written whole.
#include "weighing/lcy_weight_group.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/xml_attr.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"
#include "weighing/lcy_weight_groups.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

const QString kRootElement = QStringLiteral("LCY_WEIGHT_GROUP");
const QString kDesc = QStringLiteral("【朔禾纤材公司】经纱称重记录");

Currency ReadWeight(const QXmlStreamAttributes& a, QLatin1String attr) {
    return ParseCurrency(a.value(attr).trimmed().toString()).value_or(Currency());
}

QDateTime ReadDateTime(const QXmlStreamAttributes& a, QLatin1String attr,
                       TLocalTimes* times = nullptr) {
    const QStringView text = a.value(attr);
    if (auto dt = times ? times->Parse(text) : ParseDateTime(text))
        return *dt;
    throw EWeightGroup(
        QStringLiteral("“%1”不是有效的日期时间（%2）").arg(text.toString(), QString(attr)));
}

QDate ReadDate(const QXmlStreamAttributes& a, QLatin1String attr) {
    const QStringView text = a.value(attr);
    if (auto d = ParseDate(text))
        return *d;
    throw EWeightGroup(
        QStringLiteral("“%1”不是有效的日期（%2）").arg(text.toString(), QString(attr)));
}

TLCYWeightRec ReadItem(const QXmlStreamAttributes& a, TLCYWeightGroup* group, TLocalTimes& times) {
    TLCYWeightRec r;
    r.Group = group;
    r.RecTime = ReadDateTime(a, QLatin1String("REC_TIME"), &times);
    r.MachineNum = XmlWritable(a.value(QLatin1String("MACHINE_NUM")));
    r.ProductDate = ReadDate(a, QLatin1String("PRODUCT_DATE"));
    r.GrossWeight = ReadWeight(a, QLatin1String("GROSS_WEIGHT"));
    r.TubeWeight = ReadWeight(a, QLatin1String("TUBE_WEIGHT"));
    r.Weighter = XmlWritable(a.value(QLatin1String("WEIGHTER")));
    return r;
}

// The product element's fields, as the file and the side log carry them.
struct TProductFields {
    QString CyNo, CyDir;
    Currency NetWeightLowLimit, FilterMinWeight, FilterMaxWeight;
    int32_t NbOfFiltered = 0;
};

TProductFields ReadProduct(const QXmlStreamAttributes& a) {
    TProductFields p;
    p.CyNo = XmlWritable(a.value(QLatin1String("CY_NO")));
    p.CyDir = XmlWritable(a.value(QLatin1String("CY_DIR")));
    p.NetWeightLowLimit = ReadWeight(a, QLatin1String("NET_WEIGHT_LOW_LIMIT"));
    p.FilterMinWeight = ReadWeight(a, QLatin1String("FILTER_MIN_WEIGHT"));
    p.FilterMaxWeight = ReadWeight(a, QLatin1String("FILTER_MAX_WEIGHT"));
    bool ok = false;
    const int n = a.value(QLatin1String("NB_OF_FILTERED")).trimmed().toInt(&ok);
    p.NbOfFiltered = ok ? n : 0;
    return p;
}

QString XmlError(const QXmlStreamReader& xml, const QString& path) {
    return QStringLiteral("%1（第%2行第%3列）：%4")
        .arg(xml.errorString())
        .arg(xml.lineNumber())
        .arg(xml.columnNumber())
        .arg(path);
}

// What a group file holds. The whole document is read before anything is judged, so a
// document that is not well-formed is reported as such wherever its fault lies, and the
// faults of a well-formed one in the order: root, GROUP, PRODUCT, WEIGHTS, creation time,
// records.
struct TGroupFile {
    QString GroupName;
    QDateTime CreateTime;
    TProductFields Product;
    std::vector<TLCYWeightRec> Records;
};

TGroupFile ParseGroupFile(const QByteArray& data, const QString& path, TLCYWeightGroup* group) {
    QXmlStreamReader xml(data);
    xml.setNamespaceProcessing(false);
    QString rootName;
    std::optional<QXmlStreamAttributes> groupAttrs, productAttrs;
    bool weightsSeen = false, inWeights = false;
    std::optional<QString> itemError;
    TLocalTimes times;
    TGroupFile f;
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1) {
                rootName = xml.qualifiedName().toString();
            } else if (depth == 2) {
                const QStringView name = xml.qualifiedName();
                if (!groupAttrs && name == u"GROUP") {
                    groupAttrs = xml.attributes();
                } else if (!productAttrs && name == u"PRODUCT") {
                    productAttrs = xml.attributes();
                } else if (!weightsSeen && name == u"WEIGHTS") {
                    weightsSeen = true;
                    inWeights = true;
                }
            } else if (depth == 3 && inWeights && !itemError) {
                try {
                    f.Records.push_back(ReadItem(xml.attributes(), group, times));
                } catch (const EWeightGroup& e) {
                    itemError = e.Message();
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            if (depth == 2)
                inWeights = false;
            --depth;
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        throw EWeightGroup(XmlError(xml, path));
    if (rootName != kRootElement)
        throw EWeightGroup(QStringLiteral("指定的称重记录文件不正确：%1").arg(path));
    auto missing = [&](const char* name) {
        return EWeightGroup(
            QStringLiteral("文件中没有%1元素：%2").arg(QString::fromLatin1(name), path));
    };
    if (!groupAttrs)
        throw missing("GROUP");
    if (!productAttrs)
        throw missing("PRODUCT");
    if (!weightsSeen)
        throw missing("WEIGHTS");
    f.GroupName = XmlWritable(groupAttrs->value(QLatin1String("GROUP_NAME")));
    f.CreateTime = ReadDateTime(*groupAttrs, QLatin1String("CREATE_TIME"));
    if (itemError)
        throw EWeightGroup(*itemError);
    f.Product = ReadProduct(*productAttrs);
    return f;
}

// The side log's entries replayed onto what the file holds. Each entry is one or more
// elements: a record (ITEM, as in the file), the product (PRODUCT, as in the file), a
// correction of the last record's gross weight (LAST), the removal of the last record
// (DELETE_LAST), and the mark that a record's row was queued (QUEUED, by the record's number
// among the log's records).
struct TReplay {
    int LogRecords = 0;
    std::vector<std::pair<int, TLCYWeightRec>> Owed;
};

TReplay ReplayLog(TGroupFile& f, const std::vector<QByteArray>& entries, const QString& logPath,
                  TLCYWeightGroup* group) {
    TReplay replay;
    if (entries.empty())
        return replay;
    qsizetype size = 16;
    for (const QByteArray& e : entries)
        size += e.size();
    QByteArray data;
    data.reserve(size);
    data += "<LOG>";
    for (const QByteArray& e : entries)
        data += e;
    data += "</LOG>";
    QXmlStreamReader xml(data);
    xml.setNamespaceProcessing(false);
    TLocalTimes times;
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            if (depth != 2)
                break;
            const QStringView name = xml.qualifiedName();
            const QXmlStreamAttributes a = xml.attributes();
            try {
                if (name == u"ITEM") {
                    f.Records.push_back(ReadItem(a, group, times));
                    replay.Owed.emplace_back(replay.LogRecords++, f.Records.back());
                } else if (name == u"QUEUED") {
                    if (const std::optional<int> seq = QueuedMarkSeq(a))
                        std::erase_if(replay.Owed, [&](const auto& o) { return o.first == *seq; });
                } else if (name == u"DELETE_LAST") {
                    if (!f.Records.empty())
                        f.Records.pop_back();
                } else if (name == u"LAST") {
                    if (!f.Records.empty())
                        f.Records.back().GrossWeight = ReadWeight(a, QLatin1String("GROSS_WEIGHT"));
                } else if (name == u"PRODUCT") {
                    f.Product = ReadProduct(a);
                } else {
                    throw EWeightGroup(QStringLiteral("不认识的记录“%1”").arg(name.toString()));
                }
            } catch (const EWeightGroup& e) {
                throw EWeightGroup(QStringLiteral("%1：%2").arg(e.Message(), logPath));
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        throw EWeightGroup(XmlError(xml, logPath));
    return replay;
}

void AppendProductAttrs(QByteArray& xml, const QString& cyNo, const QString& cyDir, Currency low,
                        Currency min, Currency max, int32_t filtered) {
    AppendXmlAttr(xml, "CY_NO", cyNo);
    AppendXmlAttr(xml, "CY_DIR", cyDir);
    AppendXmlAttr(xml, "NET_WEIGHT_LOW_LIMIT", Weight1(low));
    AppendXmlAttr(xml, "FILTER_MIN_WEIGHT", Weight1(min));
    AppendXmlAttr(xml, "FILTER_MAX_WEIGHT", Weight1(max));
    AppendXmlAttr(xml, "NB_OF_FILTERED", QString::number(filtered));
}

} // namespace

QByteArray TLCYWeightGroup::ItemXml(const TLCYWeightRec& r) {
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

QByteArray TLCYWeightGroup::ProductXml() const {
    QByteArray xml = "<PRODUCT";
    AppendProductAttrs(xml, cyNo_, cyDir_, netWeightLowLimit_, filterMinWeight_, filterMaxWeight_,
                       nbOfFiltered_);
    xml += "/>\n";
    return xml;
}

QByteArray TLCYWeightGroup::LastXml() const {
    QByteArray xml = "<LAST";
    AppendXmlAttr(xml, "GROSS_WEIGHT", FormatCurrency(weights_.back().GrossWeight, 2));
    xml += "/>\n";
    return xml;
}

void TLCYWeightGroup::TrimItemXml() const {
    if (itemXml_.size() > weights_.size())
        itemXml_.resize(weights_.size());
}

QString TLCYWeightGroup::SavePath() const {
    return WeightDataFolder() + FileName();
}

QString TLCYWeightGroup::SideLogFile() const {
    return TAppendLog::SideLogOf(SavePath());
}

int TLCYWeightGroup::SideLogEntries() const {
    return journal_ && journal_->Log().IsOpen() ? journal_->Log().EntryCount() : 0;
}

void TLCYWeightGroup::SaveToFile() {
    FinishStores();
    // The rows still owed are queued first: once the log starts afresh nothing says which
    // they were.
    if (journal_ && !journal_->Settle())
        throw EWeightGroup(QStringLiteral("称重记录的数据库插入未能排队，称重记录文件暂不整理：%1")
                               .arg(groupName_));

    // Each record's element is formatted once and kept: a compaction of a large group
    // would otherwise be dominated by formatting them all again.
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
    AppendProductAttrs(data, cyNo_, cyDir_, netWeightLowLimit_, filterMinWeight_, filterMaxWeight_,
                       nbOfFiltered_);
    data += "/>\n    <WEIGHTS>\n";
    for (const QByteArray& item : itemXml_)
        data += item;
    data += "    </WEIGHTS>\n</LCY_WEIGHT_GROUP>\n";
    QString path = SavePath();
    if (path != diskPath_ && QFileInfo(path).isFile()) {
        // A file this group did not come from belongs to another group (names that differ
        // only in characters a file name cannot hold, or a group whose index line was
        // lost): never overwritten; this group gets a file of its own.
        const QString stem = path.chopped(4);
        for (int i = 2;; ++i) {
            const QString free = QStringLiteral("%1~%2.xml").arg(stem).arg(i);
            if (!QFileInfo::exists(free) && !QFileInfo::exists(TAppendLog::SideLogOf(free))) {
                fileName_ = QFileInfo(free).fileName();
                path = free;
                break;
            }
        }
    }
    WriteDataFile(path, data);

    const TLogBase base = TLogBase::Of(data);
    const QString logPath = TAppendLog::SideLogOf(path);
    if (!journal_ || journal_->Log().Path() != logPath)
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
    // The old log no longer applies to the new file (its header names the old one).
    journal_->Restart(base);
    diskPath_ = path;
    diskBase_ = base;
    lastChanged_ = false;
}

TRecordJournal& TLCYWeightGroup::Journal() {
    EnsureLog();
    journal_->SetQueueFailureText(
        QStringLiteral("称重记录的数据库插入未能排队（%1）：").arg(groupName_));
    return *journal_;
}

void TLCYWeightGroup::EnsureLog() {
    if (journal_ && journal_->Log().IsOpen())
        return;
    const QString path = SavePath();
    if (diskPath_ != path || !diskBase_) {
        // Not read from its own file (new, renamed, or read elsewhere): written whole first.
        SaveToFile();
        return;
    }
    const QString logPath = TAppendLog::SideLogOf(path);
    if (!journal_ || journal_->Log().Path() != logPath)
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
    try {
        journal_->Log().Open(*diskBase_, true);
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
}

int TLCYWeightGroup::OpenForAppending() {
    const int requeued = Journal().QueueOwed();
    if (requeued > 0)
        LogInfo(QStringLiteral("称重记录组%1：%2条记录的数据库插入在中断后重新排队（可能重复）")
                    .arg(groupName_)
                    .arg(requeued));
    return requeued;
}

void TLCYWeightGroup::AppendEntry(QByteArray ops, bool sync) {
    if (!sync && !lastChanged_ && !storing_.empty()) {
        // Behind a record in flight: appended after it on the storage thread, so that the
        // screen does not wait for that record's sync. What cannot be written is logged;
        // the next change writes the window again.
        journal_->AppendLater(ops);
        return;
    }
    TRecordJournal& journal = Journal();
    if (lastChanged_ && !weights_.empty()) {
        ops.prepend(LastXml());
        sync = true; // a corrected weight does not follow from anything else
    }
    try {
        journal.Append(ops, sync);
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    lastChanged_ = false;
}

void TLCYWeightGroup::CompactIfLarge() {
    if (!journal_ || journal_->Log().Size() <= kCompactLogBytes)
        return;
    try {
        SaveToFile();
    } catch (const EWeightGroup& e) {
        // Everything is safe in the log; the fold is tried again later.
        LogError(e.Message());
    }
}

void TLCYWeightGroup::Compact() {
    FinishStores();
    if (journal_ && journal_->Log().IsOpen() &&
        (journal_->Log().EntryCount() > 0 || lastChanged_ || journal_->Owed() > 0))
        SaveToFile();
}

void TLCYWeightGroup::CloseFiles() {
    FinishStores();
    if (!journal_ || !journal_->Log().IsOpen())
        return;
    Compact();
    journal_->Log().Remove();
}

void TLCYWeightGroup::DropFiles() {
    FinishStores();
    if (journal_) {
        journal_->SetQueueFailureText(
            QStringLiteral("称重记录的数据库插入未能排队（%1）：").arg(groupName_));
        if (!journal_->Settle())
            throw EWeightGroup(QStringLiteral("称重记录的数据库插入未能排队：%1").arg(groupName_));
        journal_->Forget();
    }
    diskPath_.clear();
    diskBase_.reset();
    lastChanged_ = false;
}

bool TLCYWeightGroup::LoadFromFile(const QString& path, QString* error) {
    FinishStores();
    QString failure;
    try {
        QFile file;
        const int fd = platform::OpenDataFile(path);
        if (fd == -ENOENT)
            throw EWeightGroup(QStringLiteral("指定的称重记录文件不存在：%1").arg(path));
        if (fd == -ELOOP)
            throw EWeightGroup(QStringLiteral("称重记录文件是符号链接，不是文件：%1").arg(path));
        if (fd < 0)
            throw EWeightGroup(QStringLiteral("%1：%2").arg(platform::SystemErrorText(-fd), path));
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw EWeightGroup(QStringLiteral("%1：%2").arg(file.errorString(), path));
        }
        const QByteArray data = file.readAll();
        file.close();
        // Read everything first, so that a failure leaves the group as it was.
        TGroupFile f = ParseGroupFile(data, path, this);
        const TLogBase base = TLogBase::Of(data);
        const QString logPath = TAppendLog::SideLogOf(path);
        TReplay replay;
        try {
            replay = ReplayLog(f, TAppendLog::Read(logPath, base).Entries, logPath, this);
        } catch (const EAppendLog& e) {
            throw EWeightGroup(e.Message());
        }

        // The group now stands for the file just read; a log of what it was before stays
        // on the disk with its own file.
        if (journal_)
            journal_->Log().Close();
        groupName_ = f.GroupName;
        createTime_ = f.CreateTime;
        cyNo_ = f.Product.CyNo;
        cyDir_ = f.Product.CyDir;
        netWeightLowLimit_ = f.Product.NetWeightLowLimit;
        filterMinWeight_ = f.Product.FilterMinWeight;
        filterMaxWeight_ = f.Product.FilterMaxWeight;
        nbOfFiltered_ = f.Product.NbOfFiltered;
        weights_ = std::move(f.Records);
        itemXml_.clear();
        diskPath_ = path;
        diskBase_ = base;
        lastChanged_ = false;
        TRecordJournal::TReplay rows;
        auto owed = replay.Owed.begin();
        for (int seq = 0; seq < replay.LogRecords; ++seq) {
            const bool unmarked = owed != replay.Owed.end() && owed->first == seq;
            rows.Record(unmarked ? std::optional(RowOf((owed++)->second)) : std::nullopt);
        }
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
        journal_->Adopt(std::move(rows));
        return true;
    } catch (const EAppError& e) {
        failure = e.Message();
    }
    if (error)
        *error = QStringLiteral("读入称重记录失败：%1").arg(failure);
    return false;
}
