// The paper tube of the bobbins a scale screen weighs, fetched from the tube weights the
// register holds for a covering machine and a production date. Every scale screen chooses
// the register's row the same way and tells the operator the same things, naming what the
// lot and twist were chosen by (a weight group or a partition rule).
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QString>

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

// What chose the lot and the twist the register's row must match.
enum class TTubeTarget { WeightGroup, PartitionRule };

struct TTubeRequest {
    TTubeTarget Target = TTubeTarget::WeightGroup;
    bool TargetChosen = false;
    QString CyNo, CyDir; // the chosen target's
    QString Machine;     // as the operator typed it, without "BF"
    QDate ProductDate;
};

// What a fetch came to: the weights, or what the operator is told instead.
struct TTubeFetch {
    bool Found = false;
    TTubeInfo Info;
    QString Message; // empty with the weights
    bool IsError = false;
    QString Caption; // of its box; empty: the program's name
};

// The request's own faults, before any database is asked: nothing chosen, no machine typed.
TTubeFetch CheckTubeRequest(const TTubeRequest& request);
// The lookup of machine `machineNum` (with "BF") in the operator's words. Throws
// EDatabaseError.
TTubeFetch FetchTubeWeights(TTubeTarget target, const QDate& productDate, const QString& machineNum,
                            const QString& cyNo, const QString& dir);
// The whole fetch on connected databases: the request checked, the machine known, the
// register's row chosen. A database failure comes back as an error to tell.
TTubeFetch FetchTubeInfo(const TTubeRequest& request);
