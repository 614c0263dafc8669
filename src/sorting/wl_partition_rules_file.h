// The rules file (WPRules.xml) as bytes: the list written as a document, a document read
// back into rules, and the counters' entries of its side log.
#pragma once

#include "sorting/wl_partition_rules.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// Writes one of the partition files (rules, journal, CSV) atomically. Throws EWeightPartition
// naming the file.
void WritePartitionFile(const QString& path, const QByteArray& data);

inline const QString kRulesRootElement = QStringLiteral("WEIGHT_PARTITION_RULES");

QByteArray RulesXml(const TWLPartitionRuleList& rules);
// The rules of a document; a damaged one, or one whose root element has another name,
// throws EWeightPartition naming `path`.
std::vector<std::unique_ptr<TWLWeightPartitionRule>> ParseRulesXml(const QByteArray& data,
                                                                   const QString& path);

// One class's counters of a rule as a side log entry.
QByteArray RuleCountsEntry(const TWLWeightPartitionRule& rule, bool isClassA);
// The counters of `entries` set on the rules they name (later entries win; rules not in the
// list are passed over).
void ApplyRuleCountsEntries(TWLPartitionRuleList& rules, const std::vector<QByteArray>& entries);
