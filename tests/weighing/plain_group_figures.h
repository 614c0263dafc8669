// A group's figures computed as the group computed them before it kept them up to date: one
// plain pass over every net for each figure. What the kept figures are checked against, and
// the baseline of their benchmark.
#pragma once

#include "weighing/lcy_weight_group_model.h"

#include <vector>

TWeightStatistics PlainStatistics(const std::vector<Currency>& nets);
// EvaluatePreFilter: the nets sorted into cells, a window slid over them, then the waste.
TPreFilterResult PlainPreFilter(const std::vector<Currency>& nets, Currency width);
// ComputeWaste of the window [result.RangeMin, result.RangeMax).
void PlainWaste(const std::vector<Currency>& nets, TPreFilterResult& result);
int PlainCountInRange(const std::vector<Currency>& nets, Currency lo, Currency hi);
// The histogram's bars of the given width from `first` on (every net lies within `bins`).
std::vector<int> PlainBins(const std::vector<Currency>& nets, Currency first, Currency width,
                           size_t bins);
