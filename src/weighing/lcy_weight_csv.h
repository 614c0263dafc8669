// Record lines as the CSV export and the database's `weights` column write them, and the
// code page of the export.
#pragma once

#include "weighing/lcy_weight_group.h"

#include <QString>
#include <QStringList>

// A line of the `weights` column (or of the CSV export) back to a record; false, and the
// record untouched, unless it has exactly seven fields with a readable time, date and
// gross and tube weights. The net weight (field 6) is ignored.
bool CsvLineToRecord(const QString& line, TLCYWeightRec& rec);
// The `weights` text cut into record lines: ";" and line breaks separate except inside
// double quotes; empty pieces are dropped.
QStringList SplitRecordLines(const QString& text);

// The program configuration key of the CSV export's code page, and its default.
inline const QString kCsvEncodingKey = QStringLiteral("csv.encoding");
inline const QString kDefaultCsvEncoding = QStringLiteral("GBK");
// The configured code page of the CSV exports, or the default.
QString CsvEncoding();
