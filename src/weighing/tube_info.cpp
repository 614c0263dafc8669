#include "weighing/tube_info.h"

#include "config/msg_dlg.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_group.h"

#include <vector>

namespace {

const QString kTubeQuery = QStringLiteral(
    "select cy_no, cy_dir, tube_color, (tube_weight_min+tube_weight_max)/2 as tube_w "
    "from cy_tube_weights where product_date=:product_date and machine_num=:machine_num "
    "order by cy_dir");

struct TTubeRow {
    QString CyNo, CyDir;
    TTubeInfo Info;
};

} // namespace

std::optional<TTubeInfo> FetchTubeInfo(const TLCYWeightGroup* group, const QString& machine,
                                       const QDate& productDate) {
    if (!group) {
        MsgInfo(QStringLiteral("请先选择称重组"));
        return std::nullopt;
    }
    const QString number = machine.trimmed();
    if (number.isEmpty()) {
        MsgInfo(QStringLiteral("请填写包覆机台号"));
        return std::nullopt;
    }
    if (!fmDM().AppConnected() || !fmDM().ErpConnected())
        if (!fmDM().ConnectDatabases(true, false))
            return std::nullopt;
    const QString machineNum = QStringLiteral("BF") + number;
    if (!BFMachines().FindByNum(machineNum)) {
        MsgInfo(QStringLiteral("包覆机台号不存在"));
        return std::nullopt;
    }
    // Rows come in twist order: only the first two are ever looked at.
    std::vector<TTubeRow> rows;
    {
        TSQLQueryEx q(fmDM().AppDB());
        q.SetSQL(kTubeQuery);
        q.SetParam(QStringLiteral("product_date"), productDate);
        q.SetParam(QStringLiteral("machine_num"), machineNum);
        q.Open();
        while (q.Next() && rows.size() < 2) {
            const QString w = q.Value(3).toString();
            rows.push_back({q.Value(0).toString(),
                            q.Value(1).toString(),
                            {ParseCurrency(w).value_or(Currency()), q.Value(2).toString()}});
        }
    }
    if (rows.empty()) {
        MsgInfo(QStringLiteral("没找到预设的纸管重量"));
        return std::nullopt;
    }
    if (rows[0].CyNo != group->CyNo()) {
        MsgError(QStringLiteral("生产系统的包纱批号和称重组定义的不一致！"));
        return std::nullopt;
    }
    const TTubeRow* row = &rows[0];
    if (row->CyDir != group->CyDir()) {
        if (rows.size() < 2 || rows[1].CyDir != group->CyDir()) {
            MsgError(QStringLiteral("生产系统的包纱捻向和称重规则定义的不一致！"));
            return std::nullopt;
        }
        row = &rows[1];
    }
    return row->Info;
}
