#include "sorting/wl_partition_rules_db.h"

#include "config/xml_attr.h"
#include "data/background_db.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_group.h"

namespace {

const QString kUpsertRule = QStringLiteral(
    "insert into wl_wp_rules(rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, weight_ratio) "
    "values(:rule_name, :cy_no_a, :cy_dir_a, :cy_no_b, :cy_dir_b, :weight_ratio) on duplicate "
    "key update cy_no_a=:cy_no_a, cy_dir_a=:cy_dir_a,  cy_no_b=:cy_no_b, cy_dir_b=:cy_dir_b, "
    "weight_ratio=:weight_ratio");
const QString kInsertRange =
    QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, B_minW, B_maxW) "
                   "values(:rule_name, :A_minW, :A_maxW, :B_minW, :B_maxW)");

// Decimal columns come back as text or double.
Currency DbWeight(const QVariant& v) {
    return ParseCurrency(v.toString().trimmed()).value_or(Currency());
}

std::vector<TDbRule::TRange> QueryRanges(TSQLTransaction& trans, const QString& ruleName) {
    TSQLQueryEx q(trans.Database(), &trans);
    q.SetSQL(QStringLiteral("select A_minW, A_maxW, B_minW, B_maxW from wl_wp_ranges where "
                            "rule_name=:rule_name order by rule_name, A_minW"));
    q.SetParam(QStringLiteral("rule_name"), ruleName);
    q.Open();
    std::vector<TDbRule::TRange> ranges;
    while (q.Next())
        ranges.push_back({DbWeight(q.Value(0)), DbWeight(q.Value(1)), DbWeight(q.Value(2)),
                          DbWeight(q.Value(3))});
    return ranges;
}

} // namespace

void QueueRuleUpsert(const TWLWeightPartitionRule& rule) {
    TSQLParams params;
    params.Text(QStringLiteral("rule_name"), rule.RuleName)
        .Text(QStringLiteral("cy_no_a"), rule.CyNoA)
        .Text(QStringLiteral("cy_dir_a"), rule.CyDirA)
        .Text(QStringLiteral("cy_no_b"), rule.CyNoB)
        .Text(QStringLiteral("cy_dir_b"), rule.CyDirB)
        .Number(QStringLiteral("weight_ratio"), FormatCurrency(rule.WeightRatio, 2));
    BackgroundDB().AddSQL(FinishSQL(kUpsertRule, params));
    BackgroundDB().AddSQL(QStringLiteral("delete from wl_wp_ranges where rule_name=") +
                          SqlStringLiteral(rule.RuleName));
    for (int i = 0; i < rule.RangeCount; ++i) {
        const TWeightRangePair& p = rule.RangePairs[size_t(i)];
        TSQLParams range;
        range.Text(QStringLiteral("rule_name"), rule.RuleName)
            .Number(QStringLiteral("A_minW"), Weight1(p.RangeA.MinW))
            .Number(QStringLiteral("A_maxW"), Weight1(p.RangeA.MaxW))
            .Number(QStringLiteral("B_minW"), Weight1(p.RangeB.MinW))
            .Number(QStringLiteral("B_maxW"), Weight1(p.RangeB.MaxW));
        BackgroundDB().AddSQL(FinishSQL(kInsertRange, range));
    }
}

void QueueRuleDelete(const TWLWeightPartitionRule& rule) {
    TSQLParams params;
    params.Text(QStringLiteral("rule_name"), rule.RuleName);
    BackgroundDB().AddSQL(
        FinishSQL(QStringLiteral("delete from wl_wp_rules where rule_name=:rule_name"), params));
}

std::vector<TDbRule> ReadRulesFromDB(const QSqlDatabase& db) {
    std::vector<TDbRule> dbRules;
    TSQLTransaction trans(db);
    trans.StartTransaction();
    {
        TSQLQueryEx q(db, &trans);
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
    return dbRules;
}

void MergeDbRules(TWLPartitionRuleList& rules, const std::vector<TDbRule>& dbRules) {
    for (const TDbRule& r : dbRules) {
        const QString name = XmlWritable(r.Name);
        if (name.isEmpty())
            continue;
        TWLWeightPartitionRule* rule = rules.FindRule(name, true);
        rule->CyNoA = XmlWritable(r.CyNoA);
        rule->CyDirA = XmlWritable(r.CyDirA);
        rule->CyNoB = XmlWritable(r.CyNoB);
        rule->CyDirB = XmlWritable(r.CyDirB);
        rule->WeightRatio = r.Ratio;
        rule->ClearRanges();
        for (const TDbRule::TRange& range : r.Ranges)
            rule->AddRangePair(range.AMin, range.AMax, range.BMin, range.BMax);
    }
}
