// The partition rules' copy in the application database (wl_wp_rules, wl_wp_ranges): the
// statements that keep it in step, queued through the background writer, and the rules
// read back from it.
#pragma once

#include "sorting/wl_partition_rules.h"

#include <QString>

#include <vector>

class QSqlDatabase;

// Queued; throw what the statement queue throws.
void QueueRuleUpsert(const TWLWeightPartitionRule& rule);
void QueueRuleDelete(const TWLWeightPartitionRule& rule);

// A rule as the database holds it.
struct TDbRule {
    struct TRange {
        Currency AMin, AMax, BMin, BMax;
    };
    QString Name, CyNoA, CyDirA, CyNoB, CyDirB;
    Currency Ratio;
    std::vector<TRange> Ranges;
};
// Every rule with its bands, read in one transaction. Throws EDatabaseError.
std::vector<TDbRule> ReadRulesFromDB(const QSqlDatabase& db);
// The database's rules merged into `rules` by name: a rule of the same name takes the
// database's texts, ratio and bands (counters start at 0), others are appended. What the
// rules file cannot carry is left out at once, so that a rule reads back under the name it
// was merged under; a name left empty then is passed over.
void MergeDbRules(TWLPartitionRuleList& rules, const std::vector<TDbRule>& dbRules);
