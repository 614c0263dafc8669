// The partitioned weighing's records as CSV, for the spreadsheets of the office.
#pragma once

#include "sorting/wl_weight_rec.h"

#include <QString>

#include <vector>

// In the configured code page, like the weight group export. Throws EWeightPartition.
void ExportCsv(const std::vector<TWeightRec>& records, const QString& path);
