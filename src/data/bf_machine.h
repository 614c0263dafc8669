// The covering machines of the factory: those the application database knows, plus the
// ones the production database has and the application database not yet (added to it
// on the way).
#pragma once

#include "platform/app_error.h"

#include <QSqlDatabase>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct TBFMachine {
    QString MachineNum; // "BF" and the production machine's number
    QString Position;   // workshop, levels joined by "." ("岚峪.七车间")
    QString Model;
    int32_t Spindles = 0;
};

// A value of the production database that cannot be taken over (a spindle count that is
// no integer).
class EBFMachine : public EAppError {
public:
    using EAppError::EAppError;
};

inline const QString kMachineClassBF = QStringLiteral("包覆机");
inline const QString kMachineAddedNote = QStringLiteral("从ERP系统自动添加");
// Where a machine goes whose number names no workshop of the factory: a workshop of its
// own, so the workshop tree shows such machines together instead of losing them.
inline const QString kUnassignedWorkshop = QStringLiteral("未分配车间");

// The workshop of a machine number ("BF305" → "三车间"), by the first digit of the
// production number.
QString WorkshopOfMachine(const QString& machineNum);
// "伟峰" for the maker code WF, "曼尼加图" for every other type.
QString ModelOfMachineType(const QString& type);

class TBFMachines {
public:
    // Loads the covering machines of `appDb` and inserts those of `erpDb` that are
    // missing (each insert committed at once). Database errors throw EDatabaseError, a
    // spindle count that is no integer EBFMachine; inserts already made stay.
    TBFMachines(const QSqlDatabase& appDb, const QSqlDatabase& erpDb);
    TBFMachines(const TBFMachines&) = delete;
    TBFMachines& operator=(const TBFMachines&) = delete;

    int Count() const { return int(items_.size()); }
    const TBFMachine& Items(int index) const { return *items_.at(size_t(index)); }
    // Exact comparison: "bf305" is not "BF305".
    const TBFMachine* FindByNum(const QString& machineNum) const;

private:
    void LoadFromAppDB(const QSqlDatabase& appDb);
    void AddFromErp(const QSqlDatabase& appDb, const QString& machineNum, const QString& type);

    std::vector<std::unique_ptr<TBFMachine>> items_;
};

// The program's registry, created on first use from fmDM's two connections (both must be
// open). A failed creation reaches the caller; the next call tries again.
TBFMachines& BFMachines();
void FinalizeBFMachines(); // program end
