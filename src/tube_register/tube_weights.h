// The stored rows of the paper tube weight register (cy_tube_weights of the application
// database): what the register's screen reads and replaces for one workshop's day.
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

struct TTubeWeightRow {
    QString MachineNum, CyNo, CyDir, TubeSpec, TubeColor;
    std::optional<Currency> Min, Max; // none where the column is empty
};

// The rows of `productDate` of the machines in `machineFilter` (MachineFilterOf's list), in
// machine and twist order; none for an empty filter. Throws EDatabaseError.
std::vector<TTubeWeightRow> ReadTubeWeights(const QDate& productDate, const QString& machineFilter);

// The day's rows of those machines deleted and `rows` inserted in one transaction: all of it
// or nothing stays. Rows without both weights are left out; the lighter weight is stored as
// the minimum. Throws EDatabaseError.
void ReplaceTubeWeights(const QDate& productDate, const QString& machineFilter,
                        const std::vector<TTubeWeightRow>& rows);
