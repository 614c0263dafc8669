#include "weighing/lcy_weight_group_file.h"

#include "config/date_time.h"
#include "config/error_words.h"
#include "config/xml_attr.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"

#include <QFile>
#include <QXmlStreamReader>

#include <cerrno>
#include <optional>
#include <unistd.h>

void WriteDataFile(const QString& path, const QByteArray& data) {
    if (int err = platform::WriteFileAtomically(path, data))
        throw EWeightGroup(
            QStringLiteral("写入文件失败：%1（%2）").arg(path, OperatorSystemError(err)));
}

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

TLCYWeightRec ReadItem(const QXmlStreamAttributes& a, TLocalTimes& times) {
    TLCYWeightRec r;
    r.RecTime = ReadDateTime(a, QLatin1String("REC_TIME"), &times);
    r.MachineNum = XmlWritable(a.value(QLatin1String("MACHINE_NUM")));
    r.ProductDate = ReadDate(a, QLatin1String("PRODUCT_DATE"));
    r.GrossWeight = ReadWeight(a, QLatin1String("GROSS_WEIGHT"));
    r.TubeWeight = ReadWeight(a, QLatin1String("TUBE_WEIGHT"));
    r.Weighter = XmlWritable(a.value(QLatin1String("WEIGHTER")));
    return r;
}

// The product element's fields, as the file and the side log carry them.
void ReadProduct(const QXmlStreamAttributes& a, TLCYGroupHeader& h) {
    h.CyNo = XmlWritable(a.value(QLatin1String("CY_NO")));
    h.CyDir = XmlWritable(a.value(QLatin1String("CY_DIR")));
    h.NetWeightLowLimit = ReadWeight(a, QLatin1String("NET_WEIGHT_LOW_LIMIT"));
    h.FilterMinWeight = ReadWeight(a, QLatin1String("FILTER_MIN_WEIGHT"));
    h.FilterMaxWeight = ReadWeight(a, QLatin1String("FILTER_MAX_WEIGHT"));
    bool ok = false;
    const int n = a.value(QLatin1String("NB_OF_FILTERED")).trimmed().toInt(&ok);
    h.NbOfFiltered = ok ? n : 0;
}

void AppendProductAttrs(QByteArray& xml, const TLCYGroupHeader& h) {
    AppendXmlAttr(xml, "CY_NO", h.CyNo);
    AppendXmlAttr(xml, "CY_DIR", h.CyDir);
    AppendXmlAttr(xml, "NET_WEIGHT_LOW_LIMIT", Weight1(h.NetWeightLowLimit));
    AppendXmlAttr(xml, "FILTER_MIN_WEIGHT", Weight1(h.FilterMinWeight));
    AppendXmlAttr(xml, "FILTER_MAX_WEIGHT", Weight1(h.FilterMaxWeight));
    AppendXmlAttr(xml, "NB_OF_FILTERED", QString::number(h.NbOfFiltered));
}

// Appends `parts` with one allocation, leaving room for `more` bytes after them.
void AppendAll(QByteArray& data, const std::vector<QByteArray>& parts, qsizetype more) {
    qsizetype size = data.size() + more;
    for (const QByteArray& p : parts)
        size += p.size();
    data.reserve(size);
    for (const QByteArray& p : parts)
        data += p;
}

// Hands every start element of the document to `onStart` with its depth (the root is 1);
// a document that is not well-formed throws EWeightGroup naming `path`.
template <class OnStart>
void ForEachElement(const QByteArray& data, const QString& path, const OnStart& onStart) {
    QXmlStreamReader xml(data);
    xml.setNamespaceProcessing(false);
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement)
            onStart(xml, ++depth);
        else if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    if (xml.hasError())
        throw EWeightGroup(QStringLiteral("%1（第%2行第%3列）：%4")
                               .arg(xml.errorString())
                               .arg(xml.lineNumber())
                               .arg(xml.columnNumber())
                               .arg(path));
}

// The whole document is read before anything is judged, so a document that is not
// well-formed is reported as such wherever its fault lies, and the faults of a well-formed
// one in the order: root, GROUP, PRODUCT, WEIGHTS, creation time, records.
void ParseGroupFile(const QByteArray& data, const QString& path, TGroupFileRead& f) {
    QString rootName;
    std::optional<QXmlStreamAttributes> groupAttrs, productAttrs;
    bool weightsSeen = false, inWeights = false;
    std::optional<QString> itemError;
    TLocalTimes times;
    ForEachElement(data, path, [&](const QXmlStreamReader& xml, int depth) {
        if (depth == 1) {
            rootName = xml.qualifiedName().toString();
        } else if (depth == 2) {
            // The elements below this one are records only under the first WEIGHTS.
            inWeights = false;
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
                f.Records.push_back(ReadItem(xml.attributes(), times));
            } catch (const EWeightGroup& e) {
                itemError = QStringLiteral("第%1条记录（第%2行）：%3：%4")
                                .arg(f.Records.size() + 1)
                                .arg(xml.lineNumber())
                                .arg(e.Message(), path);
            }
        }
    });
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
    f.Header.GroupName = XmlWritable(groupAttrs->value(QLatin1String("GROUP_NAME")));
    try {
        f.Header.CreateTime = ReadDateTime(*groupAttrs, QLatin1String("CREATE_TIME"));
    } catch (const EWeightGroup& e) {
        throw EWeightGroup(QStringLiteral("%1：%2").arg(e.Message(), path));
    }
    if (itemError)
        throw EWeightGroup(*itemError);
    ReadProduct(*productAttrs, f.Header);
}

// The side log's entries replayed onto what the file holds. Each entry is one or more
// elements: a record (ITEM, as in the file), the product (PRODUCT, as in the file), a
// correction of the last record's gross weight (LAST), the removal of the last record
// (DELETE_LAST), and the mark that a record's row was queued (QUEUED, by the record's number
// among the log's records).
void ReplayLog(TGroupFileRead& f, const std::vector<QByteArray>& entries, const QString& logPath,
               TGroupRowOf rowOf) {
    if (entries.empty())
        return;
    QByteArray data = "<LOG>";
    AppendAll(data, entries, 8);
    data += "</LOG>";
    TLocalTimes times;
    ForEachElement(data, logPath, [&](const QXmlStreamReader& xml, int depth) {
        if (depth != 2)
            return;
        const QStringView name = xml.qualifiedName();
        const QXmlStreamAttributes a = xml.attributes();
        try {
            if (name == u"ITEM") {
                try {
                    f.Records.push_back(ReadItem(a, times));
                } catch (const EWeightGroup& e) {
                    throw EWeightGroup(QStringLiteral("第%1条记录：%2")
                                           .arg(f.Records.size() + 1)
                                           .arg(e.Message()));
                }
                f.Rows.Record(rowOf(f.Header, f.Records.back()));
            } else if (name == u"QUEUED") {
                if (const std::optional<int> seq = QueuedMarkSeq(a))
                    f.Rows.Mark(*seq);
            } else if (name == u"DELETE_LAST") {
                if (!f.Records.empty())
                    f.Records.pop_back();
            } else if (name == u"LAST") {
                if (!f.Records.empty())
                    f.Records.back().GrossWeight = ReadWeight(a, QLatin1String("GROSS_WEIGHT"));
            } else if (name == u"PRODUCT") {
                ReadProduct(a, f.Header);
            } else {
                throw EWeightGroup(QStringLiteral("不认识的记录“%1”").arg(name.toString()));
            }
        } catch (const EWeightGroup& e) {
            throw EWeightGroup(QStringLiteral("%1：%2").arg(e.Message(), logPath));
        }
    });
}

QByteArray ReadDataFile(const QString& path) {
    QByteArray data;
    const int err = platform::ReadDataFile(path, &data);
    if (err == ENOENT)
        throw EWeightGroup(QStringLiteral("指定的称重记录文件不存在：%1").arg(path));
    if (err == ELOOP)
        throw EWeightGroup(QStringLiteral("称重记录文件是符号链接，不是文件：%1").arg(path));
    if (err != 0)
        throw EWeightGroup(QStringLiteral("%1：%2").arg(OperatorSystemError(err), path));
    return data;
}

} // namespace

QByteArray GroupItemXml(const TLCYWeightRec& r) {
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

TLCYWeightRec ReadBackItem(const QByteArray& item, const TLCYWeightRec& rec) {
    QXmlStreamReader xml(item);
    if (!xml.readNextStartElement() || xml.qualifiedName() != u"ITEM")
        return rec;
    try {
        TLocalTimes times;
        TLCYWeightRec back = ReadItem(xml.attributes(), times);
        back.Group = rec.Group;
        return back;
    } catch (const EWeightGroup&) {
        return rec;
    }
}

QByteArray GroupProductXml(const TLCYGroupHeader& header) {
    QByteArray xml = "<PRODUCT";
    AppendProductAttrs(xml, header);
    xml += "/>\n";
    return xml;
}

QByteArray GroupLastXml(const TLCYWeightRec& last) {
    QByteArray xml = "<LAST";
    AppendXmlAttr(xml, "GROSS_WEIGHT", FormatCurrency(last.GrossWeight, 2));
    xml += "/>\n";
    return xml;
}

QByteArray GroupDeleteLastXml() {
    return QByteArrayLiteral("<DELETE_LAST/>\n");
}

QByteArray GroupFileXml(const TLCYGroupHeader& header, const std::vector<QByteArray>& items) {
    QByteArray data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP";
    AppendXmlAttr(data, "DESC", kDesc);
    data += ">\n    <GROUP";
    AppendXmlAttr(data, "GROUP_NAME", header.GroupName);
    AppendXmlAttr(data, "CREATE_TIME", FormatDateTime(header.CreateTime));
    data += "/>\n    <PRODUCT";
    AppendProductAttrs(data, header);
    data += "/>\n    <WEIGHTS>\n";
    AppendAll(data, items, 64);
    data += "    </WEIGHTS>\n</LCY_WEIGHT_GROUP>\n";
    return data;
}

TGroupFileRead ReadGroupFile(const QString& path, TGroupRowOf rowOf) {
    const QByteArray data = ReadDataFile(path);
    TGroupFileRead f;
    ParseGroupFile(data, path, f);
    f.Base = TLogBase::Of(data);
    const QString logPath = TAppendLog::SideLogOf(path);
    std::vector<QByteArray> entries;
    try {
        entries = TAppendLog::Read(logPath, f.Base).Entries;
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    ReplayLog(f, entries, logPath, rowOf);
    return f;
}
