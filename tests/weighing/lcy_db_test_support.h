// The warp-yarn workstations on the throwaway server: both schemas, a scratch home whose
// global.cfg reaches the application database, and global_cfg rows that lead the program
// to the production database on the same server.
#pragma once

#include "weighing_test_support.h"

#include "db_test_support.h"

#include <QSqlError>
#include <QSqlQuery>

#include <memory>

class TLCYDbTest : public TBothSchemasTest {
protected:
    void SetUpDatabase() override {
        TBothSchemasTest::SetUpDatabase();
        env = std::make_unique<TWeighingEnv>();
        env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
        Exec(QStringLiteral("delete from global_cfg"));
        const QString rows[][2] = {{QStringLiteral("ERPDB.SERVER"), Server.Host},
                                   {QStringLiteral("ERPDB.PORT"), QString::number(Server.Port)},
                                   {QStringLiteral("ERPDB.NAME"), ErpName},
                                   {QStringLiteral("ERPDB.USER"), Server.User},
                                   {QStringLiteral("ERPDB.PASSWORD"), Server.Password}};
        for (const auto& r : rows)
            Exec(QStringLiteral("insert into global_cfg(sKey, sVal) values('%1', '%2')")
                     .arg(r[0], r[1]));
    }
    void TearDown() override {
        env.reset();
        TBothSchemasTest::TearDown();
    }
    void Exec(const QString& sql) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    }

    std::unique_ptr<TWeighingEnv> env;
};
