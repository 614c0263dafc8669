// The group file as bytes: a UTF-8 XML document with the group, its product and one element
// per record; the entries of its side log, which holds the changes since the file was last
// written whole; and a file read back with its side log replayed.
#pragma once

#include "config/append_log.h"
#include "data/record_journal.h"
#include "weighing/lcy_weight_group_model.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The group file, the index and the CSV export are replaced atomically; a failure throws
// EWeightGroup.
void WriteDataFile(const QString& path, const QByteArray& data);

// A record's element, in the file and as a side log entry.
QByteArray GroupItemXml(const TLCYWeightRec& rec);
// The record `item` (its element) gives back when the side log is read: what its row is made
// from, so that the row queued at once and one queued again after a crash are the same
// statement. `rec` itself when the element does not read.
TLCYWeightRec ReadBackItem(const QByteArray& item, const TLCYWeightRec& rec);
// The side log's other entries: the product with the window and the count of picked bobbins,
// a correction of the last record's gross weight, and the removal of the last record.
QByteArray GroupProductXml(const TLCYGroupHeader& header);
QByteArray GroupLastXml(const TLCYWeightRec& last);
QByteArray GroupDeleteLastXml();
// The whole file: the header, then `items` (GroupItemXml of each record, in order).
QByteArray GroupFileXml(const TLCYGroupHeader& header, const std::vector<QByteArray>& items);

// A group file with its side log replayed onto it.
struct TGroupFileRead {
    TLCYGroupHeader Header;
    std::vector<TLCYWeightRec> Records; // not yet in a group
    TLogBase Base;                      // the file as read, which its side log names
    // The records the side log appended, each with its row, and the log's marks of queued rows.
    TRecordJournal::TReplay Rows;
};

// The row a record's insert queues, made from the product as it stood when it was appended.
using TGroupRowOf = TWeightRecRow (*)(const TLCYGroupHeader& header, const TLCYWeightRec& rec);

// Reads the file and replays its side log (a torn last entry is dropped), changing neither.
// Throws EWeightGroup naming the file that cannot be read or is damaged.
TGroupFileRead ReadGroupFile(const QString& path, TGroupRowOf rowOf);
