// The rules file (WPRules.xml) as bytes: the list written as a document, a document read
// back into rules, and the counters' entries of its side log.
#pragma once

#include "sorting/wl_partition_rules.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// Writes one of the partition files (rules, journal, CSV) atomically. Throws EWeightPartition
// naming the file.
void WritePartitionFile(const QString& path, const QByteArray& data);
// Before the rules file or the journal at `path` is loaded: the temporary files its writes
// and its side log's cut short left beside them are removed (and logged).
void RemovePartitionWriteLeftovers(const QString& path);

inline const QString kRulesRootElement = QStringLiteral("WEIGHT_PARTITION_RULES");

QByteArray RulesXml(const TWLPartitionRuleList& rules);
// The rules of a document; a damaged one, or one whose root element has another name,
// throws EWeightPartition naming `path`.
std::vector<std::unique_ptr<TWLWeightPartitionRule>> ParseRulesXml(const QByteArray& data,
                                                                   const QString& path);

// The journal's record that the counters have counted up to and with: its index in the
// journal and its weighing time as FormatDateTime writes it (which tells a journal begun
// afresh from the one the counters followed).
struct TJournalPlace {
    int Index = -1;
    QString Time;
    bool operator==(const TJournalPlace&) const = default;
};

// One class's counters of a rule as a side log entry; `place`, when given, is the journal
// record whose bobbin the entry counts.
QByteArray RuleCountsEntry(const TWLWeightPartitionRule& rule, bool isClassA,
                           const std::optional<TJournalPlace>& place = std::nullopt);
// The same from the rule's name and its counters of the class, band by band.
QByteArray RuleCountsEntry(const QString& ruleName, bool isClassA,
                           const std::vector<int32_t>& counts,
                           const std::optional<TJournalPlace>& place);
// The place alone, written when the side log starts.
QByteArray CountedPlaceEntry(const TJournalPlace& place);
// The counters of `entries` set on the rules they name (later entries win; rules not in the
// list are passed over). Returns the last place the entries name.
std::optional<TJournalPlace> ApplyRuleCountsEntries(TWLPartitionRuleList& rules,
                                                    const std::vector<QByteArray>& entries);
