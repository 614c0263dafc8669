// Grids whose design widths add up to more than the window gives them at the usual sizes.
#pragma once

#include <vector>

class QTableView;

// Keeps the view's columns at `widths` while it has the room, and narrows the `flexible`
// columns evenly, never below their titles, when it has not, so that no column hides
// behind horizontal scrolling. Follows the view's size from then on.
void FitColumnsToView(QTableView* view, std::vector<int> widths, std::vector<int> flexible);

// The widths for an `available` width: the design `widths`, with the `flexible` columns
// narrowed evenly down to their `floors` (one per flexible column) as far as needed.
std::vector<int> FittedColumnWidths(const std::vector<int>& widths,
                                    const std::vector<int>& flexible,
                                    const std::vector<int>& floors, int available);
