// What the warp-yarn weighing and sorting workstations do alike: their weight group list,
// the paper tube edit, the tube weight check before starting, and the download of group
// definitions.
#pragma once

#include "config/currency.h"

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QWidget;
class TLCYWeightGroup;

// The names of the listed groups (only those whose files exist), the first one selected;
// the list's signals stay quiet.
void FillGroupList(QListWidget* list);
// The group of the selected entry, loaded on first choice and kept by the entry; none
// without a selection.
TLCYWeightGroup* SelectedListGroup(QListWidget* list);
// The group a screen leaves for another is compacted: its file alone holds it again. A failure
// is logged (the side log keeps everything).
void LeaveGroup(TLCYWeightGroup* left, const TLCYWeightGroup* next);
// The row of the group with the most records, -1 for an empty list (the demo's pictures).
int RowWithMostRecords(QListWidget* list);

// Locked: read-only in the colour of `box`, the tube colour shown. Released: editable,
// emptied, the colour hidden.
void SetTubeEditLocked(QLineEdit* edit, QLabel* colour, const QWidget* box, bool locked);
// The tube weight of the edit when it reads as a weight above 0 ("纸管克重不正确" when not)
// and the operator confirms a weight outside 70.0..150.0 g.
std::optional<Currency> CheckedTubeWeight(const QLineEdit* edit);

// Downloads new group definitions; when groups were added, `refill` runs before the operator
// is told.
void DownloadGroupDefinitions(const std::function<void()>& refill);
