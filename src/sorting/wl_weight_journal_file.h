// The journal file of the partitioned weighing (weights_rec.xml) as bytes: a record as its
// WEIGHT element (the side log's entries are these too), the whole document, and a document
// read back.
#pragma once

#include "sorting/wl_weight_rec.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

QByteArray JournalRecordXml(const TWeightRec& rec);
// The journal file of the records' elements (JournalRecordXml each).
QByteArray JournalXml(const std::vector<QByteArray>& items);
// The record as a side log entry: its element with, when it has them, the lot and twist of
// its row and the weigher (attributes the file does not carry).
QByteArray JournalLogEntryXml(const TWeightRec& rec);
QByteArray JournalXml(const std::vector<TWeightRec>& records);
// The records of a journal document: every child of the root must be an element, else
// EWeightPartition naming `path`.
std::vector<TWeightRec> ParseJournal(const QByteArray& data, const QString& path);
// The reader ParseJournal tries first, for files as the program writes them: their records,
// or nullopt for a document it leaves to the XML reader. Where it reads, the XML reader reads
// the same.
std::optional<std::vector<TWeightRec>> ReadJournalFast(const QByteArray& data);
