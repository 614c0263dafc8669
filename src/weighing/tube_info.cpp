/*
 * Finds the tube colour and weight range preset for a covering machine on a production day,
 * provided the preset belongs to the weight group's lot and twist. FetchTubeInfo checks the group,
 * the typed number, the connections and the machine list, in that order, before LookupTubeInfo
 * queries the table. The lookup shows nothing and reports its outcome as an enum, which
 * FetchTubeInfo turns into a message.
 */
#include "weighing/tube_info.h"

#include "config/msg_dlg.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_group.h"

namespace {

// The stored weights read as grams (decimal columns come back as text or double).
Currency WeightOf(const QVariant& v) {
    // Text that ParseCurrency rejects becomes a default Currency, so an unreadable weight does not
    // fail the lookup.
    return ParseCurrency(v.toString().trimmed()).value_or(Currency());
}

} // namespace

TTubeLookup LookupTubeInfo(const QDate& productDate, const QString& machineNum, const QString& cyNo,
                           const QString& dir, TTubeInfo* info) {
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("select cy_no, cy_dir, tube_color, tube_weight_min, tube_weight_max "
                            "from cy_tube_weights where product_date=:product_date and "
                            "machine_num=:machine_num order by cy_dir"));
    q.SetParam(QStringLiteral("product_date"), productDate);
    q.SetParam(QStringLiteral("machine_num"), machineNum);
    q.Open();
    if (!q.Next())
        return TTubeLookup::NoRow;
    if (q.Value(0).toString() != cyNo)
        return TTubeLookup::OtherLot;
    // Only the first two rows in twist order are looked at.
    if (q.Value(1).toString() != dir && (!q.Next() || q.Value(1).toString() != dir))
        return TTubeLookup::OtherTwist;
    // The twist test may have moved the query to the second row, so these columns come from the
    // row that matched. Outcomes other than Found leave info untouched.
    info->Color = q.Value(2).toString();
    info->Min = WeightOf(q.Value(3));
    info->Max = WeightOf(q.Value(4));
    // Half the sum is exact to the fifth decimal: round that to four, half away from zero.
    const int64_t twice = info->Min.Raw() + info->Max.Raw();
    // Integer division truncates toward zero, so the negative branch rounds the magnitude and
    // negates it: raw values 100000 and 100001 sum to 200001 and give 100001, while a sum of -3
    // gives -2.
    info->Average = Currency::FromRaw(twice >= 0 ? (twice + 1) / 2 : -((-twice + 1) / 2));
    return TTubeLookup::Found;
}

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
    TTubeInfo info;
    // The group's lot and twist are what the operator expects, so a mismatch is reported as an
    // error and nothing is returned, where a missing row is only information.
    switch (LookupTubeInfo(productDate, machineNum, group->CyNo(), group->CyDir(), &info)) {
    case TTubeLookup::Found:
        return info;
    case TTubeLookup::NoRow:
        MsgInfo(QStringLiteral("没找到预设的纸管重量"));
        break;
    case TTubeLookup::OtherLot:
        MsgError(QStringLiteral("生产系统的包纱批号和称重组定义的不一致！"));
        break;
    case TTubeLookup::OtherTwist:
        MsgError(QStringLiteral("生产系统的包纱捻向和称重规则定义的不一致！"));
        break;
    }
    return std::nullopt;
}
