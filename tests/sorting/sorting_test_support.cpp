/*
 * Gives the sorting tests a preset rule, a readable view of the queued SQL, and a database
 * environment created in SetUpDatabase and released in TearDown.
 */
#include "sorting_test_support.h"

#include "data/background_db.h"
#include "data/sql_queue.h"

TWLWeightPartitionRule* AddTestRule(TWLWeightPartitionRules& rules, const QString& name) {
    TWLWeightPartitionRule* r = rules.CreateRule(name);
    r->CyNoA = QStringLiteral("L1");
    r->CyDirA = kDirS;
    r->CyNoB = QStringLiteral("L2");
    r->CyDirB = kDirZ;
    return r;
}

QStringList QueuedStatements() {
    QStringList out;
    for (const QString& line : BackgroundDB().Pending())
        out.append(TSqlQueueFile::Unescape(line));
    return out;
}

void TSortingDbTest::SetUpDatabase() {
    env = std::make_unique<TSortingEnv>();
    env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
}

void TSortingDbTest::TearDown() {
    // Released before the base teardown, so the rule list is finalized first.
    env.reset();
    TAppSchemaTest::TearDown();
}
