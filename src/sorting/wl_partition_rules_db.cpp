#include "sorting/wl_partition_rules_db.h"

#include "config/xml_attr.h"
#include "data/background_db.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_group_model.h"

#include <stdexcept>
#include <utility>
#include <vector>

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

// A bound as the rules file and wl_wp_ranges keep it: a bound saved with more decimals comes
// back from either rounded to one.
Currency StoredBound(Currency v) {
    try {
        return v.RoundTo(1, TRounding::HalfAwayFromZero);
    } catch (const std::overflow_error&) {
        return v;
    }
}

bool SameStoredBand(const TWeightRange& a, const TWeightRange& b) {
    return StoredBound(a.MinW) == StoredBound(b.MinW) && StoredBound(a.MaxW) == StoredBound(b.MaxW);
}

// The bands, in their order, are what the rule counted its bobbins by.
bool SameStoredBands(const TWLWeightPartitionRule& a, const TWLWeightPartitionRule& b) {
    if (a.RangeCount != b.RangeCount)
        return false;
    for (int i = 0; i < a.RangeCount; ++i) {
        const TWeightRangePair& p = a.RangePairs[size_t(i)];
        const TWeightRangePair& q = b.RangePairs[size_t(i)];
        if (!SameStoredBand(p.RangeA, q.RangeA) || !SameStoredBand(p.RangeB, q.RangeB))
            return false;
    }
    return true;
}

} // namespace

void SaveToDB(const TWLWeightPartitionRule& rule) {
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

void DeleteFromDB(const TWLWeightPartitionRule& rule) {
    TSQLParams params;
    params.Text(QStringLiteral("rule_name"), rule.RuleName);
    BackgroundDB().AddSQL(
        FinishSQL(QStringLiteral("delete from wl_wp_rules where rule_name=:rule_name"), params));
}

void LoadRangesFromDB(TSQLTransaction& trans, TWLWeightPartitionRule& rule) {
    TSQLQueryEx q(trans.Database(), &trans);
    q.SetSQL(QStringLiteral("select A_minW, A_maxW, B_minW, B_maxW from wl_wp_ranges where "
                            "rule_name=:rule_name order by rule_name, A_minW"));
    q.SetParam(QStringLiteral("rule_name"), rule.RuleName);
    q.Open();
    rule.ClearRanges();
    while (q.Next())
        rule.AddRangePair(DbWeight(q.Value(0)), DbWeight(q.Value(1)), DbWeight(q.Value(2)),
                          DbWeight(q.Value(3)));
}

std::vector<std::unique_ptr<TWLWeightPartitionRule>> ReadRulesFromDB(const QSqlDatabase& db) {
    std::vector<std::unique_ptr<TWLWeightPartitionRule>> dbRules;
    TSQLTransaction trans(db);
    trans.StartTransaction();
    {
        TSQLQueryEx q(db, &trans);
        q.SetSQL(QStringLiteral("select rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, "
                                "weight_ratio from wl_wp_rules"));
        q.Open();
        while (q.Next()) {
            auto rule = std::make_unique<TWLWeightPartitionRule>(q.Value(0).toString());
            rule->CyNoA = q.Value(1).toString();
            rule->CyDirA = q.Value(2).toString();
            rule->CyNoB = q.Value(3).toString();
            rule->CyDirB = q.Value(4).toString();
            rule->WeightRatio = DbWeight(q.Value(5));
            dbRules.push_back(std::move(rule));
        }
    }
    for (auto& rule : dbRules)
        LoadRangesFromDB(trans, *rule);
    trans.Commit();
    return dbRules;
}

void MergeDbRules(TWLPartitionRuleList& rules,
                  const std::vector<std::unique_ptr<TWLWeightPartitionRule>>& dbRules) {
    for (const auto& r : dbRules) {
        const QString name = XmlWritable(r->RuleName);
        if (name.isEmpty())
            continue;
        TWLWeightPartitionRule* rule = rules.FindRule(name, true);
        rule->CyNoA = XmlWritable(r->CyNoA);
        rule->CyDirA = XmlWritable(r->CyDirA);
        rule->CyNoB = XmlWritable(r->CyNoB);
        rule->CyDirB = XmlWritable(r->CyDirB);
        rule->WeightRatio = r->WeightRatio;
        // Looking at the rules (the editor loads them on opening) must not take an operator's
        // tally: only bands that changed start counting afresh.
        std::vector<std::pair<int32_t, int32_t>> kept;
        if (SameStoredBands(*rule, *r)) {
            for (int i = 0; i < rule->RangeCount; ++i)
                kept.emplace_back(rule->GetCount(i, true), rule->GetCount(i, false));
        }
        rule->ClearRanges();
        for (int i = 0; i < r->RangeCount; ++i) {
            const TWeightRangePair& p = r->RangePairs[size_t(i)];
            const int at =
                rule->AddRangePair(p.RangeA.MinW, p.RangeA.MaxW, p.RangeB.MinW, p.RangeB.MaxW);
            if (size_t(at) < kept.size()) {
                rule->RangePairs[size_t(at)].RangeA.Count = kept[size_t(at)].first;
                rule->RangePairs[size_t(at)].RangeB.Count = kept[size_t(at)].second;
            }
        }
    }
}
