// A group's copy in the application database: the definition row, the packed `weights`
// column, and one row per weighing through the background writer. The statements run at once
// throw EDatabaseError.
#pragma once

#include "data/weight_rec_insert.h"
#include "weighing/lcy_weight_group_model.h"

#include <QString>

#include <optional>
#include <vector>

// The definition row, inserted or updated; `queued` through the background writer, where
// without `sync` it survives a killed process but not a power cut.
void UploadDefinition(const TLCYWeightGroupModel& group, bool queued, bool sync = true);
// The row of the shared table of weighing records that a record of a group with this product
// inserts.
TWeightRecRow RowOf(const TLCYGroupHeader& header, const TLCYWeightRec& rec);
// Always queued; throws EBackgroundDB.
void InsertRecordToDB(const TLCYWeightGroupModel& group, const TLCYWeightRec& rec);
// The definition and the packed records.
void UploadRecords(const TLCYWeightGroupModel& group);
bool HasServerRecords(const TLCYWeightGroupModel& group);
// The packed records of the group's row, the lines that do not read left out; none when there
// is no row or its column is empty.
std::optional<std::vector<TLCYWeightRec>> FetchServerRecords(const TLCYWeightGroupModel& group);
// The definitions of this class, by name, with their texts as the server holds them and an
// invalid creation time where it holds none that can be read.
std::vector<TLCYGroupHeader> ServerDefinitions();
// The records packed as the `weights` column: record lines joined by ";".
QString EncodeRecords(const TLCYWeightGroupModel& group);
