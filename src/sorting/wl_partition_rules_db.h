// The partition rules' copy in the application database (wl_wp_rules, wl_wp_ranges): the
// statements that keep it in step, queued through the background writer, and the rules
// read back from it.
#pragma once

#include "sorting/wl_partition_rules.h"

#include <QString>

#include <memory>
#include <vector>

class QSqlDatabase;
class TSQLTransaction;

// Queued; throw what the statement queue throws.
void SaveToDB(const TWLWeightPartitionRule& rule);
void DeleteFromDB(const TWLWeightPartitionRule& rule);

// The pairs of the rule's name from wl_wp_ranges, in the caller's transaction: the rule's
// pairs are replaced (bounds put in order within each band, counters 0).
void LoadRangesFromDB(TSQLTransaction& trans, TWLWeightPartitionRule& rule);
// Every rule of wl_wp_rules with its pairs, read in one transaction. Throws EDatabaseError.
std::vector<std::unique_ptr<TWLWeightPartitionRule>> ReadRulesFromDB(const QSqlDatabase& db);
// The database's rules merged into `rules` by name: a rule of the same name takes the
// database's texts, ratio and pairs, others are appended; rules the database does not hold
// keep theirs. A rule whose bands come back as it has them (in order, to the one decimal
// both stores keep) keeps its counters; any other starts them at 0. What the rules file cannot
// carry is left out at once, so that a rule reads back under the name it was merged under; a name
// left empty then is passed over.
void MergeDbRules(TWLPartitionRuleList& rules,
                  const std::vector<std::unique_ptr<TWLWeightPartitionRule>>& dbRules);
