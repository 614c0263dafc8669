// Shared pieces of the benchmark programs that record into the program's files.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

// Per-record medians: a synced write now and then waits behind other processes' disk
// traffic, which moves the mean far more than the typical cost.
void AddPercentiles(benchmark::State& state, std::vector<double> ms);

// The background writer afresh with an empty queue, so that its file stays small as it does
// while the database drains it.
void RestartWriter();
