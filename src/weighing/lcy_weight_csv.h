// A group's CSV export, its record lines as the export and the database's `weights` column
// write them, and the code page of the export.
#pragma once

#include "weighing/lcy_weight_group_model.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The CSV export in the configured code page ("csv.encoding" of the program's configuration,
// GBK by default). Throws EWeightGroup when it cannot be written.
void ExportCsv(const TLCYWeightGroupModel& group, const QString& path);
// The bytes ExportCsv writes; throws EWeightGroup when the code page is unknown.
QByteArray CsvData(const TLCYWeightGroupModel& group);
QString RecordToCsvLine(const TLCYWeightRec& rec);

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
