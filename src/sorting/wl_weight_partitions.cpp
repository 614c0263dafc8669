#include "sorting/wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "config/xml_attr.h"
#include "data/background_db.h"
#include "data/dm.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstring>

namespace {

const QString kRulesDesc = QStringLiteral("【朔禾纤材公司】维络产品重量分组规则");
const QString kJournalDesc = QStringLiteral("[朔禾纤材公司] 维络产品称重记录");

const QString kUpsertRule = QStringLiteral(
    "insert into wl_wp_rules(rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, weight_ratio) "
    "values(:rule_name, :cy_no_a, :cy_dir_a, :cy_no_b, :cy_dir_b, :weight_ratio) on duplicate "
    "key update cy_no_a=:cy_no_a, cy_dir_a=:cy_dir_a,  cy_no_b=:cy_no_b, cy_dir_b=:cy_dir_b, "
    "weight_ratio=:weight_ratio");
const QString kInsertRange =
    QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, B_minW, B_maxW) "
                   "values(:rule_name, :A_minW, :A_maxW, :B_minW, :B_maxW)");

const QString kNegativeText =
    QStringLiteral("第%1组克重范围小于0。\r\n这样是不允许的，请改正后再保存。");
const QString kOverlapText =
    QStringLiteral("第%1组和第%2组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。");

QString ErrorText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

void WriteData(const QString& path, const QByteArray& data) {
    if (int err = platform::WriteFileAtomically(path, data))
        throw EWeightPartition(QStringLiteral("写入文件失败：%1（%2）").arg(path, ErrorText(err)));
}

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

} // namespace

// ---------------------------------------------------------------------------------------
// Bands and rules

TWeightRange TWeightRange::Make(Currency a, Currency b) {
    TWeightRange r;
    r.MinW = std::min(a, b);
    r.MaxW = std::max(a, b);
    return r;
}

TWLWeightPartitionRule::TWLWeightPartitionRule(const QString& name)
    : RuleName(name), WeightRatio(Currency::FromRaw(10900)), RangePairs(kCapacityStep) {}

int TWLWeightPartitionRule::AddRangePair(Currency aMin, Currency aMax, Currency bMin,
                                         Currency bMax) {
    if (RangeCount == int32_t(RangePairs.size()))
        RangePairs.resize(RangePairs.size() + kCapacityStep);
    TWeightRangePair& p = RangePairs[size_t(RangeCount)];
    p.Rule = this;
    p.RangeA = TWeightRange::Make(aMin, aMax);
    p.RangeB = TWeightRange::Make(bMin, bMax);
    return RangeCount++;
}

void TWLWeightPartitionRule::SortRanges() {
    for (int p = 0; p < RangeCount - 1; ++p) {
        int min = p;
        for (int i = p + 1; i < RangeCount; ++i) {
            if (RangePairs[size_t(i)].RangeA.MinW < RangePairs[size_t(min)].RangeA.MinW)
                min = i;
        }
        if (min != p)
            std::swap(RangePairs[size_t(p)], RangePairs[size_t(min)]);
    }
}

TWeightRanges TWLWeightPartitionRule::ClassRanges(bool isClassA) const {
    TWeightRanges ranges;
    ranges.reserve(size_t(RangeCount));
    for (int i = 0; i < RangeCount; ++i)
        ranges.push_back(isClassA ? RangePairs[size_t(i)].RangeA : RangePairs[size_t(i)].RangeB);
    return ranges;
}

bool TWLWeightPartitionRule::FindRange(bool isClassA, Currency w, int& index) const {
    index = -1;
    if (RangeCount <= 0)
        return false;
    const TWeightRanges ranges = ClassRanges(isClassA);
    if (w < ranges.front().MinW)
        return false;
    index = 0;
    while (index < RangeCount && !ranges[size_t(index)].Contains(w))
        ++index;
    return index < RangeCount;
}

TWeightRangePair& TWLWeightPartitionRule::PairAt(int index) {
    if (index < 0 || index >= RangeCount)
        throw std::out_of_range("TWLWeightPartitionRule: range index");
    return RangePairs[size_t(index)];
}

const TWeightRangePair& TWLWeightPartitionRule::PairAt(int index) const {
    if (index < 0 || index >= RangeCount)
        throw std::out_of_range("TWLWeightPartitionRule: range index");
    return RangePairs[size_t(index)];
}

TWeightRange TWLWeightPartitionRule::GetRange(int index, bool isClassA) const {
    const TWeightRangePair& p = PairAt(index);
    return isClassA ? p.RangeA : p.RangeB;
}

int32_t TWLWeightPartitionRule::GetCount(int index, bool isClassA) const {
    return GetRange(index, isClassA).Count;
}

int32_t TWLWeightPartitionRule::IncCount(int index, bool isClassA) {
    TWeightRangePair& p = PairAt(index);
    return ++(isClassA ? p.RangeA : p.RangeB).Count;
}

void TWLWeightPartitionRule::ResetCounts(bool isClassA) {
    for (int i = 0; i < RangeCount; ++i)
        (isClassA ? RangePairs[size_t(i)].RangeA : RangePairs[size_t(i)].RangeB).Count = 0;
}

void TWLWeightPartitionRule::SaveToXML(QXmlStreamWriter& xml) const {
    xml.writeStartElement(QStringLiteral("RULE"));
    xml.writeAttribute(QStringLiteral("RULE_NAME"), RuleName);
    xml.writeAttribute(QStringLiteral("CLASS_A_CY_NO"), CyNoA);
    xml.writeAttribute(QStringLiteral("CLASS_A_CY_DIR"), CyDirA);
    xml.writeAttribute(QStringLiteral("CLASS_B_CY_NO"), CyNoB);
    xml.writeAttribute(QStringLiteral("CLASS_B_CY_DIR"), CyDirB);
    xml.writeAttribute(QStringLiteral("WEIGHT_RATIO"), FormatCurrency(WeightRatio, 4));
    xml.writeStartElement(QStringLiteral("WEIGHT_RANGES"));
    for (int i = 0; i < RangeCount; ++i) {
        const TWeightRangePair& p = RangePairs[size_t(i)];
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

void TWLWeightPartitionRule::LoadFromXML(const QDomElement& e) {
    RuleName = e.attribute(QStringLiteral("RULE_NAME"));
    CyNoA = e.attribute(QStringLiteral("CLASS_A_CY_NO"));
    CyDirA = e.attribute(QStringLiteral("CLASS_A_CY_DIR"));
    CyNoB = e.attribute(QStringLiteral("CLASS_B_CY_NO"));
    CyDirB = e.attribute(QStringLiteral("CLASS_B_CY_DIR"));
    WeightRatio = ReadCurrency(e.attribute(QStringLiteral("WEIGHT_RATIO")));
    RangeCount = 0;
    const QDomElement ranges = e.firstChildElement(QStringLiteral("WEIGHT_RANGES"));
    for (QDomNode n = ranges.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (IsBlankText(n))
            continue;
        if (!n.isElement())
            throw EWeightPartition(
                QStringLiteral("规则[%1]的WEIGHT_RANGES中有不是元素的内容").arg(RuleName));
        const QDomElement r = n.toElement();
        // Taken as stored: the bounds are not put in order here.
        AddRangePair(Currency(), Currency(), Currency(), Currency());
        TWeightRangePair& p = RangePairs[size_t(RangeCount - 1)];
        p.RangeA.MinW = ReadCurrency(r.attribute(QStringLiteral("MIN_VALUE_A")));
        p.RangeA.MaxW = ReadCurrency(r.attribute(QStringLiteral("MAX_VALUE_A")));
        p.RangeA.Count = ReadInt(r.attribute(QStringLiteral("COUNT_A")));
        p.RangeB.MinW = ReadCurrency(r.attribute(QStringLiteral("MIN_VALUE_B")));
        p.RangeB.MaxW = ReadCurrency(r.attribute(QStringLiteral("MAX_VALUE_B")));
        p.RangeB.Count = ReadInt(r.attribute(QStringLiteral("COUNT_B")));
    }
}

void TWLWeightPartitionRule::SaveToDB() const {
    TSQLParams rule;
    rule.Text(QStringLiteral("rule_name"), RuleName)
        .Text(QStringLiteral("cy_no_a"), CyNoA)
        .Text(QStringLiteral("cy_dir_a"), CyDirA)
        .Text(QStringLiteral("cy_no_b"), CyNoB)
        .Text(QStringLiteral("cy_dir_b"), CyDirB)
        .Number(QStringLiteral("weight_ratio"), FormatCurrency(WeightRatio, 2));
    BackgroundDB().AddSQL(FinishSQL(kUpsertRule, rule));
    BackgroundDB().AddSQL(QStringLiteral("delete from wl_wp_ranges where rule_name=") +
                          SqlStringLiteral(RuleName));
    for (int i = 0; i < RangeCount; ++i) {
        const TWeightRangePair& p = RangePairs[size_t(i)];
        TSQLParams range;
        range.Text(QStringLiteral("rule_name"), RuleName)
            .Number(QStringLiteral("A_minW"), Weight1(p.RangeA.MinW))
            .Number(QStringLiteral("A_maxW"), Weight1(p.RangeA.MaxW))
            .Number(QStringLiteral("B_minW"), Weight1(p.RangeB.MinW))
            .Number(QStringLiteral("B_maxW"), Weight1(p.RangeB.MaxW));
        BackgroundDB().AddSQL(FinishSQL(kInsertRange, range));
    }
}

void TWLWeightPartitionRule::DeleteFromDB() const {
    TSQLParams params;
    params.Text(QStringLiteral("rule_name"), RuleName);
    BackgroundDB().AddSQL(
        FinishSQL(QStringLiteral("delete from wl_wp_rules where rule_name=:rule_name"), params));
}

namespace {

struct TDbRange {
    Currency AMin, AMax, BMin, BMax;
};

Currency DbWeight(const QVariant& v) {
    return ReadCurrency(v.toString());
}

std::vector<TDbRange> QueryRanges(TSQLTransaction& trans, const QString& ruleName) {
    TSQLQueryEx q(trans.Database(), &trans);
    q.SetSQL(QStringLiteral("select A_minW, A_maxW, B_minW, B_maxW from wl_wp_ranges where "
                            "rule_name=:rule_name order by rule_name, A_minW"));
    q.SetParam(QStringLiteral("rule_name"), ruleName);
    q.Open();
    std::vector<TDbRange> ranges;
    while (q.Next())
        ranges.push_back({DbWeight(q.Value(0)), DbWeight(q.Value(1)), DbWeight(q.Value(2)),
                          DbWeight(q.Value(3))});
    return ranges;
}

} // namespace

void TWLWeightPartitionRule::LoadRangesFromDB(TSQLTransaction& trans) {
    const std::vector<TDbRange> ranges = QueryRanges(trans, RuleName);
    ClearRanges();
    for (const TDbRange& r : ranges)
        AddRangePair(r.AMin, r.AMax, r.BMin, r.BMax);
}

bool ValidateRangePairs(const std::vector<TRangeLine>& lines) {
    auto pairOf = [](const TRangeLine& l) {
        // As typed: a reversed band is put in order only when the pair is built.
        TWeightRangePair p;
        p.RangeA.MinW = l.AMin;
        p.RangeA.MaxW = l.AMax;
        p.RangeB.MinW = l.BMin;
        p.RangeB.MaxW = l.BMax;
        return p;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const TWeightRangePair pi = pairOf(lines[i]);
        if (pi.HasNegative()) {
            MsgError(kNegativeText.arg(lines[i].Group));
            return false;
        }
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const TWeightRangePair pj = pairOf(lines[j]);
            if (pj.HasNegative()) {
                MsgError(kNegativeText.arg(lines[j].Group));
                return false;
            }
            if (pi.Overlaps(pj)) {
                MsgError(kOverlapText.arg(lines[i].Group).arg(lines[j].Group));
                return false;
            }
        }
    }
    return true;
}

std::optional<Currency> DeriveTypedBoundB(double ratio, Currency a) {
    const auto product = Currency::FromDouble(ratio * a.ToDouble(), TRounding::HalfAwayFromZero);
    if (!product)
        return std::nullopt;
    try {
        return product->RoundTo(0, TRounding::Up);
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------
// The list of rules

TWLWeightPartitionRules::TWLWeightPartitionRules(const QString& fileName)
    : FileName(fileName), countLog_(TAppendLog::SideLogOf(fileName)) {}

int TWLWeightPartitionRules::IndexOf(const TWLWeightPartitionRule* rule) const {
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].get() == rule)
            return int(i);
    }
    return -1;
}

TWLWeightPartitionRule* TWLWeightPartitionRules::Add(std::unique_ptr<TWLWeightPartitionRule> rule) {
    rules_.push_back(std::move(rule));
    return rules_.back().get();
}

void TWLWeightPartitionRules::Remove(TWLWeightPartitionRule* rule) {
    const int i = IndexOf(rule);
    if (i >= 0)
        rules_.erase(rules_.begin() + i);
}

void TWLWeightPartitionRules::Clear() {
    rules_.clear();
}

TWLWeightPartitionRule* TWLWeightPartitionRules::FindRule(const QString& name,
                                                          bool createIfMissing) {
    for (const auto& r : rules_) {
        if (r->RuleName == name)
            return r.get();
    }
    return createIfMissing ? CreateRule(name) : nullptr;
}

TWLWeightPartitionRule* TWLWeightPartitionRules::CreateRule(const QString& name) {
    return Add(std::make_unique<TWLWeightPartitionRule>(name));
}

void TWLWeightPartitionRules::DeleteRule(TWLWeightPartitionRule* rule) {
    rule->DeleteFromDB();
    Remove(rule);
}

void TWLWeightPartitionRules::LoadFromFile() {
    Clear();
    loadFailed_ = false;
    inStep_ = false;
    countLog_.Close();
    QFile file(FileName);
    if (!file.exists()) {
        OpenCountLog(TLogBase::Absent());
        return;
    }
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw EWeightPartition(QStringLiteral("%1：%2").arg(file.errorString(), FileName));
        const QByteArray data = file.readAll();
        QDomDocument doc;
        QString error;
        int line = 0, column = 0;
        if (!doc.setContent(data, &error, &line, &column))
            throw FormatError(FileName,
                              QStringLiteral("第%1行第%2列：%3").arg(line).arg(column).arg(error));
        const QDomElement root = doc.documentElement();
        // Another program's file, or another kind of ours: never taken for an empty list
        // (which would overwrite it at the end).
        if (root.tagName() != kRulesRootElement)
            throw FormatError(
                FileName,
                QStringLiteral("根元素是%1，不是%2").arg(root.tagName(), kRulesRootElement));
        std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules;
        for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
            if (IsBlankText(n))
                continue;
            if (!n.isElement())
                throw FormatError(FileName, QStringLiteral("规则列表中有不是元素的内容"));
            auto rule = std::make_unique<TWLWeightPartitionRule>();
            try {
                rule->LoadFromXML(n.toElement());
            } catch (const EWeightPartition& e) {
                throw FormatError(FileName, e.Message());
            }
            rules.push_back(std::move(rule));
        }
        rules_ = std::move(rules);
        OpenCountLog(TLogBase::Of(data));
    } catch (const EWeightPartition&) {
        rules_.clear();
        loadFailed_ = true;
        throw;
    }
}

namespace {
const QByteArray kCountsElement = "<COUNTS";
}

void TWLWeightPartitionRules::OpenCountLog(const TLogBase& base) {
    std::vector<QByteArray> entries;
    try {
        entries = countLog_.Open(base);
    } catch (const EAppendLog& e) {
        // A log that does not read is set aside, never overwritten: the counters fall back to
        // the file's, and what it held can still be looked at.
        const QString aside = SetFileAside(countLog_.Path());
        if (aside.isEmpty())
            throw EWeightPartition(e.Message());
        LogError(QStringLiteral("%1，已移至%2").arg(e.Message(), aside));
        try {
            entries = countLog_.Open(base);
        } catch (const EAppendLog& again) {
            throw EWeightPartition(again.Message());
        }
    }
    ReplayCounts(entries);
}

void TWLWeightPartitionRules::ReplayCounts(const std::vector<QByteArray>& entries) {
    for (const QByteArray& entry : entries) {
        QXmlStreamReader xml(entry);
        while (xml.readNextStartElement()) {
            if (xml.name() != u"COUNTS") {
                xml.skipCurrentElement();
                continue;
            }
            const QXmlStreamAttributes at = xml.attributes();
            TWLWeightPartitionRule* rule =
                FindRule(at.value(QLatin1StringView("RULE_NAME")).toString(), false);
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
            xml.skipCurrentElement();
        }
    }
    inStep_ = true;
}

void TWLWeightPartitionRules::WriteCounts(const TWLWeightPartitionRule* rule, bool isClassA) {
    if (!inStep_ || !countLog_.IsOpen()) {
        SaveToFile();
        return;
    }
    QStringList values;
    for (int i = 0; i < rule->RangeCount; ++i)
        values << QString::number(rule->GetCount(i, isClassA));
    QByteArray entry = kCountsElement;
    AppendXmlAttr(entry, "RULE_NAME", rule->RuleName);
    AppendXmlAttr(entry, "CLASS", isClassA ? QStringLiteral("A") : QStringLiteral("B"));
    AppendXmlAttr(entry, "VALUES", values.join(u','));
    entry += "/>";
    try {
        countLog_.Append(entry);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    if (countLog_.Size() > kCompactLogBytes) {
        try {
            SaveToFile();
        } catch (const EWeightPartition& e) {
            LogError(e.Message()); // the counters are safe in the log; folded later
        }
    }
}

int32_t TWLWeightPartitionRules::CountBobbin(TWLWeightPartitionRule* rule, int index,
                                             bool isClassA) {
    const int32_t n = rule->IncCount(index, isClassA);
    try {
        WriteCounts(rule, isClassA);
    } catch (...) {
        TWeightRangePair& p = rule->RangePairs[size_t(index)];
        --(isClassA ? p.RangeA : p.RangeB).Count;
        throw;
    }
    return n;
}

void TWLWeightPartitionRules::ResetCounts(TWLWeightPartitionRule* rule, bool isClassA) {
    std::vector<int32_t> before;
    for (int i = 0; i < rule->RangeCount; ++i)
        before.push_back(rule->GetCount(i, isClassA));
    rule->ResetCounts(isClassA);
    try {
        WriteCounts(rule, isClassA);
    } catch (...) {
        for (int i = 0; i < rule->RangeCount; ++i) {
            TWeightRangePair& p = rule->RangePairs[size_t(i)];
            (isClassA ? p.RangeA : p.RangeB).Count = before[size_t(i)];
        }
        throw;
    }
}

void TWLWeightPartitionRules::DeleteAndSave(TWLWeightPartitionRule* rule) {
    const int i = IndexOf(rule);
    if (i < 0)
        return;
    std::unique_ptr<TWLWeightPartitionRule> owned = std::move(rules_[size_t(i)]);
    rules_.erase(rules_.begin() + i);
    try {
        SaveToFile();
    } catch (...) {
        rules_.insert(rules_.begin() + i, std::move(owned));
        throw;
    }
    owned->DeleteFromDB();
}

QByteArray TWLWeightPartitionRules::ToXml() const {
    // The declaration names the encoding in lower case, as the file always did.
    QByteArray body;
    QXmlStreamWriter xml(&body);
    xml.setAutoFormatting(true);
    xml.writeStartElement(kRulesRootElement);
    xml.writeAttribute(QStringLiteral("DESC"), kRulesDesc);
    for (const auto& r : rules_)
        r->SaveToXML(xml);
    xml.writeEndElement();
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body + '\n';
}

void TWLWeightPartitionRules::SaveToFile() {
    if (loadFailed_)
        throw EWeightPartition(
            QStringLiteral("分组规则文件没有读入成功，为了不丢失其中的规则，没有覆盖它：%1")
                .arg(FileName));
    const QByteArray data = ToXml();
    WriteData(FileName, data);
    countLog_.Restart(TLogBase::Of(data));
    inStep_ = true;
}

bool TWLWeightPartitionRules::LoadFromDB() {
    if (!fmDM().AppConnected() && !fmDM().ConnectDatabases(false, false))
        return false;

    // Everything is read before the list changes, so a failing query leaves it as it was.
    struct TDbRule {
        QString Name, CyNoA, CyDirA, CyNoB, CyDirB;
        Currency Ratio;
        std::vector<TDbRange> Ranges;
    };
    std::vector<TDbRule> dbRules;
    {
        TSQLTransaction trans(fmDM().AppDB());
        trans.StartTransaction();
        {
            TSQLQueryEx q(fmDM().AppDB(), &trans);
            q.SetSQL(QStringLiteral("select rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, "
                                    "weight_ratio from wl_wp_rules"));
            q.Open();
            while (q.Next())
                dbRules.push_back({q.Value(0).toString(),
                                   q.Value(1).toString(),
                                   q.Value(2).toString(),
                                   q.Value(3).toString(),
                                   q.Value(4).toString(),
                                   DbWeight(q.Value(5)),
                                   {}});
        }
        for (TDbRule& r : dbRules)
            r.Ranges = QueryRanges(trans, r.Name);
        trans.Commit();
    }
    inStep_ = false; // the file learns of the downloaded rules when it is next written
    // What the rules file cannot carry is left out at once, so that a rule reads back under
    // the name it was merged under.
    for (const TDbRule& r : dbRules) {
        const QString name = XmlWritable(r.Name);
        if (name.isEmpty())
            continue;
        TWLWeightPartitionRule* rule = FindRule(name, true);
        rule->CyNoA = XmlWritable(r.CyNoA);
        rule->CyDirA = XmlWritable(r.CyDirA);
        rule->CyNoB = XmlWritable(r.CyNoB);
        rule->CyDirB = XmlWritable(r.CyDirB);
        rule->WeightRatio = r.Ratio;
        rule->ClearRanges();
        for (const TDbRange& range : r.Ranges)
            rule->AddRangePair(range.AMin, range.AMax, range.BMin, range.BMax);
    }
    return true;
}

namespace {
std::unique_ptr<TWLWeightPartitionRules> gRules;
}

TWLWeightPartitionRules& WeightPartitionRules() {
    if (!gRules) {
        gRules = std::make_unique<TWLWeightPartitionRules>(TAppConfig::ProgramConfigDir() +
                                                           QStringLiteral("WPRules.xml"));
        try {
            gRules->LoadFromFile();
        } catch (const EWeightPartition& e) {
            LogError(e.Message());
            MsgError(QStringLiteral("读入分组规则失败：%1").arg(e.Message()));
        }
    }
    return *gRules;
}

void FinalizeWeightPartitionRules() {
    // Counters changed by the weighing reach the file at program end; a file that did not
    // load is left as it is.
    if (gRules && !gRules->LoadFailed()) {
        try {
            gRules->SaveToFile();
            gRules->RemoveCountLog();
        } catch (const EWeightPartition& e) {
            LogError(e.Message());
        }
    }
    gRules.reset();
}

// ---------------------------------------------------------------------------------------
// The journal

namespace {

QString JournalTime(const QDateTime& t) {
    return t.time() == QTime(0, 0) ? FormatDate(t.date()) : FormatDateTime(t);
}

// Local times of the journal. Turning a wall-clock time into a local date-time asks the
// operating system's time zone rules each time, which dominates loading a large journal;
// the offset from UTC is therefore asked once per hour of the day and reused.
class TLocalTimes {
public:
    QDateTime Read(QStringView text) {
        text = text.trimmed();
        if (text.size() == 10) {
            if (auto d = ParseDate(text))
                return At(*d, QTime(0, 0)).value_or(LocalDateTime(*d, QTime(0, 0)));
            return Clock().Now();
        }
        if (text.size() == 19 && text[10] == u' ') {
            const auto d = ParseDate(text.first(10));
            const auto t = ParseTime(text.sliced(11));
            if (d && t) {
                if (auto dt = At(*d, *t))
                    return *dt;
            }
        }
        if (auto dt = ParseDateTime(text))
            return *dt;
        return Clock().Now();
    }

private:
    std::optional<QDateTime> At(QDate d, QTime t) {
        if (d != date_ || t.hour() != hour_) {
            date_ = d;
            hour_ = t.hour();
            const QTime probe(hour_, 0);
            const QDateTime local(d, probe);
            // An hour that a daylight-saving change touches is left to the full conversion.
            exact_ = local.isValid() && local.date() == d && local.time() == probe &&
                     QDateTime(d, QTime(hour_, 59, 59)).offsetFromUtc() == local.offsetFromUtc();
            offset_ = local.offsetFromUtc();
        }
        if (!exact_)
            return std::nullopt;
        return QDateTime(d, t, Qt::OffsetFromUTC, offset_);
    }

    QDate date_;
    int hour_ = -1;
    int offset_ = 0;
    bool exact_ = false;
};

TWeightRec ReadRecord(const QXmlStreamAttributes& a, TLocalTimes& times) {
    TWeightRec r;
    r.RuleName = a.value(QStringLiteral("RULE_NAME")).toString();
    r.CyClass = a.value(QStringLiteral("CY_CLASS")).toString();
    r.ProductMachine = a.value(QStringLiteral("PRODUCT_MACHINE")).toString();
    r.ProductDate = ParseDate(a.value(QStringLiteral("PRODUCT_DATE")).trimmed()).value_or(kDayZero);
    r.GrossW = ReadCurrency(a.value(QStringLiteral("GROSS_W")).toString());
    r.TareW = ReadCurrency(a.value(QStringLiteral("TARE_W")).toString());
    r.WeighingTime = times.Read(a.value(QStringLiteral("WEIGHTING_TIME")));
    return r;
}

// The journal as the program writes it, read straight from its bytes: a declaration, a root
// element, empty WEIGHT elements with attributes, blanks between them. Anything else
// (comments, text, nested elements, unusual entities) gives nullopt, and the XML reader,
// which also names the errors, reads the file instead.
class TFastJournalReader {
public:
    TFastJournalReader(const QByteArray& data, TLocalTimes& times)
        : p_(data.constData()), end_(data.constData() + data.size()), times_(times) {}

    std::optional<std::vector<TWeightRec>> Read() {
        std::vector<TWeightRec> records;
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;
        if (Starts("<?xml")) {
            const char* close = Find("?>");
            if (!close)
                return std::nullopt;
            p_ = close + 2;
        }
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
                r.ProductDate = kDayZero; // as when the attribute is missing
                QByteArrayView name;
                bool childEmpty = false;
                if (!StartTag(name, &r, childEmpty) || !childEmpty)
                    return std::nullopt;
                if (!r.WeighingTime.isValid())
                    r.WeighingTime = Clock().Now();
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
    static bool IsNameChar(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
    }
    void SkipBlanks() {
        while (p_ < end_ && IsBlank(*p_))
            ++p_;
    }
    bool Starts(const char* s) const {
        const size_t n = std::strlen(s);
        return size_t(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    const char* Find(const char* s) const {
        const QByteArrayView rest(p_, end_ - p_);
        const qsizetype i = rest.indexOf(QByteArrayView(s));
        return i < 0 ? nullptr : p_ + i;
    }
    QByteArrayView Name() {
        const char* start = p_;
        while (p_ < end_ && IsNameChar(*p_))
            ++p_;
        return QByteArrayView(start, p_ - start);
    }

    // "<name attr="value" ...>" or ".../>"; the attributes go into `rec` when given.
    bool StartTag(QByteArrayView& name, TWeightRec* rec, bool& empty) {
        if (p_ >= end_ || *p_ != '<')
            return false;
        ++p_;
        name = Name();
        if (name.isEmpty() || !(std::isalpha(uchar(name[0])) || name[0] == '_'))
            return false;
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
            if (p_ == before)
                return false; // attributes are separated by blanks
            const QByteArrayView attr = Name();
            if (attr.isEmpty())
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
            std::optional<QString> value = Unescape(QByteArrayView(start, p_ - start));
            ++p_;
            if (!value)
                return false;
            if (rec)
                Assign(*rec, attr, *value);
        }
    }

    static std::optional<QString> Unescape(QByteArrayView raw) {
        if (raw.indexOf('<') >= 0)
            return std::nullopt;
        bool plain = true;
        for (char c : raw) {
            if (c == '&' || IsBlank(c)) {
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
            if (IsBlank(c)) {
                out += ' '; // attribute value normalisation
                continue;
            }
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
                bool ok = false;
                const uint code =
                    entity.startsWith("#x")
                        ? QByteArray(entity.sliced(2).data(), entity.size() - 2).toUInt(&ok, 16)
                        : QByteArray(entity.sliced(1).data(), entity.size() - 1).toUInt(&ok, 10);
                if (!ok || code == 0 || code > 0x10FFFF)
                    return std::nullopt;
                const char32_t ch = char32_t(code);
                out += QString::fromUcs4(&ch, 1).toUtf8();
            } else {
                return std::nullopt;
            }
            i = semi;
        }
        return QString::fromUtf8(out);
    }

    void Assign(TWeightRec& r, QByteArrayView attr, const QString& value) {
        if (attr == "RULE_NAME")
            r.RuleName = value;
        else if (attr == "CY_CLASS")
            r.CyClass = value;
        else if (attr == "PRODUCT_MACHINE")
            r.ProductMachine = value;
        else if (attr == "PRODUCT_DATE")
            r.ProductDate = ParseDate(QStringView(value).trimmed()).value_or(kDayZero);
        else if (attr == "GROSS_W")
            r.GrossW = ReadCurrency(value);
        else if (attr == "TARE_W")
            r.TareW = ReadCurrency(value);
        else if (attr == "WEIGHTING_TIME")
            r.WeighingTime = times_.Read(value);
    }

    const char* p_;
    const char* end_;
    TLocalTimes& times_;
};

// The records of a journal document: every child of the root must be an element.
std::vector<TWeightRec> ParseJournal(const QByteArray& data, const QString& path) {
    TLocalTimes times;
    if (QUtf8StringView(data).isValidUtf8()) {
        if (auto records = TFastJournalReader(data, times).Read())
            return std::move(*records);
    }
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

} // namespace

TWeightRecSet::TWeightRecSet(const QString& fileName)
    : FileName(fileName), log_(TAppendLog::SideLogOf(fileName)) {
    LoadFromFile();
}

TWeightRecSet::~TWeightRecSet() {
    if (!loaded_)
        return;
    try {
        SaveToFile();
        log_.Remove();
    } catch (const EWeightPartition& e) {
        LogError(e.Message());
    } catch (const EAppendLog& e) {
        LogError(e.Message());
    }
}

QString TWeightRecSet::DefaultFileName() {
    return TAppConfig::ProgramConfigDir() + QStringLiteral("weights_rec.xml");
}

std::unique_ptr<TWeightRecSet> TWeightRecSet::Open(const QString& fileName) {
    try {
        return std::make_unique<TWeightRecSet>(fileName);
    } catch (const EWeightPartition& e) {
        LogError(e.Message());
        MsgError(QStringLiteral("读入称重记录失败：%1").arg(e.Message()));
    }
    return nullptr;
}

void TWeightRecSet::Grow() {
    // Capacity is the journal's own count of room; the storage itself grows geometrically,
    // so that a large journal is not copied whole every hundred records.
    if (Count() == capacity_)
        capacity_ += kCapacityStep;
}

int TWeightRecSet::AddRecord(const TWeightRec& rec) {
    Grow();
    records_.push_back(rec);
    return Count() - 1;
}

void TWeightRecSet::QueueOwed() {
    while (!owed_.empty()) {
        try {
            InsertIntoDB(owed_.front().Rec);
        } catch (const EAppError& e) {
            lastQueueError_ = e.Message();
            LogError(QStringLiteral("维络产品称重记录的数据库插入未能排队：%1").arg(e.Message()));
            return;
        }
        try {
            // A plain write is enough: a mark lost in a power cut only sends the row again.
            log_.Append(QueuedMarkXml(owed_.front().Seq), false);
        } catch (const EAppendLog& e) {
            LogError(e.Message());
        }
        owed_.erase(owed_.begin());
    }
}

int TWeightRecSet::AddAndInsert(const TWeightRec& rec) {
    // Durable first: a record that is not in the log is not added, so the operator may weigh
    // the bobbin again without a duplicate.
    QueueOwed();
    try {
        log_.Append(RecordXml(rec));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    const int index = AddRecord(rec);
    modified_ = true;
    // The record and its insert go together: until the mark follows it in the log, a load
    // queues the insert again.
    owed_.push_back(TOwed{logRecords_++, rec});
    QueueOwed();
    if (log_.Size() > kCompactLogBytes) {
        try {
            SaveToFile();
        } catch (const EWeightPartition& e) {
            // The record is safe in the log; the fold is tried again at the next save.
            LogError(e.Message());
        }
    }
    return index;
}

namespace {

// The records of the complete file (none when it is missing) and what the side log continues.
std::vector<TWeightRec> ReadCompleteFile(const QString& path, TLogBase& base) {
    base = TLogBase::Absent();
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw EWeightPartition(QStringLiteral("%1：%2").arg(file.errorString(), path));
    const QByteArray data = file.readAll();
    base = TLogBase::Of(data);
    return ParseJournal(data, path);
}

// Each side log entry is one WEIGHT element, read as the file reads it, or the mark that the
// insert of the log's record number SEQ was queued.
struct TLogged {
    int Records = 0;                                  // records the log holds
    std::vector<std::pair<int, TWeightRec>> Unmarked; // those without marks, with their numbers
};

TLogged AppendLogged(std::vector<TWeightRec>& records, const std::vector<QByteArray>& entries,
                     const QString& logPath) {
    TLogged logged;
    auto& owed = logged.Unmarked;
    int& seq = logged.Records;
    for (const QByteArray& entry : entries) {
        if (entry.startsWith("<QUEUED ")) {
            if (const std::optional<int> queued = QueuedMarkSeq(entry))
                std::erase_if(owed, [&](const auto& o) { return o.first == *queued; });
            continue;
        }
        std::vector<TWeightRec> one = ParseJournal("<WEIGHTS>" + entry + "</WEIGHTS>", logPath);
        for (const TWeightRec& r : one)
            owed.emplace_back(seq++, r);
        records.insert(records.end(), one.begin(), one.end());
    }
    return logged;
}

} // namespace

std::vector<TWeightRec> TWeightRecSet::ReadRecords(const QString& fileName) {
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(fileName, base);
    const QString logPath = TAppendLog::SideLogOf(fileName);
    try {
        AppendLogged(records, TAppendLog::Read(logPath, base).Entries, logPath);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    return records;
}

void TWeightRecSet::LoadFromFile() {
    loaded_ = false;
    records_.clear();
    capacity_ = kCapacityStep;
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(FileName, base);
    std::vector<QByteArray> entries;
    try {
        entries = log_.Open(base, true);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    TLogged logged = AppendLogged(records, entries, log_.Path());
    capacity_ =
        kCapacityStep * std::max(1, int((records.size() + kCapacityStep - 1) / kCapacityStep));
    records_ = std::move(records);
    loaded_ = true;
    modified_ = false;
    owed_.clear();
    for (auto& [seq, rec] : logged.Unmarked)
        owed_.push_back(TOwed{seq, std::move(rec)});
    logRecords_ = logged.Records;
    const size_t requeue = owed_.size();
    QueueOwed();
    if (requeue > owed_.size())
        LogInfo(QStringLiteral("维络产品称重记录：%1条记录的数据库插入在中断后重新排队（可能重复）")
                    .arg(requeue - owed_.size()));
    if (!entries.empty() && owed_.empty())
        SaveToFile(); // what a crash left in the log goes into the file now
}

QByteArray TWeightRecSet::RecordXml(const TWeightRec& r) {
    QByteArray xml;
    xml.reserve(220);
    xml += "    <WEIGHT";
    AppendXmlAttr(xml, "RULE_NAME", r.RuleName);
    AppendXmlAttr(xml, "CY_CLASS", r.CyClass);
    AppendXmlAttr(xml, "PRODUCT_MACHINE", r.ProductMachine);
    AppendXmlAttr(xml, "PRODUCT_DATE", FormatDate(r.ProductDate));
    AppendXmlAttr(xml, "GROSS_W", Weight1(r.GrossW));
    AppendXmlAttr(xml, "TARE_W", Weight1(r.TareW));
    AppendXmlAttr(xml, "WEIGHTING_TIME", JournalTime(r.WeighingTime));
    xml += "/>\n";
    return xml;
}

QByteArray TWeightRecSet::ToXml() const {
    QByteArray data;
    data.reserve(qsizetype(records_.size()) * 200 + 200);
    data += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WEIGHTS";
    AppendXmlAttr(data, "DESC", kJournalDesc);
    data += ">\n";
    for (const TWeightRec& r : records_)
        data += RecordXml(r);
    data += "</WEIGHTS>\n";
    return data;
}

void TWeightRecSet::SaveToFile() {
    // The inserts still owed are queued first: once the log starts afresh nothing says which
    // they were.
    QueueOwed();
    if (!owed_.empty())
        throw EWeightPartition(
            QStringLiteral("维络产品称重记录的数据库插入未能排队，记录文件暂不整理：%1")
                .arg(FileName));
    const QByteArray data = ToXml();
    WriteData(FileName, data);
    try {
        log_.Restart(TLogBase::Of(data));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    modified_ = false;
    logRecords_ = 0;
}

void TWeightRecSet::InsertIntoDB(const TWeightRec& rec) {
    const TWLWeightPartitionRule* rule = WeightPartitionRules().FindRule(rec.RuleName, false);
    if (!rule)
        return;
    const bool classA = rec.CyClass == QStringLiteral("A");
    QueueWeightRecInsert(TWeightRecRow{rule->GetCyNo(classA), rule->GetCyDir(classA),
                                       rec.ProductDate, rec.ProductMachine, rec.GrossW, rec.TareW,
                                       rec.Weighter, rec.WeighingTime});
}

void TWeightRecSet::ExportCsv(const std::vector<TWeightRec>& records, const QString& path) {
    const QString crlf = QStringLiteral("\r\n");
    QString text;
    text += QStringLiteral("#朔禾纤材公司") + crlf;
    text += QStringLiteral("#维络产品称重记录") + crlf;
    text += QStringLiteral("#记录数=%1").arg(records.size()) + crlf;
    text += QStringLiteral("#规则名称,类别,机台号,生产日期,净重,管重,称重时间") + crlf;
    for (const TWeightRec& r : records) {
        text += QStringLiteral("\"%1\",\"%2\",\"%3\",\"%4\",%5,%6,\"%7\"")
                    .arg(r.RuleName, r.CyClass, r.ProductMachine, FormatDate(r.ProductDate),
                         Weight1(r.GrossW), Weight1(r.TareW), FormatDateTime(r.WeighingTime)) +
                crlf;
    }
    const QString encoding = CsvEncoding();
    QByteArray data;
    try {
        data = platform::EncodeText(text, encoding);
    } catch (const platform::EUnknownEncoding&) {
        throw EWeightPartition(
            QStringLiteral("不支持的CSV编码“%1”（配置项%2）").arg(encoding, kCsvEncodingKey));
    }
    WriteData(path, data);
}
