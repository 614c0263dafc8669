// The paper tube of a weight group's bobbins, fetched from the tube weights the production
// data gives for a covering machine and a production date. Every weighing workstation
// chooses the register's row the same way; each tells the operator in its own words when
// there is none.
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QString>

#include <optional>

class TLCYWeightGroup;

struct TTubeInfo {
    Currency Min, Max;
    Currency Average; // the middle of the range, rounded to four decimals
    QString Color;
};

enum class TTubeLookup { Found, NoRow, OtherLot, OtherTwist };

// The register's row for machine `machineNum` (with "BF") on `productDate`, lot `cyNo` and
// twist `dir` ("S", "Z", "无" or empty): of the day's rows in twist order, the first one
// must be of the lot, and the first or the second of the twist. Throws EDatabaseError.
TTubeLookup LookupTubeInfo(const QDate& productDate, const QString& machineNum, const QString& cyNo,
                           const QString& dir, TTubeInfo* info);

// `machine` is the number the operator typed (without "BF"). Every failure is told in a
// message box, except an unreachable database (the database module told it already).
std::optional<TTubeInfo> FetchTubeInfo(const TLCYWeightGroup* group, const QString& machine,
                                       const QDate& productDate);
