/*
 * Builds the list of covering machines in memory from the two databases. The constructor loads the
 * machines table first, then reads the production rows to the end and hands those whose number
 * FindByNum does not know to AddFromErp, which derives workshop, model and spindle count from the
 * number and type texts. BFMachines keeps one shared list, built from fmDM's connections and
 * served from memory until FinalizeBFMachines drops it.
 */
#include "data/bf_machine.h"

#include "data/dm.h"
#include "data/trans_query.h"

#include <QJsonDocument>
#include <QJsonObject>

QString WorkshopOfMachine(const QString& machineNum) {
    static const QString workshops[] = {QStringLiteral("一车间"),     QStringLiteral("二车间"),
                                        QStringLiteral("三车间"),     QStringLiteral("四车间"),
                                        QStringLiteral("五车间"),     QStringLiteral("六车间"),
                                        QStringLiteral("岚峪.七车间")};
    if (machineNum.size() < 3)
        return kUnassignedWorkshop;
    // The third character picks the workshop: in "BF305", '3' minus '1' is 2, the third entry. '0'
    // gives -1 and '8' gives 7, both outside the seven entries, so these and all characters other
    // than '1' to '7' end in the unassigned workshop.
    int digit = machineNum.at(2).unicode() - u'1';
    if (digit < 0 || digit >= int(std::size(workshops)))
        return kUnassignedWorkshop;
    return workshops[digit];
}

QString ModelOfMachineType(const QString& type) {
    return type.startsWith(QStringLiteral("WF")) ? QStringLiteral("伟峰")
                                                 : QStringLiteral("曼尼加图");
}

TBFMachines::TBFMachines(const QSqlDatabase& appDb, const QSqlDatabase& erpDb) {
    LoadFromAppDB(appDb);

    // The production rows are read completely before the first insert, so the inserts'
    // own transactions never overlap the open result set.
    std::vector<std::pair<QString, QString>> erpMachines;
    {
        TSQLQueryEx q(erpDb);
        q.SetSQL(
            QStringLiteral("select concat('BF', number) as machine_num, type from ct_machine"));
        q.Open();
        while (q.Next())
            erpMachines.emplace_back(q.Value(0).toString(), q.Value(1).toString());
    }
    // FindByNum searches the growing list, so a number that the production rows hold twice is
    // inserted once. Added machines stand behind the loaded ones.
    for (const auto& [num, type] : erpMachines)
        if (!FindByNum(num))
            AddFromErp(appDb, num, type);
}

void TBFMachines::LoadFromAppDB(const QSqlDatabase& appDb) {
    TSQLQueryEx q(appDb);
    q.SetSQL(QStringLiteral("select machine_num, machine_position, machine_model, "
                            "machine_spindles from machines where machine_class=:machine_class "
                            "order by disp_ord, machine_num"));
    q.SetParam(QStringLiteral("machine_class"), kMachineClassBF);
    q.Open();
    while (q.Next()) {
        auto m = std::make_unique<TBFMachine>();
        m->MachineNum = q.Value(0).toString();
        m->Position = q.Value(1).toString();
        m->Model = q.Value(2).toString();
        m->Spindles = q.Value(3).toInt(); // NULL: 0
        items_.push_back(std::move(m));
    }
}

void TBFMachines::AddFromErp(const QSqlDatabase& appDb, const QString& machineNum,
                             const QString& type) {
    QString position = WorkshopOfMachine(machineNum);
    QString model = ModelOfMachineType(type);
    // Up to three characters after the maker code: "WF240X" gives "240", while a bare "WF" gives
    // an empty text, which the integer check below rejects.
    QString spindles = type.mid(2, 3);
    // Built as a JSON object rather than pasted into a template, so a type text with a
    // quote or backslash still gives valid JSON.
    QString attr =
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("spindle_count"), spindles}})
                              .toJson(QJsonDocument::Compact));
    {
        TSQLQueryEx q(appDb);
        q.SetSQL(QStringLiteral(
            "insert into machines(machine_num, machine_class, machine_position, machine_model, "
            "machine_attr, note) values(:machine_num, :machine_class, :machine_position, "
            ":machine_model, :machine_attr, :note)"));
        q.SetParam(QStringLiteral("machine_num"), machineNum);
        q.SetParam(QStringLiteral("machine_class"), kMachineClassBF);
        q.SetParam(QStringLiteral("machine_position"), position);
        q.SetParam(QStringLiteral("machine_model"), model);
        q.SetParam(QStringLiteral("machine_attr"), attr);
        q.SetParam(QStringLiteral("note"), kMachineAddedNote);
        q.ExecSQL();
        q.Commit();
    }
    // The row is already committed here: a count such as "24A" ends the constructor but leaves the
    // machine in the table, where the next attempt finds it and does not parse the type again.
    bool ok = false;
    int32_t count = spindles.toInt(&ok);
    if (!ok)
        throw EBFMachine(
            QStringLiteral("机台%1的锭数“%2”不是有效的整数").arg(machineNum, spindles));
    items_.push_back(std::make_unique<TBFMachine>(TBFMachine{machineNum, position, model, count}));
}

// Each machine is a heap object of its own, so the returned pointer survives growth of the list
// and ends only with the list itself.
const TBFMachine* TBFMachines::FindByNum(const QString& machineNum) const {
    for (const auto& m : items_)
        if (m->MachineNum == machineNum)
            return m.get();
    return nullptr;
}

namespace {
std::unique_ptr<TBFMachines> gMachines;
} // namespace

TBFMachines& BFMachines() {
    if (!gMachines)
        gMachines = std::make_unique<TBFMachines>(fmDM().AppDB(), fmDM().ErpDB());
    return *gMachines;
}

void FinalizeBFMachines() {
    gMachines.reset();
}
