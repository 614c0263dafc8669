// Employees of the suite, their roles, this module's privileges and the login audit trail,
// all kept in the application database.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <cstdint>
#include <vector>

class TOrgEmployee;
class TSQLTransaction;

// The privilege ids this module defines (registered under these names in the suite's
// privilege tree).
enum TModulePrivileges : int {
    mpModule = 100000,                // "纱衡通": may use the module at all
    mpPaperTubeWeights = 100001,      // "纱衡通/包覆纱上机纸管重量登记"
    mpWeightGrouping = 100002,        // "纱衡通/维络产品/重量分组设置"
    mpWeightQualityAnalysis = 100003, // "纱衡通/称重质量分析"
};
QString ModulePrivilegeName(TModulePrivileges id);

// Role ids of one employee, each once.
class TRoleIDs {
public:
    explicit TRoleIDs(TOrgEmployee* owner);
    virtual ~TRoleIDs() = default;

    int IndexOf(int id) const;
    void Add(int id);
    void Clear() { Count = 0; }
    void AssignTo(TRoleIDs& target) const;
    // The owner's rows of org_employee_role_map, within `trans`.
    void LoadFromDB(TSQLTransaction& trans);

    TOrgEmployee* Owner;
    int32_t Capacity = 10;
    int32_t Count = 0;
    std::vector<int32_t> Items; // Capacity slots, the first Count in use
};

class TOrgEmployee {
public:
    explicit TOrgEmployee(const QSqlDatabase& connection);
    TOrgEmployee(const QSqlDatabase& connection, const QString& loginId);
    TOrgEmployee(const TOrgEmployee&) = delete;
    TOrgEmployee& operator=(const TOrgEmployee&) = delete;
    virtual ~TOrgEmployee() = default;

    // Exact lookups (the value is passed as it is). A miss only clears Exists: the fields
    // keep what an earlier load put there. Database errors throw EDatabaseError.
    bool LoadByLoginID(const QString& loginId);
    bool LoadByCardNo(const QString& cardNo);

    QString DisplayName() const; // "login_id(emp_name)"
    bool IsAdmin() const { return login_id == QStringLiteral("admin"); }
    // Asked afresh each time; "admin" holds every privilege without asking.
    bool HasPrivilege(int privId) const { return HasPrivilege(0, privId); }
    bool HasPrivilege(int deptId, int privId) const;
    static bool CanLogin(const QSqlDatabase& connection, const QString& loginId,
                         const QString& password, int modulePrivId);
    // Stores the password (committed). The field changes first: a failed update leaves it
    // changed here although the row was not.
    void SetPassword(const QString& newPassword);

    QSqlDatabase Connection;
    bool Exists = false;
    int32_t emp_id = 0;
    int32_t disp_ord = 0;
    QString emp_name;
    QString card_no;
    QString login_id;
    QString login_passwd;
    bool login_forbidden = false;
    bool left_flag = false;
    TRoleIDs RoleIDs;
    TRoleIDs LoadedRoleIDs;

private:
    bool LoadBy(const QString& sql, const QString& param, const QString& value);
};

// Appends an op_log row on the database module's application connection, within `trans`
// or a transaction of its own; an empty opDesc is stored as NULL. Returns the row's
// log_id (asked on the same connection, so other clients' rows do not interfere).
int64_t WriteOpLog(TSQLTransaction* trans, const QString& opOperator, const QString& client,
                   const QString& opType, const QString& opDesc);
