// The paper tube of a weight group's bobbins, fetched from the tube weights the production
// data gives for a covering machine and a production date. Both weighing workstations
// fetch it the same way and tell the operator the same things when it cannot be had.
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QString>

#include <optional>

class TLCYWeightGroup;

struct TTubeInfo {
    Currency Weight; // the middle of the register's range
    QString Color;
};

// `machine` is the number the operator typed (without "BF"). Every failure is told in a
// message box, except an unreachable database (the database module told it already).
std::optional<TTubeInfo> FetchTubeInfo(const TLCYWeightGroup* group, const QString& machine,
                                       const QDate& productDate);
