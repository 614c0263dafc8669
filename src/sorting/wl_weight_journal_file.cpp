#include "sorting/wl_weight_journal_file.h"

#include "config/date_time.h"
#include "config/xml_attr.h"
#include "sorting/wl_partition_rules.h"

#include <QVarLengthArray>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

const QString kJournalDesc = QStringLiteral("[朔禾纤材公司] 维络产品称重记录");

Currency ReadCurrency(const QString& text) {
    return ParseCurrency(text.trimmed()).value_or(Currency());
}

EWeightPartition FormatError(const QString& path, const QString& what) {
    return EWeightPartition(QStringLiteral("文件格式错误：%1（%2）").arg(path, what));
}

QString JournalTime(const TWeightRec& r) {
    const QDateTime& t = r.WeighingTime;
    if (!t.isValid())
        return r.WeighingTimeAsRead;
    return t.time() == QTime(0, 0) ? FormatDate(t.date()) : FormatDateTime(t);
}

TRowLot& Lot(TWeightRec& r) {
    if (!r.RowLot)
        r.RowLot.emplace();
    return *r.RowLot;
}

// One attribute of a WEIGHT element into its record, the same for both readers. A date that
// does not read stays invalid with its text (a missing one has the empty text).
void Assign(TWeightRec& r, QAnyStringView attr, const QString& value, TLocalTimes& times) {
    if (attr == QLatin1StringView("RULE_NAME")) {
        r.RuleName = value;
    } else if (attr == QLatin1StringView("CY_CLASS")) {
        r.CyClass = value;
    } else if (attr == QLatin1StringView("PRODUCT_MACHINE")) {
        r.ProductMachine = value;
    } else if (attr == QLatin1StringView("PRODUCT_DATE")) {
        const std::optional<QDate> date = ParseDate(value);
        r.ProductDate = date.value_or(QDate());
        r.ProductDateAsRead = date ? QString() : XmlWritable(value);
    } else if (attr == QLatin1StringView("GROSS_W")) {
        r.GrossW = ReadCurrency(value);
    } else if (attr == QLatin1StringView("TARE_W")) {
        r.TareW = ReadCurrency(value);
    } else if (attr == QLatin1StringView("WEIGHTING_TIME")) {
        // A date alone is midnight.
        const std::optional<QDateTime> time = times.Parse(value);
        r.WeighingTime = time.value_or(QDateTime());
        r.WeighingTimeAsRead = time ? QString() : XmlWritable(value);
    } else if (attr == QLatin1StringView("CY_NO")) {
        Lot(r).CyNo = value;
    } else if (attr == QLatin1StringView("CY_DIR")) {
        Lot(r).CyDir = value;
    } else if (attr == QLatin1StringView("WEIGHTER")) {
        r.Weighter = value;
    }
}

TWeightRec ReadRecord(const QXmlStreamAttributes& attrs, TLocalTimes& times) {
    TWeightRec r;
    for (const QXmlStreamAttribute& a : attrs)
        Assign(r, a.qualifiedName(), a.value().toString(), times);
    return r;
}

// The journal as the program writes it, read straight from its bytes: a declaration, a root
// element, empty WEIGHT elements with attributes, blanks between them. Anything else
// (comments, text, nested elements, unusual entities, names with a prefix, another encoding,
// anything XML forbids) gives nullopt, and the XML reader, which also names the errors, reads
// the file instead. What it reads, it reads as the XML reader does.
class TFastJournalReader {
public:
    TFastJournalReader(const QByteArray& data, TLocalTimes& times)
        : p_(data.constData()), end_(data.constData() + data.size()), times_(times) {}

    std::optional<std::vector<TWeightRec>> Read() {
        std::vector<TWeightRec> records;
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;
        if (Starts("<?xml") && !Declaration())
            return std::nullopt;
        SkipBlanks();
        QByteArrayView root;
        bool empty = false;
        if (!StartTag(root, nullptr, empty))
            return std::nullopt;
        if (!empty) {
            for (;;) {
                SkipBlanks();
                if (Starts("</")) {
                    p_ += 2;
                    if (Name() != root)
                        return std::nullopt;
                    SkipBlanks();
                    if (p_ >= end_ || *p_ != '>')
                        return std::nullopt;
                    ++p_;
                    break;
                }
                TWeightRec r;
                QByteArrayView name;
                bool childEmpty = false;
                if (!StartTag(name, &r, childEmpty) || !childEmpty)
                    return std::nullopt;
                records.push_back(std::move(r));
            }
        }
        SkipBlanks();
        if (p_ != end_)
            return std::nullopt;
        return records;
    }

private:
    static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // ASCII names without a namespace prefix.
    static bool IsNameStart(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }
    static bool IsNameChar(char c) {
        return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    void SkipBlanks() {
        while (p_ < end_ && IsBlank(*p_))
            ++p_;
    }
    bool Starts(const char* s) const {
        const size_t n = std::strlen(s);
        return size_t(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    QByteArrayView Name() {
        const char* start = p_;
        if (p_ < end_ && IsNameStart(*p_))
            while (p_ < end_ && IsNameChar(*p_))
                ++p_;
        return QByteArrayView(start, p_ - start);
    }

    // `name="value"` (or in single quotes) after at least one blank, the raw value in `raw`.
    bool Attribute(QByteArrayView& name, QByteArrayView& raw) {
        const char* before = p_;
        SkipBlanks();
        if (p_ == before)
            return false; // attributes are separated by blanks
        name = Name();
        if (name.isEmpty())
            return false;
        SkipBlanks();
        if (p_ >= end_ || *p_ != '=')
            return false;
        ++p_;
        SkipBlanks();
        if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
            return false;
        const char quote = *p_++;
        const char* start = p_;
        while (p_ < end_ && *p_ != quote)
            ++p_;
        if (p_ >= end_)
            return false;
        raw = QByteArrayView(start, p_ - start);
        ++p_;
        return true;
    }

    // `<?xml version="1.0"` with at most the encoding UTF-8 and the standalone flag, in this
    // order: any other is for the XML reader to judge (another encoding reads otherwise).
    bool Declaration() {
        p_ += 5; // "<?xml"
        QByteArrayView name, value;
        if (!Attribute(name, value) || name != "version" || value != "1.0")
            return false;
        const char* before = p_;
        if (Attribute(name, value) && name == "encoding") {
            if (value.compare("utf-8", Qt::CaseInsensitive) != 0)
                return false;
            before = p_;
        }
        p_ = before;
        if (Attribute(name, value) && name == "standalone") {
            if (value != "yes" && value != "no")
                return false;
            before = p_;
        }
        p_ = before;
        SkipBlanks();
        if (!Starts("?>"))
            return false;
        p_ += 2;
        return true;
    }

    // "<name attr="value" ...>" or ".../>"; the attributes go into `rec` when given.
    bool StartTag(QByteArrayView& name, TWeightRec* rec, bool& empty) {
        if (p_ >= end_ || *p_ != '<')
            return false;
        ++p_;
        name = Name();
        if (name.isEmpty())
            return false;
        QVarLengthArray<QByteArrayView, 12> seen;
        for (;;) {
            const char* before = p_;
            SkipBlanks();
            if (p_ >= end_)
                return false;
            if (*p_ == '>') {
                ++p_;
                empty = false;
                return true;
            }
            if (Starts("/>")) {
                p_ += 2;
                empty = true;
                return true;
            }
            p_ = before;
            QByteArrayView attr, raw;
            if (!Attribute(attr, raw))
                return false;
            if (std::find(seen.begin(), seen.end(), attr) != seen.end())
                return false; // an attribute given twice
            seen.append(attr);
            std::optional<QString> value = Unescape(raw);
            if (!value)
                return false;
            if (rec)
                Assign(*rec, QLatin1StringView(attr), *value, times_);
        }
    }

    // The number of a character reference ("#65", "#x41"), when it names a character XML
    // allows.
    static std::optional<char32_t> CharRef(QByteArrayView ref) {
        const bool hex = ref.startsWith("#x");
        const QByteArrayView digits = ref.sliced(hex ? 2 : 1);
        if (digits.isEmpty())
            return std::nullopt;
        char32_t code = 0;
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return std::nullopt;
            code = code * (hex ? 16 : 10) + char32_t(d);
            if (code > 0x10FFFF)
                return std::nullopt;
        }
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                             (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
        if (!allowed)
            return std::nullopt;
        return code;
    }

    static std::optional<QString> Unescape(QByteArrayView raw) {
        bool plain = true;
        for (char c : raw) {
            if (uchar(c) < 0x20 || c == '&' || c == '<' || uchar(c) == 0xEF) {
                plain = false;
                break;
            }
        }
        if (plain)
            return QString::fromUtf8(raw);
        QByteArray out;
        out.reserve(raw.size());
        for (qsizetype i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '<')
                return std::nullopt;
            if (c == '\r' || c == '\n' || c == '\t') {
                // Blanks become spaces, a line end (CR LF too) one space: line ends are one
                // line feed before attribute values are normalised.
                if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
                    ++i;
                out += ' ';
                continue;
            }
            if (uchar(c) < 0x20)
                return std::nullopt; // control characters XML does not allow
            // U+FFFE and U+FFFF: not characters in XML either.
            if (uchar(c) == 0xEF && i + 2 < raw.size() && uchar(raw[i + 1]) == 0xBF &&
                (uchar(raw[i + 2]) == 0xBE || uchar(raw[i + 2]) == 0xBF))
                return std::nullopt;
            if (c != '&') {
                out += c;
                continue;
            }
            const qsizetype semi = raw.indexOf(';', i);
            if (semi < 0)
                return std::nullopt;
            const QByteArrayView entity = raw.sliced(i + 1, semi - i - 1);
            if (entity == "amp")
                out += '&';
            else if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "quot")
                out += '"';
            else if (entity == "apos")
                out += '\'';
            else if (entity.startsWith('#')) {
                const std::optional<char32_t> ch = CharRef(entity);
                if (!ch)
                    return std::nullopt;
                out += QString::fromUcs4(&*ch, 1).toUtf8();
            } else {
                return std::nullopt;
            }
            i = semi;
        }
        return QString::fromUtf8(out);
    }

    const char* p_;
    const char* end_;
    TLocalTimes& times_;
};

} // namespace

std::optional<std::vector<TWeightRec>> ReadJournalFast(const QByteArray& data) {
    if (!QUtf8StringView(data).isValidUtf8())
        return std::nullopt;
    TLocalTimes times;
    return TFastJournalReader(data, times).Read();
}

std::vector<TWeightRec> ParseJournal(const QByteArray& data, const QString& path) {
    if (auto records = ReadJournalFast(data))
        return std::move(*records);
    TLocalTimes times;
    std::vector<TWeightRec> records;
    QXmlStreamReader xml(data);
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 2)
                records.push_back(ReadRecord(xml.attributes(), times));
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Characters:
            if (depth == 1 && !xml.isWhitespace())
                throw FormatError(path,
                                  QStringLiteral("第%1行：记录之间有文字").arg(xml.lineNumber()));
            break;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
        case QXmlStreamReader::EntityReference:
            if (depth == 1)
                throw FormatError(
                    path, QStringLiteral("第%1行：记录之间有不是元素的内容").arg(xml.lineNumber()));
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        throw FormatError(path, QStringLiteral("第%1行第%2列：%3")
                                    .arg(xml.lineNumber())
                                    .arg(xml.columnNumber())
                                    .arg(xml.errorString()));
    return records;
}

QByteArray JournalRecordXml(const TWeightRec& r) {
    QByteArray xml;
    xml.reserve(220);
    xml += "    <WEIGHT";
    AppendXmlAttr(xml, "RULE_NAME", r.RuleName);
    AppendXmlAttr(xml, "CY_CLASS", r.CyClass);
    AppendXmlAttr(xml, "PRODUCT_MACHINE", r.ProductMachine);
    AppendXmlAttr(xml, "PRODUCT_DATE", ProductDateText(r));
    AppendXmlAttr(xml, "GROSS_W", FormatCurrency(r.GrossW, 1));
    AppendXmlAttr(xml, "TARE_W", FormatCurrency(r.TareW, 1));
    AppendXmlAttr(xml, "WEIGHTING_TIME", JournalTime(r));
    xml += "/>\n";
    return xml;
}

QByteArray JournalLogEntryXml(const TWeightRec& r) {
    QByteArray xml = JournalRecordXml(r);
    if (!r.RowLot)
        return xml;
    xml.chop(3); // "/>\n"
    AppendXmlAttr(xml, "CY_NO", r.RowLot->CyNo);
    AppendXmlAttr(xml, "CY_DIR", r.RowLot->CyDir);
    AppendXmlAttr(xml, "WEIGHTER", r.Weighter);
    xml += "/>\n";
    return xml;
}

QByteArray JournalXml(const std::vector<QByteArray>& items) {
    qsizetype size = 200;
    for (const QByteArray& item : items)
        size += item.size();
    QByteArray data;
    data.reserve(size);
    data += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WEIGHTS";
    AppendXmlAttr(data, "DESC", kJournalDesc);
    data += ">\n";
    for (const QByteArray& item : items)
        data += item;
    data += "</WEIGHTS>\n";
    return data;
}

QByteArray JournalXml(const std::vector<TWeightRec>& records) {
    QByteArray data;
    data.reserve(qsizetype(records.size()) * 200 + 200);
    data += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WEIGHTS";
    AppendXmlAttr(data, "DESC", kJournalDesc);
    data += ">\n";
    for (const TWeightRec& r : records)
        data += JournalRecordXml(r);
    data += "</WEIGHTS>\n";
    return data;
}
