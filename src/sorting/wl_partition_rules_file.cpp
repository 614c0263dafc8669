#include "sorting/wl_partition_rules_file.h"

#include "config/error_words.h"
#include "config/utils.h"
#include "config/xml_attr.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"
#include "weighing/lcy_weight_group_model.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString kRulesDesc = QStringLiteral("【朔禾纤材公司】维络产品重量分组规则");

Currency ReadCurrency(const QString& text) {
    return ParseCurrency(text.trimmed()).value_or(Currency());
}

int32_t ReadInt(const QString& text) {
    bool ok = false;
    const int32_t n = text.trimmed().toInt(&ok);
    return ok ? n : 0;
}

// Text nodes that are only blanks are formatting; anything else beside the elements is a
// format error.
bool IsBlankText(const QDomNode& node) {
    return node.isText() && node.nodeValue().trimmed().isEmpty();
}

EWeightPartition FormatError(const QString& path, const QString& what) {
    return EWeightPartition(QStringLiteral("文件格式错误：%1（%2）").arg(path, what));
}

void SaveToXML(QXmlStreamWriter& xml, const TWLWeightPartitionRule& rule) {
    xml.writeStartElement(QStringLiteral("RULE"));
    xml.writeAttribute(QStringLiteral("RULE_NAME"), rule.RuleName);
    xml.writeAttribute(QStringLiteral("CLASS_A_CY_NO"), rule.CyNoA);
    xml.writeAttribute(QStringLiteral("CLASS_A_CY_DIR"), rule.CyDirA);
    xml.writeAttribute(QStringLiteral("CLASS_B_CY_NO"), rule.CyNoB);
    xml.writeAttribute(QStringLiteral("CLASS_B_CY_DIR"), rule.CyDirB);
    xml.writeAttribute(QStringLiteral("WEIGHT_RATIO"), FormatCurrency(rule.WeightRatio, 4));
    xml.writeStartElement(QStringLiteral("WEIGHT_RANGES"));
    for (int i = 0; i < rule.RangeCount; ++i) {
        const TWeightRangePair& p = rule.RangePairs[size_t(i)];
        xml.writeEmptyElement(QStringLiteral("WEIGHT_RANGE"));
        xml.writeAttribute(QStringLiteral("MIN_VALUE_A"), Weight1(p.RangeA.MinW));
        xml.writeAttribute(QStringLiteral("MAX_VALUE_A"), Weight1(p.RangeA.MaxW));
        xml.writeAttribute(QStringLiteral("COUNT_A"), QString::number(p.RangeA.Count));
        xml.writeAttribute(QStringLiteral("MIN_VALUE_B"), Weight1(p.RangeB.MinW));
        xml.writeAttribute(QStringLiteral("MAX_VALUE_B"), Weight1(p.RangeB.MaxW));
        xml.writeAttribute(QStringLiteral("COUNT_B"), QString::number(p.RangeB.Count));
    }
    xml.writeEndElement();
    xml.writeEndElement();
}

void LoadFromXML(const QDomElement& e, TWLWeightPartitionRule& rule) {
    rule.RuleName = e.attribute(QStringLiteral("RULE_NAME"));
    rule.CyNoA = e.attribute(QStringLiteral("CLASS_A_CY_NO"));
    rule.CyDirA = e.attribute(QStringLiteral("CLASS_A_CY_DIR"));
    rule.CyNoB = e.attribute(QStringLiteral("CLASS_B_CY_NO"));
    rule.CyDirB = e.attribute(QStringLiteral("CLASS_B_CY_DIR"));
    rule.WeightRatio = ReadCurrency(e.attribute(QStringLiteral("WEIGHT_RATIO")));
    rule.RangeCount = 0;
    const QDomElement ranges = e.firstChildElement(QStringLiteral("WEIGHT_RANGES"));
    for (QDomNode n = ranges.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (IsBlankText(n))
            continue;
        if (!n.isElement())
            throw EWeightPartition(
                QStringLiteral("规则[%1]的WEIGHT_RANGES中有不是元素的内容").arg(rule.RuleName));
        const QDomElement r = n.toElement();
        // Taken as stored: the bounds are not put in order here.
        rule.AddRangePair(Currency(), Currency(), Currency(), Currency());
        TWeightRangePair& p = rule.RangePairs[size_t(rule.RangeCount - 1)];
        p.RangeA.MinW = ReadCurrency(r.attribute(QStringLiteral("MIN_VALUE_A")));
        p.RangeA.MaxW = ReadCurrency(r.attribute(QStringLiteral("MAX_VALUE_A")));
        p.RangeA.Count = ReadInt(r.attribute(QStringLiteral("COUNT_A")));
        p.RangeB.MinW = ReadCurrency(r.attribute(QStringLiteral("MIN_VALUE_B")));
        p.RangeB.MaxW = ReadCurrency(r.attribute(QStringLiteral("MAX_VALUE_B")));
        p.RangeB.Count = ReadInt(r.attribute(QStringLiteral("COUNT_B")));
    }
}

} // namespace

void WritePartitionFile(const QString& path, const QByteArray& data) {
    if (int err = platform::WriteFileAtomically(path, data))
        throw EWeightPartition(
            QStringLiteral("写入文件失败：%1（%2）").arg(path, OperatorSystemError(err)));
}

void RemovePartitionWriteLeftovers(const QString& path) {
    const QFileInfo info(path);
    const QString log = info.fileName() + QStringLiteral(".log");
    RemoveCutShortWrites(info.absolutePath(), [&](const QString& file) {
        return file == info.fileName() || file == log;
    });
}

QByteArray RulesXml(const TWLPartitionRuleList& rules) {
    // The declaration names the encoding in lower case, as the file always did.
    QByteArray body;
    QXmlStreamWriter xml(&body);
    xml.setAutoFormatting(true);
    xml.writeStartElement(kRulesRootElement);
    xml.writeAttribute(QStringLiteral("DESC"), kRulesDesc);
    for (int i = 0; i < rules.Count(); ++i)
        SaveToXML(xml, *rules.Items(i));
    xml.writeEndElement();
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body + '\n';
}

std::vector<std::unique_ptr<TWLWeightPartitionRule>> ParseRulesXml(const QByteArray& data,
                                                                   const QString& path) {
    QDomDocument doc;
    QString error;
    int line = 0, column = 0;
    if (!doc.setContent(data, &error, &line, &column))
        throw FormatError(path,
                          QStringLiteral("第%1行第%2列：%3").arg(line).arg(column).arg(error));
    const QDomElement root = doc.documentElement();
    // Another program's file, or another kind of ours: never taken for an empty list (which
    // would overwrite it at the end).
    if (root.tagName() != kRulesRootElement)
        throw FormatError(
            path, QStringLiteral("根元素是%1，不是%2").arg(root.tagName(), kRulesRootElement));
    std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules;
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (IsBlankText(n))
            continue;
        if (!n.isElement())
            throw FormatError(path, QStringLiteral("规则列表中有不是元素的内容"));
        auto rule = std::make_unique<TWLWeightPartitionRule>();
        try {
            LoadFromXML(n.toElement(), *rule);
        } catch (const EWeightPartition& e) {
            throw FormatError(path, e.Message());
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

namespace {

void AppendPlace(QByteArray& entry, const TJournalPlace& place) {
    AppendXmlAttr(entry, "REC", QString::number(place.Index));
    AppendXmlAttr(entry, "AT", place.Time);
}

std::optional<TJournalPlace> ReadPlace(const QXmlStreamAttributes& at) {
    bool ok = false;
    const int index = at.value(QLatin1StringView("REC")).toInt(&ok);
    if (!ok || index < -1)
        return std::nullopt;
    return TJournalPlace{index, at.value(QLatin1StringView("AT")).toString()};
}

} // namespace

QByteArray RuleCountsEntry(const TWLWeightPartitionRule& rule, bool isClassA,
                           const std::optional<TJournalPlace>& place) {
    std::vector<int32_t> counts;
    for (int i = 0; i < rule.RangeCount; ++i)
        counts.push_back(rule.GetCount(i, isClassA));
    return RuleCountsEntry(rule.RuleName, isClassA, counts, place);
}

QByteArray RuleCountsEntry(const QString& ruleName, bool isClassA,
                           const std::vector<int32_t>& counts,
                           const std::optional<TJournalPlace>& place) {
    QStringList values;
    for (const int32_t count : counts)
        values << QString::number(count);
    QByteArray entry = "<COUNTS";
    AppendXmlAttr(entry, "RULE_NAME", ruleName);
    AppendXmlAttr(entry, "CLASS", isClassA ? QStringLiteral("A") : QStringLiteral("B"));
    AppendXmlAttr(entry, "VALUES", values.join(u','));
    if (place)
        AppendPlace(entry, *place);
    entry += "/>";
    return entry;
}

QByteArray CountedPlaceEntry(const TJournalPlace& place) {
    QByteArray entry = "<COUNTED";
    AppendPlace(entry, place);
    entry += "/>";
    return entry;
}

std::optional<TJournalPlace> ApplyRuleCountsEntries(TWLPartitionRuleList& rules,
                                                    const std::vector<QByteArray>& entries) {
    std::optional<TJournalPlace> last;
    for (const QByteArray& entry : entries) {
        QXmlStreamReader xml(entry);
        while (xml.readNextStartElement()) {
            const QXmlStreamAttributes at = xml.attributes();
            if (xml.name() == u"COUNTED") {
                if (auto place = ReadPlace(at))
                    last = place;
                xml.skipCurrentElement();
                continue;
            }
            if (xml.name() != u"COUNTS") {
                xml.skipCurrentElement();
                continue;
            }
            TWLWeightPartitionRule* rule =
                rules.FindRule(at.value(QLatin1StringView("RULE_NAME")).toString(), false);
            const bool a = at.value(QLatin1StringView("CLASS")) == u"A";
            if (rule) {
                const QStringList values = at.value(QLatin1StringView("VALUES"))
                                               .toString()
                                               .split(u',', Qt::SkipEmptyParts);
                for (int i = 0; i < std::min(rule->RangeCount, int(values.size())); ++i) {
                    TWeightRangePair& p = rule->RangePairs[size_t(i)];
                    (a ? p.RangeA : p.RangeB).Count = ReadInt(values[i]);
                }
            }
            if (auto place = ReadPlace(at))
                last = place;
            xml.skipCurrentElement();
        }
    }
    return last;
}
