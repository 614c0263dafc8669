/*
 * Shows one day's machines with their lots and paper tubes for the tree node chosen, and lets the
 * user enter a minimum and maximum weight for each row. ReloadData drives the screen:
 * ReadProductionData fills the rows from the ERP database, then LoadSavedWeights lays the stored
 * weights over them. CurNode and ProductDate name the data now in the grid, not what the tree and
 * date field show, so CanLeave can still save the old selection after the user has picked another.
 * DataChanged guards every reload, and SaveWeights replaces the node's rows for the day as a
 * whole. The three quick-entry fields reach the same grid through LocateMachine and
 * ApplyQuickEntry.
 */
#include "tube_register/fra_paper_tube_weight_mantaince.h"

#include "ui_fra_paper_tube_weight_mantaince.h"

#include "config/application_ui.h"
#include "config/currency.h"
#include "config/date_time.h"
#include "config/msg_dlg.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/production_data.h"
#include "frames/column_fit.h"
#include "tube_register/tube_weights.h"
#include "users/org_employees.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QTreeWidgetItemIterator>

#include <optional>
#include <vector>

// Caption, width, alignment and merge flag of each column. Alignment 1 draws right, 2 centred and
// anything else left. The order must match the col… constants below, which index both this table
// and the grid.
const std::array<TColumnDef, 8> ColumnDefs = {{
    {u"序号", 60, 1, false},
    {u"机台号", 80, 2, true},
    {u"包纱批号", 180, 0, true},
    {u"捻向", 60, 2, false},
    {u"纸管规格", 180, 0, false},
    {u"纸管颜色", 180, 0, false},
    {u"最小克重", 90, 1, false},
    {u"最大克重", 90, 1, false},
}};

namespace {

enum {
    colNo = 0,
    colMachine = 1,
    colCyNo = 2,
    colDir = 3,
    colSpec = 4,
    colColor = 5,
    colMinW = 6,
    colMaxW = 7
};

const QColor kCurrentRowColor(238, 238, 0);
const QColor kMergedColor(238, 238, 238);

// A QPointer turns null by itself when the widget is destroyed, so no dangling pointer to a closed
// screen stays here.
QPointer<TfraPaperTubeWeightMaintaince> gInstance;

// Painting of the grid suspended while it is filled, resumed however the fill ends.
class TGridUpdate {
public:
    explicit TGridUpdate(TMCStringGrid* grid) : grid_(grid) { grid_->BeginUpdate(); }
    ~TGridUpdate() { grid_->EndUpdate(); }

private:
    TMCStringGrid* grid_;
};

// A tube weighs something: zero or less is a typing error like any other text.
std::optional<Currency> ReadWeight(const QString& text) {
    auto w = ParseCurrency(text);
    return w && *w > Currency() ? w : std::nullopt;
}

// Same test as ReadWeight, so what is painted red, what the save refuses and what is stored cannot
// differ. Empty text is not a weight; callers that allow a blank check for it first.
bool IsWeight(const QString& text) {
    return ReadWeight(text).has_value();
}

// A missing weight becomes an empty cell, which SaveWeights reads back as no weight.
QString WeightText(const std::optional<Currency>& weight) {
    return weight ? FormatCurrency(*weight, 1) : QString();
}

// Going back to valid takes the base colour from the application's palette, not from the edit,
// whose own palette may still hold the red.
void MarkInvalid(QLineEdit* edit, bool invalid) {
    QPalette p = edit->palette();
    p.setColor(QPalette::Base,
               invalid ? QColor(Qt::red) : QApplication::palette().color(QPalette::Base));
    edit->setPalette(p);
}

} // namespace

TfraFunctionBase* TfraPaperTubeWeightMaintaince::GetInstance(QWidget* container,
                                                             TNavButton* navButton) {
    return InstanceOf(gInstance, container, navButton, true);
}

TfraPaperTubeWeightMaintaince::TfraPaperTubeWeightMaintaince(QWidget* container,
                                                             TNavButton* navButton)
    : TfraGuardedFunction(container, navButton), ui(new Ui::TfraPaperTubeWeightMaintaince) {
    ui->setupUi(this);
    ui->sbtReadErp->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    ui->sbtSave->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    // Needs the button that setupUi creates, so it cannot move above that call.
    SetDataChanged(false);
    ProductDate = Clock().Today();
    // Set before dateChanged is connected below, so filling in today's date does not start a load.
    ui->DateTimePicker1->setDate(ProductDate);

    Grid = new TMCStringGrid(ui->pnGrid);
    Grid->setObjectName(QStringLiteral("Grid"));
    ui->pnGrid->layout()->addWidget(Grid);
    Grid->SetEditing(true);
    Grid->SetColSpanning(true);
    Grid->SetColCount(int32_t(ColumnDefs.size()));
    // The caption row and one blank row: an empty grid still has row 1, which NewRow fills first
    // and ClearGrid restores.
    Grid->SetRowCount(2);
    Grid->SetFixedCols(1);
    for (int c = 0; c < int(ColumnDefs.size()); ++c) {
        Grid->SetColWidth(c, ColumnDefs[size_t(c)].Width);
        Grid->SetCells(c, 0, QString::fromUtf16(ColumnDefs[size_t(c)].Caption));
    }
    Grid->ClearRow(1);
    // The text columns give way first when the window is small: the weights stay in sight.
    std::vector<int> widths;
    for (const TColumnDef& def : ColumnDefs)
        widths.push_back(def.Width);
    FitColumnsToView(Grid, widths, {colCyNo, colSpec, colColor});
    Grid->OnPrepareCanvas = [this](TMCStringGrid*, int32_t c, int32_t r, int state,
                                   TCellCanvas& canvas) {
        sgPrepareCanvas(c, r, state, canvas);
    };
    Grid->OnSelectCell = [this](TMCStringGrid*, int32_t c, int32_t r, bool& can) {
        sgSelectCell(c, r, can);
    };
    Grid->OnEditingDone = [this](TMCStringGrid*) {
        sgEditingDone();
    };
    Grid->OnMergeCells = [this](TMCStringGrid*, int32_t c, int32_t r, int32_t&, int32_t& top,
                                int32_t&, int32_t& bottom) {
        GridMergeCells(c, r, top, bottom);
    };
    Grid->OnDrawCelLText = [this](TMCStringGrid*, QPainter& p, int32_t c, int32_t r,
                                  const QRect& rect, int, const QString& text, bool& handled) {
        GridDrawCellText(p, c, r, rect, text, handled);
    };
    // Keeps the text the cell had when the cursor reached it; sgEditingDone compares against it to
    // tell a real change from an edit that left the text alone.
    connect(Grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { EditOldText = Grid->Cells(Grid->Col(), Grid->Row()); });

    connect(ui->sbtReadErp, &QToolButton::clicked, this, [this] { sbtReadErpClick(); });
    connect(ui->sbtSave, &QToolButton::clicked, this, [this] { sbtSaveClick(); });
    connect(ui->DateTimePicker1, &QDateEdit::dateChanged, this, [this] { ProductDateChange(); });
    connect(ui->tvDepts, &QTreeWidget::itemSelectionChanged, this,
            [this] { tvDeptsSelectionChanged(); });
    // Sends the key presses of the three quick-entry fields through eventFilter, which picks out
    // Enter.
    for (QLineEdit* e : {ui->leMachineNum, ui->leMinW, ui->leMaxW})
        e->installEventFilter(this);
}

TfraPaperTubeWeightMaintaince::~TfraPaperTubeWeightMaintaince() = default;

int TfraPaperTubeWeightMaintaince::GuardPrivilege() const {
    return mpPaperTubeWeights;
}

// The only place the flag is written, so that the save button is enabled exactly while there is
// something to save.
void TfraPaperTubeWeightMaintaince::SetDataChanged(bool changed) {
    DataChanged = changed;
    ui->sbtSave->setEnabled(changed);
}

// Joins the node texts from the root down with dots, the reverse of the split in RefreshData: node
// "2" under "B" under "A" gives "A.B.2". LocateMachine relies on the result being equal to a
// machine's Position.
QString TfraPaperTubeWeightMaintaince::NodePath(QTreeWidgetItem* node) {
    QString path = node->text(0);
    for (QTreeWidgetItem* p = node->parent(); p; p = p->parent())
        path = p->text(0) + u'.' + path;
    return path;
}

QString TfraPaperTubeWeightMaintaince::MachineFilter(QTreeWidgetItem* node) const {
    return node ? MachineFilterOf(BFMachines(), NodePath(node)) : QString();
}

QTreeWidgetItem* TfraPaperTubeWeightMaintaince::SelectedNode() const {
    const auto selected = ui->tvDepts->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// Moves the selection without running tvDeptsSelectionChanged; callers load the data themselves or
// are putting back a refused choice.
void TfraPaperTubeWeightMaintaince::SelectNode(QTreeWidgetItem* node) {
    QSignalBlocker block(ui->tvDepts);
    ui->tvDepts->setCurrentItem(node);
}

// Builds the tree from the machines' dotted positions. "A.B.1" and "A.B.2" share the nodes "A" and
// "B", because each level is looked up among its siblings before it is created; a second call
// therefore adds no duplicates.
void TfraPaperTubeWeightMaintaince::RefreshData() {
    const TBFMachines& machines = BFMachines();
    QTreeWidget* tree = ui->tvDepts;
    {
        // Without the block, selecting the first node below would already load the data, and
        // ReloadData would then load it a second time.
        QSignalBlocker block(tree);
        for (int i = 0; i < machines.Count(); ++i) {
            QTreeWidgetItem* node = nullptr;
            for (const QString& level : machines.Items(i).Position.split(u'.')) {
                QTreeWidgetItem* found = nullptr;
                const int n = node ? node->childCount() : tree->topLevelItemCount();
                for (int k = 0; k < n && !found; ++k) {
                    QTreeWidgetItem* child = node ? node->child(k) : tree->topLevelItem(k);
                    if (child->text(0) == level)
                        found = child;
                }
                if (!found) {
                    found = node ? new QTreeWidgetItem(node) : new QTreeWidgetItem(tree);
                    found->setText(0, level);
                }
                node = found;
            }
            // Opens the ancestors of the machine's node, so that each position is visible without
            // clicking.
            for (QTreeWidgetItem* p = node ? node->parent() : nullptr; p; p = p->parent())
                p->setExpanded(true);
        }
        if (tree->topLevelItemCount() > 0)
            tree->setCurrentItem(tree->topLevelItem(0));
    }
    ReloadData();
}

// Plan first, stored weights second: LoadSavedWeights matches its weights to rows that must
// already be there. If the user refuses to leave unsaved changes, nothing is touched and the grid
// keeps its rows.
void TfraPaperTubeWeightMaintaince::ReloadData() {
    if (SelectedNode()) {
        if (!ReadProductionData())
            return;
        LoadSavedWeights(false);
    } else {
        ClearGrid();
    }
    KeepCursorOnWeights();
}

void TfraPaperTubeWeightMaintaince::ClearGrid() {
    Grid->SetRowCount(2);
    Grid->ClearRow(1);
}

// Returns the row to fill: row 1 while its machine cell is blank, otherwise one appended at the
// end. After ClearGrid the first call gives 1; once that row has its machine number, the next
// raises the row count from 2 to 3 and gives 2. The caller must set the machine cell, or the next
// call hands out row 1 again.
int TfraPaperTubeWeightMaintaince::NewRow() {
    // The own text: while rows are added, asking the blocks again per row would cost the
    // whole grid each time.
    if (Grid->OwnText(colMachine, 1).isEmpty())
        return 1;
    Grid->SetRowCount(Grid->RowCount() + 1);
    return Grid->RowCount() - 1;
}

// Asks sgSelectCell whether the cursor's cell may be edited, and if not moves it to the first
// minimum weight. A grid without machines has no such cell, so the cursor stays.
void TfraPaperTubeWeightMaintaince::KeepCursorOnWeights() {
    bool can = false;
    sgSelectCell(Grid->Col(), Grid->Row(), can);
    if (!can && !Grid->Cells(colMachine, 1).isEmpty())
        Grid->SetCurrent(colMinW, 1);
}

bool TfraPaperTubeWeightMaintaince::ReadProductionData() {
    if (!CanLeave())
        return false;
    // Changed only after CanLeave, since a save made there must still go under the day the grid
    // was loaded for.
    ProductDate = ui->DateTimePicker1->date();
    ClearGrid();
    // Draws at once, before the read below keeps this thread busy, and before painting of the grid
    // is suspended.
    repaint();
    TWaitCursor busy;
    TGridUpdate suspended(Grid);
    ReadProductionRows(fmDM().ErpDB(), ProductDate, MachineFilter(SelectedNode()),
                       [this](const TProductionRow& p) {
                           const int r = NewRow();
                           Grid->SetCells(colMachine, r, p.MachineNum);
                           Grid->SetCells(colCyNo, r, p.CyNo);
                           Grid->SetCells(colDir, r, p.CyDir);
                           Grid->SetCells(colSpec, r, p.TubeSpec);
                           Grid->SetCells(colColor, r, p.TubeColor);
                       });
    return true;
}

// Matches the stored weights to the rows in the grid, adding rows for those that find none. With
// clearGrid false the plan rows just read stay and receive the weights. It also makes the selected
// node CurNode, under which the next save is written.
void TfraPaperTubeWeightMaintaince::LoadSavedWeights(bool clearGrid) {
    ProductDate = ui->DateTimePicker1->date();
    CurNode = SelectedNode();
    if (!CurNode)
        return;
    if (clearGrid)
        ClearGrid();
    const QString filter = MachineFilter(CurNode);
    {
        TWaitCursor busy;
        TGridUpdate suspended(Grid);
        if (!filter.isEmpty()) {
            struct TStored {
                QString Machine, CyNo, Dir, Spec, Color, MinW, MaxW;
            };
            std::vector<TStored> stored;
            for (const TTubeWeightRow& row : ReadTubeWeights(ProductDate, filter))
                stored.push_back({row.MachineNum, row.CyNo, row.CyDir, row.TubeSpec, row.TubeColor,
                                  WeightText(row.Min), WeightText(row.Max)});
            // A machine may run several lots of one twist on a day: each stored row goes to
            // its own lot's row first, and only then to a free row of that machine and twist,
            // so no lot shows (and would save) another lot's weights.
            std::vector<bool> filled(size_t(Grid->RowCount()), false);
            // Grid row for each stored row, -1 while none is found. `filled` covers only the rows
            // present now, which is enough because rows are appended only after both passes.
            std::vector<int> target(stored.size(), -1);
            // One pass over the stored rows; each grid row is given out once. Say the grid has
            // lots B and C in rows 1 and 2 and lots A and B are stored, all of one machine and
            // twist. The first pass puts B in row 1, the second puts A in row 2. With the loose
            // pass alone, A would have taken row 1 from B.
            auto place = [&](bool sameLot) {
                for (size_t i = 0; i < stored.size(); ++i) {
                    if (target[i] >= 0)
                        continue;
                    const TStored& s = stored[i];
                    for (int r = 1; r < Grid->RowCount(); ++r)
                        if (!filled[size_t(r)] && Grid->Cells(colMachine, r) == s.Machine &&
                            Grid->Cells(colDir, r) == s.Dir &&
                            (!sameLot || Grid->Cells(colCyNo, r) == s.CyNo)) {
                            target[i] = r;
                            filled[size_t(r)] = true;
                            break;
                        }
                }
            };
            place(true);
            place(false);
            for (size_t i = 0; i < stored.size(); ++i) {
                const TStored& s = stored[i];
                int row = target[i];
                if (row < 0) { // stored, but no longer planned: shown after the plan
                    row = NewRow();
                    Grid->SetCells(colMachine, row, s.Machine);
                    Grid->SetCells(colCyNo, row, s.CyNo);
                    Grid->SetCells(colDir, row, s.Dir);
                    Grid->SetCells(colSpec, row, s.Spec);
                    Grid->SetCells(colColor, row, s.Color);
                }
                // A matched row receives only the weights; its lot, tube specification and colour
                // remain those of the plan.
                Grid->SetCells(colMinW, row, s.MinW);
                Grid->SetCells(colMaxW, row, s.MaxW);
            }
        }
    }
    // The grid now equals what is stored, so filling it must not count as the user's change.
    SetDataChanged(false);
}

// Checks every row before anything is written, so one bad weight stops the whole save. A row may
// have both weights or neither; one alone is refused. Returns false, with the cursor on the wrong
// cell, when the check fails.
bool TfraPaperTubeWeightMaintaince::SaveWeights() {
    for (int r = 1; r < Grid->RowCount(); ++r) {
        if (Grid->Cells(colMachine, r).isEmpty())
            continue;
        const QString a = Grid->Cells(colMinW, r).trimmed();
        const QString b = Grid->Cells(colMaxW, r).trimmed();
        Grid->SetCells(colMinW, r, a);
        Grid->SetCells(colMaxW, r, b);
        if ((!a.isEmpty() || !b.isEmpty()) && (!IsWeight(a) || !IsWeight(b))) {
            // Goes to the first wrong cell of the pair: with "12" and an empty maximum, the
            // minimum is valid and the cursor lands on the maximum.
            Grid->SetCurrent(IsWeight(a) ? colMaxW : colMinW, r);
            MsgError(kInvalidTubeWeightText);
            return false;
        }
    }
    std::vector<TTubeWeightRow> rows;
    for (int r = 1; r < Grid->RowCount(); ++r)
        if (!Grid->Cells(colMachine, r).isEmpty())
            rows.push_back({Grid->Cells(colMachine, r), Grid->Cells(colCyNo, r),
                            Grid->Cells(colDir, r), Grid->Cells(colSpec, r),
                            Grid->Cells(colColor, r), ReadWeight(Grid->Cells(colMinW, r)),
                            ReadWeight(Grid->Cells(colMaxW, r))});
    // The workshop's day is replaced completely or not at all.
    ReplaceTubeWeights(ProductDate, MachineFilter(CurNode), rows);
    // The cursor has not moved, so the comparison text is renewed by hand; the saved text is now
    // the unchanged state. The flag is cleared only once the replacement has returned.
    EditOldText = Grid->Cells(Grid->Col(), Grid->Row());
    SetDataChanged(false);
    return true;
}

// Asks about unsaved changes and returns whether the grid may be reloaded. Yes counts only if the
// save passes its check; a refused save and Cancel both leave DataChanged set and so return false.
// Callers must ask before they change ProductDate or CurNode, under which the save is written.
bool TfraPaperTubeWeightMaintaince::CanLeave() {
    Grid->EndEditing(); // an edit still open counts as made
    if (DataChanged) {
        switch (MsgYesNoCancel(kSaveChangesText)) {
        case TMsgResult::Yes:
            SaveWeights();
            break;
        case TMsgResult::No:
            // The grid still shows the discarded text until the caller reloads it; taking it as
            // the old text keeps it from being reported as a new change.
            EditOldText = Grid->Cells(Grid->Col(), Grid->Row());
            SetDataChanged(false);
            break;
        default:
            break;
        }
    }
    return !DataChanged;
}

void TfraPaperTubeWeightMaintaince::tvDeptsSelectionChanged() {
    // The tree has already moved on when this runs, so a refusal has to put the old node back.
    // Before the first load CurNode is null and there is nothing to ask about.
    if (CurNode && SelectedNode() != CurNode && !CanLeave()) {
        SelectNode(CurNode);
        return;
    }
    ReloadData();
}

void TfraPaperTubeWeightMaintaince::ProductDateChange() {
    // After a confirmed CanLeave, the second question in ReadProductionData passes silently,
    // because DataChanged is already false.
    if (ui->DateTimePicker1->date() == ProductDate || CanLeave()) {
        ReloadData();
    } else {
        // Unblocked, putting the date back would run this method again with the date equal to
        // ProductDate, and the reload would ask the user a second time.
        QSignalBlocker block(ui->DateTimePicker1);
        ui->DateTimePicker1->setDate(ProductDate);
    }
}

void TfraPaperTubeWeightMaintaince::sbtReadErpClick() {
    ReloadData();
}

void TfraPaperTubeWeightMaintaince::sbtSaveClick() {
    SaveWeights();
}

// Finds the machine's row, switching the tree to its node and reloading if another is shown, and
// puts the cursor there. Returns -1 when the machine is unknown, its position is not in the tree,
// the user refuses to leave unsaved changes, or the day has no row for it. With several lots the
// first row is taken.
int TfraPaperTubeWeightMaintaince::LocateMachine(const QString& machineNum) {
    const TBFMachine* machine = BFMachines().FindByNum(machineNum);
    if (!machine)
        return -1;
    QTreeWidgetItem* node = nullptr;
    for (QTreeWidgetItemIterator it(ui->tvDepts); *it && !node; ++it)
        if (NodePath(*it) == machine->Position)
            node = *it;
    if (!node)
        return -1;
    if (node != CurNode) {
        // Asked while CurNode is still the old node, so that a save goes to the rows it belongs
        // to.
        if (!CanLeave())
            return -1;
        CurNode = node;
        SelectNode(node);
        ReloadData();
    }
    for (int r = 1; r < Grid->RowCount(); ++r)
        if (Grid->Cells(colMachine, r).compare(machineNum, Qt::CaseInsensitive) == 0) {
            // Stays in the maximum column if the cursor was there; from any other column it goes
            // to the minimum.
            const int col = Grid->Col() == colMaxW ? colMaxW : colMinW;
            Grid->SetCurrent(col, r);
            return r;
        }
    return -1;
}

bool TfraPaperTubeWeightMaintaince::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            QuickEntryEnter(edit);
            // The key is used up here, so Enter does nothing further in the edit or its parents.
            return true;
        }
    }
    return TfraGuardedFunction::eventFilter(watched, event);
}

// Leads Enter from the machine number to the minimum, to the maximum, and after applying back to
// the machine number. Wrong input keeps the focus and is selected, ready to be typed over. The
// user types the machine number without "BF", which is added here.
void TfraPaperTubeWeightMaintaince::QuickEntryEnter(QLineEdit* edit) {
    // Each edit shows red as soon as Enter finds it wrong, not only when the row is applied.
    if (edit == ui->leMachineNum) {
        const bool found = LocateMachine(QStringLiteral("BF") + edit->text().trimmed()) >= 0;
        MarkInvalid(edit, !found);
        if (found)
            ui->leMinW->setFocus();
        else
            edit->selectAll();
        return;
    }
    const bool valid = IsWeight(edit->text().trimmed());
    MarkInvalid(edit, !valid);
    if (!valid) {
        edit->selectAll();
    } else if (edit == ui->leMinW) {
        ui->leMaxW->setFocus();
    } else {
        ApplyQuickEntry();
        ui->leMachineNum->setFocus();
    }
}

// Reads all three fields again, since any of them may have been altered after its own Enter, and
// marks each wrong one. Nothing is written to the grid unless all three are good.
void TfraPaperTubeWeightMaintaince::ApplyQuickEntry() {
    const int row = LocateMachine(QStringLiteral("BF") + ui->leMachineNum->text().trimmed());
    const auto minW = ReadWeight(ui->leMinW->text().trimmed());
    const auto maxW = ReadWeight(ui->leMaxW->text().trimmed());
    MarkInvalid(ui->leMachineNum, row < 0);
    MarkInvalid(ui->leMinW, !minW);
    MarkInvalid(ui->leMaxW, !maxW);
    if (row < 0 || !minW || !maxW)
        return;
    // Formatted as WeightText formats stored weights, so comparing the texts below finds no change
    // when the same value is entered again.
    const QString a = FormatCurrency(*minW, 1), b = FormatCurrency(*maxW, 1);
    // Until the save succeeds the entry is an unsaved change like a typed one.
    if (Grid->Cells(colMinW, row) != a || Grid->Cells(colMaxW, row) != b)
        SetDataChanged(true);
    Grid->SetCells(colMinW, row, a);
    Grid->SetCells(colMaxW, row, b);
    // Saves the whole grid, not just this row, so a wrong weight in another row stops it; the
    // entry then stays in the grid, though the fields are cleared.
    SaveWeights();
    for (QLineEdit* e : {ui->leMachineNum, ui->leMinW, ui->leMaxW})
        e->clear();
}

// Only the two weight columns of rows with a machine can be entered; the caption row and the blank
// row of an empty grid are excluded.
void TfraPaperTubeWeightMaintaince::sgSelectCell(int32_t col, int32_t row, bool& canSelect) {
    canSelect =
        (col == colMinW || col == colMaxW) && row >= 1 && !Grid->Cells(colMachine, row).isEmpty();
}

// Brings any readable number into the common format; other text stays as typed and is painted red.
// Zero is readable too, so it is formatted yet still shown as wrong.
void TfraPaperTubeWeightMaintaince::sgEditingDone() {
    const int c = Grid->Col(), r = Grid->Row();
    if (auto w = ParseCurrency(Grid->Cells(c, r).trimmed()))
        Grid->SetCells(c, r, FormatCurrency(*w, 1));
    // Only ever raises the flag: typing a cell back to its old text must not hide a change made in
    // another cell.
    if (!DataChanged)
        SetDataChanged(Grid->Cells(c, r) != EditOldText);
}

// A machine's rows share its number cell, and rows of the same lot their lot cell: a run
// of three or more rows forms one block (two-row blocks would overlap).
void TfraPaperTubeWeightMaintaince::GridMergeCells(int32_t col, int32_t row, int32_t& top,
                                                   int32_t& bottom) {
    if (row < 1 || col < 0 || col >= int(ColumnDefs.size()) || !ColumnDefs[size_t(col)].Merge)
        return;
    const QString machine = Grid->Cells(colMachine, row);
    if (machine.isEmpty())
        return;
    const QString lot = Grid->Cells(colCyNo, row);
    // The lot column compares the machine as well, so equal lots on neighbouring machines stay
    // apart. With one machine in rows 2 to 5 and lots X, X, X, Y, the machine block is 2 to 5 and
    // the lot block 2 to 4.
    auto same = [&](int r) {
        return Grid->Cells(colMachine, r) == machine &&
               (col != colCyNo || Grid->Cells(colCyNo, r) == lot);
    };
    while (top > 1 && same(top - 1))
        --top;
    while (bottom < Grid->RowCount() - 1 && same(bottom + 1))
        ++bottom;
}

void TfraPaperTubeWeightMaintaince::sgPrepareCanvas(int32_t col, int32_t row, int state,
                                                    TCellCanvas& canvas) {
    if (state & gdFixed)
        return;
    const QRect block = Grid->MergedBlock(col, row);
    const bool merged = block.width() > 1 || block.height() > 1;
    const int cur = Grid->Row();
    // A merged cell counts as part of the current row if its block spans it: with a block over
    // rows 3 to 5 and the cursor in row 4, the block is highlighted. The cursor's own column is
    // left out.
    if (col != Grid->Col() && block.top() <= cur && cur <= block.bottom()) {
        canvas.Brush = kCurrentRowColor;
        canvas.FontColor = Qt::black;
    } else if (merged) {
        canvas.Brush = kMergedColor;
        canvas.FontColor = Qt::black;
    }
    if (col == colMinW || col == colMaxW) {
        const QString t = Grid->Cells(col, row).trimmed();
        // Comes last so that red wins over the row and block colours. Each cell is judged alone: a
        // blank one is not marked, even where SaveWeights would refuse it because its partner is
        // filled.
        if (!t.isEmpty() && !IsWeight(t)) {
            if (state & gdSelected)
                canvas.FontColor = Qt::red;
            else
                canvas.Brush = Qt::red;
        }
    }
}

void TfraPaperTubeWeightMaintaince::GridDrawCellText(QPainter& painter, int32_t col, int32_t row,
                                                     const QRect& rect, const QString& text,
                                                     bool& handled) {
    const QRect r = rect.adjusted(3, 1, -3, -1);
    Qt::Alignment align = Qt::AlignVCenter;
    QString shown = text;
    if (row == 0) {
        align |= Qt::AlignHCenter;
    } else {
        switch (col >= 0 && col < int(ColumnDefs.size()) ? ColumnDefs[size_t(col)].Alignment : 0) {
        case 1:
            align |= Qt::AlignRight;
            break;
        case 2:
            align |= Qt::AlignHCenter;
            break;
        default:
            align |= Qt::AlignLeft;
        }
        // The number is drawn from the row's position and not stored in the cells, so it stays
        // right however rows are added or cleared.
        if (col == colNo)
            shown = QString::number(row);
    }
    painter.drawText(r, int(align), shown);
    handled = true;
}
