/*
 * Builds the fixed starting state shared by the partition benchmarks. The rule has to exist before
 * a screen starts sorting; the start then goes through the screen's own widgets, found by object
 * name, so renaming one there breaks the lookup here.
 */
#include "partition_bench_support.h"

#include "sorting/fra_wl_weighting.h"
#include "sorting/wl_weight_partitions.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

Currency Grams(double g) {
    return *Currency::FromDouble(g, TRounding::HalfEven);
}

void SetUpBenchRule() {
    TWLWeightPartitionRules& rules = WeightPartitionRules();
    rules.Clear();
    TWLWeightPartitionRule* rule = rules.CreateRule(QStringLiteral("维络70D"));
    rule->CyNoA = QStringLiteral("CY70A");
    rule->CyDirA = kDirS;
    // Bands adjoin: i = 0 gives 1450 to 1500 g, i = 7 gives 1800 to 1850 g. Both ranges of a pair
    // get the same limits.
    for (int i = 0; i < 8; ++i)
        rule->AddRangePair(Grams(1450 + 50 * i), Grams(1500 + 50 * i), Grams(1450 + 50 * i),
                           Grams(1500 + 50 * i));
}

bool StartBenchSorting(TfraWLWeighting* screen) {
    screen->findChild<QRadioButton*>(QStringLiteral("rbClassA"))->click();
    screen->findChild<QLineEdit*>(QStringLiteral("leMachineNum"))->setText(QStringLiteral("101"));
    screen->findChild<QLineEdit*>(QStringLiteral("leTubeWeight"))->setText(QStringLiteral("100"));
    screen->findChild<QLineEdit*>(QStringLiteral("leWeighter"))->setText(QStringLiteral("张三"));
    screen->findChild<QToolButton*>(QStringLiteral("tbxLockInfo"))->click();
    screen->ToggleSorting();
    return screen->Sorting() && screen->Journal();
}
