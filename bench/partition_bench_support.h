// The partitioned weighing screen as the benchmarks set it up: one rule of eight 50 g bands
// from 1 450 g, class A, a 100 g tube, the information locked and sorting started.
#pragma once

#include "config/currency.h"

class TfraWLWeighting;

Currency Grams(double g);
// Replaces the program's rules with the benchmarks' rule.
void SetUpBenchRule();
// False when sorting did not start.
bool StartBenchSorting(TfraWLWeighting* screen);
