#include "users/org_employees.h"

#include "data/dm.h"
#include "data/trans_query.h"

namespace {

// A null text is bound as SQL NULL, which compares with nothing; an empty one is meant.
QString Text(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

} // namespace

QString ModulePrivilegeName(TModulePrivileges id) {
    switch (id) {
    case mpModule:
        return QStringLiteral("纱衡通");
    case mpPaperTubeWeights:
        return QStringLiteral("纱衡通/包覆纱上机纸管重量登记");
    case mpWeightGrouping:
        return QStringLiteral("纱衡通/维络产品/重量分组设置");
    case mpWeightQualityAnalysis:
        return QStringLiteral("纱衡通/称重质量分析");
    }
    return {};
}

TRoleIDs::TRoleIDs(TOrgEmployee* owner) : Owner(owner), Items(size_t(Capacity), 0) {}

int TRoleIDs::IndexOf(int id) const {
    for (int i = Count - 1; i >= 0; --i)
        if (Items[size_t(i)] == id)
            return i;
    return -1;
}

void TRoleIDs::Add(int id) {
    if (IndexOf(id) >= 0)
        return;
    if (Count == Capacity) {
        Capacity += 10;
        Items.resize(size_t(Capacity), 0);
    }
    Items[size_t(Count)] = id;
    ++Count;
}

void TRoleIDs::AssignTo(TRoleIDs& target) const {
    target.Owner = Owner;
    target.Capacity = Capacity;
    target.Count = Count;
    target.Items = Items;
}

void TRoleIDs::LoadFromDB(TSQLTransaction& trans) {
    Clear();
    TSQLQueryEx q(Owner->Connection, &trans);
    q.SetSQL(QStringLiteral("select role_id from org_employee_role_map where emp_id=:emp_id"));
    q.SetParam(QStringLiteral("emp_id"), Owner->emp_id);
    q.Open();
    while (q.Next())
        Add(q.Value(0).toInt());
}

TOrgEmployee::TOrgEmployee(const QSqlDatabase& connection)
    : Connection(connection), RoleIDs(this), LoadedRoleIDs(this) {}

TOrgEmployee::TOrgEmployee(const QSqlDatabase& connection, const QString& loginId)
    : TOrgEmployee(connection) {
    LoadByLoginID(loginId);
}

bool TOrgEmployee::LoadByLoginID(const QString& loginId) {
    return LoadBy(QStringLiteral("select *  from org_employees where login_id=:login_id"),
                  QStringLiteral("login_id"), loginId);
}

bool TOrgEmployee::LoadByCardNo(const QString& cardNo) {
    return LoadBy(QStringLiteral("select *  from org_employees where card_no=:card_no"),
                  QStringLiteral("card_no"), cardNo);
}

bool TOrgEmployee::LoadBy(const QString& sql, const QString& param, const QString& value) {
    TSQLQueryEx q(Connection);
    q.SetSQL(sql);
    q.SetParam(param, Text(value));
    q.Open();
    Exists = q.Next();
    if (!Exists)
        return false;
    emp_id = q.Value(QStringLiteral("emp_id")).toInt();
    disp_ord = q.Value(QStringLiteral("disp_ord")).toInt();
    emp_name = q.Value(QStringLiteral("emp_name")).toString();
    card_no = q.Value(QStringLiteral("card_no")).toString();
    login_id = q.Value(QStringLiteral("login_id")).toString();
    login_passwd = q.Value(QStringLiteral("login_passwd")).toString();
    login_forbidden = q.Value(QStringLiteral("login_forbidden")).toInt() != 0;
    left_flag = q.Value(QStringLiteral("left_flag")).toInt() != 0;
    LoadedRoleIDs.LoadFromDB(q.Trans());
    LoadedRoleIDs.AssignTo(RoleIDs);
    return true;
}

QString TOrgEmployee::DisplayName() const {
    return QStringLiteral("%1(%2)").arg(login_id, emp_name);
}

bool TOrgEmployee::HasPrivilege(int deptId, int privId) const {
    if (IsAdmin())
        return true;
    TSQLQueryEx q(Connection);
    q.SetSQL(QStringLiteral("select fnHasPrivilege(:login_id, :dept_id, :priv_id)"));
    q.SetParam(QStringLiteral("login_id"), Text(login_id));
    q.SetParam(QStringLiteral("dept_id"), deptId);
    q.SetParam(QStringLiteral("priv_id"), privId);
    q.Open();
    return q.Next() && q.Value(0).toInt() != 0;
}

bool TOrgEmployee::CanLogin(const QSqlDatabase& connection, const QString& loginId,
                            const QString& password, int modulePrivId) {
    TSQLQueryEx q(connection);
    q.SetSQL(QStringLiteral("select fnCanLogin(:login_id, :password, :module_priv_id)"));
    q.SetParam(QStringLiteral("login_id"), Text(loginId));
    q.SetParam(QStringLiteral("password"), Text(password));
    q.SetParam(QStringLiteral("module_priv_id"), modulePrivId);
    q.Open();
    return q.Next() && q.Value(0).toInt() != 0;
}

void TOrgEmployee::SetPassword(const QString& newPassword) {
    login_passwd = newPassword;
    TSQLQueryEx q(Connection);
    q.SetSQL(QStringLiteral(
        "update org_employees set login_passwd=:login_passwd where login_id=:login_id"));
    q.SetParam(QStringLiteral("login_passwd"), Text(newPassword));
    q.SetParam(QStringLiteral("login_id"), Text(login_id));
    q.ExecSQL();
    q.Commit();
}

int64_t WriteOpLog(TSQLTransaction* trans, const QString& opOperator, const QString& client,
                   const QString& opType, const QString& opDesc) {
    TSQLQueryEx q(fmDM().AppDB(), trans);
    q.SetSQL(QStringLiteral("insert into op_log(op_time, operator, client, op_type, op_desc) "
                            "values(NOW(), :operator, :client, :op_type, :op_desc)"));
    q.SetParam(QStringLiteral("operator"), Text(opOperator));
    q.SetParam(QStringLiteral("client"), Text(client));
    q.SetParam(QStringLiteral("op_type"), Text(opType));
    q.SetParam(QStringLiteral("op_desc"),
               opDesc.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(opDesc));
    q.ExecSQL();
    const int64_t id = q.LastInsertID();
    q.Commit();
    return id;
}
