#include "tube_register/tube_info.h"

#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"

namespace {

// The stored weights read as grams (decimal columns come back as text or double).
Currency WeightOf(const QVariant& v) {
    return ParseCurrency(v.toString().trimmed()).value_or(Currency());
}

TTubeFetch Told(const QString& message, bool isError) {
    TTubeFetch r;
    r.Message = message;
    r.IsError = isError;
    return r;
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
    info->Color = q.Value(2).toString();
    info->Min = WeightOf(q.Value(3));
    info->Max = WeightOf(q.Value(4));
    // Half the sum is exact to the fifth decimal: round that to four, half away from zero.
    const int64_t twice = info->Min.Raw() + info->Max.Raw();
    info->Average = Currency::FromRaw(twice >= 0 ? (twice + 1) / 2 : -((-twice + 1) / 2));
    return TTubeLookup::Found;
}

TTubeFetch CheckTubeRequest(const TTubeRequest& request) {
    if (!request.TargetChosen)
        return Told(request.Target == TTubeTarget::WeightGroup ? QStringLiteral("请先选择称重组")
                                                               : QStringLiteral("请先选择分拣目标"),
                    false);
    if (request.Machine.trimmed().isEmpty())
        return Told(QStringLiteral("请填写包覆机台号"), false);
    return {};
}

TTubeFetch FetchTubeWeights(TTubeTarget target, const QDate& productDate, const QString& machineNum,
                            const QString& cyNo, const QString& dir) {
    TTubeFetch r;
    switch (LookupTubeInfo(productDate, machineNum, cyNo, dir, &r.Info)) {
    case TTubeLookup::Found:
        r.Found = true;
        return r;
    case TTubeLookup::NoRow:
        return Told(QStringLiteral("没找到预设的纸管重量"), false);
    case TTubeLookup::OtherLot:
        return Told(target == TTubeTarget::WeightGroup
                        ? QStringLiteral("生产系统的包纱批号和称重组定义的不一致！")
                        : QStringLiteral("生产系统的包纱批号和称重规则定义的不一致！"),
                    true);
    case TTubeLookup::OtherTwist:
        break;
    }
    return Told(QStringLiteral("生产系统的包纱捻向和称重规则定义的不一致！"), true);
}

TTubeFetch FetchTubeInfo(const TTubeRequest& request) {
    TTubeFetch checked = CheckTubeRequest(request);
    if (!checked.Message.isEmpty())
        return checked;
    const QString machineNum = QStringLiteral("BF") + request.Machine.trimmed();
    try {
        if (!BFMachines().FindByNum(machineNum))
            return Told(QStringLiteral("包覆机台号不存在"), false);
        return FetchTubeWeights(request.Target, request.ProductDate, machineNum, request.CyNo,
                                request.CyDir);
    } catch (const EAppError& e) {
        TTubeFetch told = Told(e.Message(), true);
        told.Caption = e.Caption(); // a database failure is titled alike everywhere
        return told;
    }
}
