/*
 * Checks the role id list, the employee record, the login rule and the op log writer against the
 * database seeded by TUsersDbTest. The code under test works through the database module's
 * connection, while Exec and Scalar use the fixture's Db, so the tests change rows behind an
 * object's back and read back what it stored. Apart from the list test, each one starts from the
 * employees listed with the fixture and relies on their exact roles, flags and passwords.
 */
#include "users/org_employees.h"

#include "data/dm.h"
#include "data/trans_query.h"

#include "users_test_support.h"

#include <QSqlQuery>

namespace {

using Employees = TUsersDbTest;

// Eleven distinct ids, 7 to 77, overflow the ten starting slots and force one growth step to 20.
// The repeated 7 and 77 were stored before and after that step, and neither may raise Count above
// 11.
TEST(RoleIDs, GrowsByTenAndKeepsEachIdOnce) {
    TRoleIDs roles(nullptr);
    EXPECT_EQ(roles.Capacity, 10);
    for (int id = 1; id <= 11; ++id)
        roles.Add(id * 7);
    roles.Add(7);
    roles.Add(77);
    EXPECT_EQ(roles.Capacity, 20);
    EXPECT_EQ(roles.Count, 11);
    // Positions are zero based and follow the order of adding: 77 is 11 * 7, the eleventh id, so
    // it sits at 10.
    EXPECT_EQ(roles.IndexOf(77), 10);
    EXPECT_EQ(roles.IndexOf(5), -1);

    // The target starts with a capacity of 10, so AssignTo has to carry over the capacity as well
    // as the ids. 49 is 7 * 7 and stays seventh, at index 6.
    TRoleIDs copy(nullptr);
    roles.AssignTo(copy);
    EXPECT_EQ(copy.Capacity, 20);
    EXPECT_EQ(copy.Count, 11);
    EXPECT_EQ(copy.IndexOf(49), 6);
    // Clear resets the count but keeps the room. A lookup must therefore stop at Count, not at
    // Capacity, or a former id could still be found.
    roles.Clear();
    EXPECT_EQ(roles.Count, 0);
    EXPECT_EQ(roles.Capacity, 20);
    EXPECT_EQ(roles.IndexOf(7), -1);
}

// One object is loaded again and again here, so the order of the loads matters: each miss is
// checked against what the last successful load left behind.
TEST_F(Employees, LoadsByExactLoginNameAndCardAndKeepsFieldsOnAMiss) {
    TOrgEmployee e(fmDM().AppDB());
    EXPECT_FALSE(e.Exists);
    // The text is login_id followed by emp_name in brackets; with both empty only the brackets
    // remain.
    EXPECT_EQ(e.DisplayName(), QStringLiteral("()"));

    ASSERT_TRUE(e.LoadByLoginID(QStringLiteral("zhang")));
    EXPECT_EQ(e.emp_id, 1);
    EXPECT_EQ(e.disp_ord, 10);
    EXPECT_EQ(e.emp_name, QStringLiteral("张三"));
    EXPECT_EQ(e.card_no, QStringLiteral("0012345678"));
    EXPECT_EQ(e.login_passwd, QStringLiteral("pw1"));
    EXPECT_FALSE(e.left_flag);
    EXPECT_FALSE(e.login_forbidden);
    EXPECT_EQ(e.DisplayName(), QStringLiteral("zhang(张三)"));
    EXPECT_EQ(e.RoleIDs.Count, 1);
    EXPECT_EQ(e.RoleIDs.IndexOf(1), 0);

    // The value goes to the database as it is: no trimming, no change of case.
    for (const QString& miss : {QStringLiteral("zhang "), QStringLiteral("ZHANG"), QString()}) {
        // After a miss the fields still describe zhang and only Exists tells the truth, so a
        // caller has to test the result or Exists before using them.
        EXPECT_FALSE(e.LoadByLoginID(miss)) << miss.toStdString();
        EXPECT_FALSE(e.Exists);
        EXPECT_EQ(e.login_id, QStringLiteral("zhang"));
        EXPECT_EQ(e.emp_name, QStringLiteral("张三"));
    }

    ASSERT_TRUE(e.LoadByCardNo(QStringLiteral("0044")));
    EXPECT_EQ(e.login_id, QStringLiteral("zhao"));
    // Loading does not filter out people who have left or may not log in; it only reports the
    // flags.
    EXPECT_TRUE(e.left_flag);
    // Card numbers are compared as text, so the leading zeros count: "44" does not find "0044".
    EXPECT_FALSE(e.LoadByCardNo(QStringLiteral("44")));
    ASSERT_TRUE(e.LoadByCardNo(QStringLiteral("0055")));
    EXPECT_TRUE(e.login_forbidden);

    TOrgEmployee byName(fmDM().AppDB(), QStringLiteral("li"));
    EXPECT_TRUE(byName.Exists);
    EXPECT_TRUE(byName.login_passwd.isEmpty());
}

// wang has no role in the fixture, so the twelve rows added here (10 to 20, and 15 twice) are all
// he has. They must load as eleven ids, one more than the starting capacity.
TEST_F(Employees, ElevenRolesWithADuplicateRow) {
    for (int role = 10; role < 21; ++role)
        Exec(QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values(3, %1)")
                 .arg(role));
    // Exec demands that this insert succeeds: the table accepts the same pair twice, and dropping
    // the repeat is left to the loading.
    Exec(QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values(3, 15)"));
    TOrgEmployee e(fmDM().AppDB(), QStringLiteral("wang"));
    EXPECT_EQ(e.LoadedRoleIDs.Count, 11);
    EXPECT_EQ(e.LoadedRoleIDs.Capacity, 20);
    EXPECT_EQ(e.RoleIDs.Count, 11);
    EXPECT_EQ(e.RoleIDs.Capacity, 20);
    EXPECT_EQ(e.RoleIDs.Owner, &e);
}

// zhang holds role 1 and sun role 2, each with one privilege of its own, so asking either for the
// other's gives false. admin has no role at all and still gets true.
TEST_F(Employees, PrivilegesComeFromTheDatabaseExceptForAdmin) {
    struct Case {
        const char* login;
        int priv;
        bool expected;
    } cases[] = {
        {"zhang", mpModule, true},         {"zhang", mpPaperTubeWeights, false},
        {"sun", mpPaperTubeWeights, true}, {"sun", mpModule, false},
        {"wang", mpModule, false},         {"zhao", mpModule, false}, // has left
        {"admin", mpModule, true},         {"admin", mpWeightGrouping, true},
        {"Admin", mpModule, false}, // only the exact name is the administrator
    };
    for (const Case& c : cases) {
        TOrgEmployee e(fmDM().AppDB(), QString::fromUtf8(c.login));
        EXPECT_EQ(e.HasPrivilege(c.priv), c.expected) << c.login << " " << c.priv;
    }

    // Not cached: a granted role counts at the next question.
    TOrgEmployee wang(fmDM().AppDB(), QStringLiteral("wang"));
    // The grant below comes after wang was loaded and he is not reloaded, so the second answer
    // cannot come from the role ids kept in the object.
    EXPECT_FALSE(wang.HasPrivilege(mpModule));
    Exec(QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values(3, 1)"));
    EXPECT_TRUE(wang.HasPrivilege(mpModule));

    // "admin" is answered without the database: even without the stored function.
    Exec(QStringLiteral("drop function fnHasPrivilege"));
    TOrgEmployee admin(fmDM().AppDB(), QStringLiteral("admin"));
    EXPECT_TRUE(admin.HasPrivilege(0, mpPaperTubeWeights));
    TOrgEmployee zhang(fmDM().AppDB(), QStringLiteral("zhang"));
    // A database failure surfaces as an exception, so it cannot be mistaken for a plain refusal.
    EXPECT_THROW(zhang.HasPrivilege(mpModule), EDatabaseError);
}

// Several refusals come with the right password: wang lacks the privilege, zhao has left and qian
// is forbidden to log in. An empty password is accepted for li, who has none, but not for the
// unknown ghost.
TEST_F(Employees, CanLoginLeavesEveryRuleToTheStoredFunction) {
    struct Case {
        const char* login;
        const char* password;
        bool expected;
    } cases[] = {
        {"zhang", "pw1", true}, {"zhang", "PW1", false}, {"zhang", "pw1 ", false},
        {"li", "", true},       {"wang", "pw3", false},  {"zhao", "pw4", false},
        {"qian", "pw5", false}, {"ghost", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TOrgEmployee::CanLogin(fmDM().AppDB(), QString::fromUtf8(c.login),
                                         QString::fromUtf8(c.password), mpModule),
                  c.expected)
            << c.login << "/" << c.password;
}

TEST_F(Employees, SetPasswordStoresTheTextAsItIs) {
    TOrgEmployee e(fmDM().AppDB(), QStringLiteral("zhang"));
    e.SetPassword(QStringLiteral(" 新 pw "));
    EXPECT_EQ(e.login_passwd, QStringLiteral(" 新 pw "));
    EXPECT_EQ(
        Scalar(QStringLiteral("select login_passwd from org_employees where emp_id=1")).toString(),
        QStringLiteral(" 新 pw "));
    e.SetPassword(QString());
    EXPECT_EQ(
        Scalar(QStringLiteral("select login_passwd from org_employees where emp_id=1")).toString(),
        QString());
    // toString() gives an empty text for NULL too, so the check above cannot tell them apart. In
    // SQL NULL never equals '', so a count of 2 (li and now zhang) proves that an empty string was
    // stored.
    EXPECT_EQ(
        Scalar(QStringLiteral("select count(*) from org_employees where login_passwd=''")).toInt(),
        2);
}

TEST_F(Employees, WriteOpLogStoresNullForAnEmptyDescriptionAndReturnsItsOwnId) {
    const int64_t first = WriteOpLog(nullptr, QStringLiteral("zhang(张三)"), QStringLiteral("pc"),
                                     QStringLiteral("登录成功"), QString());
    // Another computer writes meanwhile; the next id asked is still this connection's own.
    Exec(QStringLiteral("insert into op_log(op_time, operator) values(NOW(), 'other')"));
    int64_t second = 0;
    {
        TSQLTransaction trans(fmDM().AppDB());
        trans.StartTransaction();
        second = WriteOpLog(&trans, QStringLiteral("9999"), QStringLiteral("pc"),
                            QStringLiteral("登录失败"), QStringLiteral("未授权的卡号"));
        // Written while the transaction is still open but after WriteOpLog has returned; the
        // queries below show that the id still names the row of "9999".
        Exec(QStringLiteral("insert into op_log(op_time, operator) values(NOW(), 'other2')"));
        trans.Commit();
    }
    // The row of 'other' took an id after the first one: if first is 1, that row is at least 2 and
    // second at least 3.
    EXPECT_GT(second, first + 1);
    EXPECT_TRUE(
        Scalar(QStringLiteral("select op_desc is null from op_log where log_id=%1").arg(first))
            .toBool());
    EXPECT_EQ(
        Scalar(QStringLiteral("select op_desc from op_log where log_id=%1").arg(second)).toString(),
        QStringLiteral("未授权的卡号"));
    EXPECT_EQ(
        Scalar(QStringLiteral("select operator from op_log where log_id=%1").arg(first)).toString(),
        QStringLiteral("zhang(张三)"));
    EXPECT_EQ(Scalar(QStringLiteral("select operator from op_log where log_id=%1").arg(second))
                  .toString(),
              QStringLiteral("9999"));
    EXPECT_TRUE(
        Scalar(QStringLiteral("select op_time is not null from op_log where log_id=%1").arg(second))
            .toBool());
}

} // namespace
