// Shared pieces of the sorting tests: the weighing tests' scratch environment plus the
// program-wide rule list, released before the rest.
#pragma once

#include "sorting/wl_weight_partitions.h"

#include "db_test_support.h"
#include "weighing_test_support.h"

#include <QStringList>

#include <memory>

class TSortingEnv : public TWeighingEnv {
public:
    ~TSortingEnv() { FinalizeWeightPartitionRules(); }
    QString File(const char* name) const { return Home.Path() + u'/' + QString::fromUtf8(name); }
};

// A rule of the given name with class A lot L1 (S捻) and class B lot L2 (Z捻) in the list.
TWLWeightPartitionRule* AddTestRule(TWLWeightPartitionRules& rules, const QString& name);
// The statements the background writer holds, line breaks restored.
QStringList QueuedStatements();

// On the throwaway server: the sorting environment with global.cfg pointing at the test's
// application database.
class TSortingDbTest : public TAppSchemaTest {
protected:
    void SetUpDatabase() override;
    void TearDown() override;

    std::unique_ptr<TSortingEnv> env;
};
