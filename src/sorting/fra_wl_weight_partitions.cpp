#include "sorting/fra_wl_weight_partitions.h"

#include "ui_fra_wl_weight_partitions.h"

#include "config/msg_dlg.h"
#include "data/background_db.h"
#include "frames/column_fit.h"
#include "frames/input_rules.h"
#include "sorting/wl_partition_rules_db.h"
#include "users/org_employees.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QSignalBlocker>

namespace {

const QString kNameEmpty = QStringLiteral("名称不能为空");
const QString kNameExists = QStringLiteral("名称已经存在，不能重复");

// The order matters: a class B column stands two to the right of its class A column, and the
// derivation below relies on column + 2, so 1 leads to 3 and 2 to 4.
enum : int { kColAMin = 1, kColAMax = 2, kColBMin = 3, kColBMax = 4, kColumns = 5 };

bool IsClassBColumn(int column) {
    return column == kColBMin || column == kColBMax;
}

// A scope in which the program, not the operator, changes the controls.
class TUpdating {
public:
    // A counter and not a flag, because these scopes nest: ShowRule holds one while SetCell and
    // SetRowCount open their own, and the inner end must not re-enable the handlers.
    explicit TUpdating(int& counter) : counter_(counter) { ++counter_; }
    ~TUpdating() { --counter_; }

private:
    int& counter_;
};

std::optional<Currency> ReadCell(const QString& text) {
    return ParseCurrency(text.trimmed());
}

Currency Bound(const TWeightRangePair& p, int column) {
    switch (column) {
    case kColAMin:
        return p.RangeA.MinW;
    case kColAMax:
        return p.RangeA.MaxW;
    case kColBMin:
        return p.RangeB.MinW;
    default:
        return p.RangeB.MaxW;
    }
}

// The list entry carries the rule's address as an integer and does not own the rule. An entry must
// therefore go when its rule is deleted. No current entry gives null.
TWLWeightPartitionRule* RuleOf(const QListWidgetItem* item) {
    return item ? reinterpret_cast<TWLWeightPartitionRule*>(
                      item->data(Qt::UserRole).value<quintptr>())
                : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------

TRangeCellDelegate::TRangeCellDelegate(QObject* parent, TMarkOf markOf, TLockedOf lockedOf,
                                       TUnchangedEdit unchanged)
    : QStyledItemDelegate(parent), markOf_(std::move(markOf)), lockedOf_(std::move(lockedOf)),
      unchanged_(std::move(unchanged)) {}

// A locked cell gets no editor, whatever triggered the edit. Any other editor is remembered so
// that EndEdit can commit it later.
QWidget* TRangeCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
    if (lockedOf_ && lockedOf_(index.row(), index.column()))
        return nullptr;
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    editor_ = editor;
    return editor;
}

void TRangeCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                      const QModelIndex& index) const {
    // The table reports no change when the same text is written again, so the comparison detects
    // that case and reports it separately. Both reports can come for one edit: "012" typed over
    // "12" is a change, CellEdited normalises it back to "12", and the comparison then finds it
    // equal. The handler must bear running twice.
    const QVariant before = index.data(Qt::EditRole);
    QStyledItemDelegate::setModelData(editor, model, index);
    if (unchanged_ && index.data(Qt::EditRole) == before)
        unchanged_(index.row(), index.column());
}

// Commits and closes the open editor, if there is one. The frame calls it before reading or
// rebuilding the grid, since text still in an editor is not yet in the cell.
void TRangeCellDelegate::EndEdit() {
    if (QWidget* editor = editor_.data()) {
        // Forgotten before the signals go out, so a nested call finds no editor to commit a second
        // time. The commit comes first because closing discards the editor with its text.
        editor_.clear();
        emit commitData(editor);
        emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void TRangeCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const TRangeCellMark mark = markOf_(index.row(), index.column());
    const bool current = opt.state & QStyle::State_HasFocus;
    // Both text roles are set because the style draws a selected cell with HighlightedText and the
    // others with Text.
    if (mark == TRangeCellMark::Derived) {
        opt.palette.setColor(QPalette::Text, opt.palette.color(QPalette::Disabled, QPalette::Text));
        opt.palette.setColor(QPalette::HighlightedText,
                             opt.palette.color(QPalette::Disabled, QPalette::Text));
    } else if (mark == TRangeCellMark::Invalid) {
        // The selection's highlight would cover a red background, so a current or selected cell
        // shows its error in red letters instead.
        if (current || (opt.state & QStyle::State_Selected)) {
            opt.palette.setColor(QPalette::HighlightedText, Qt::red);
            opt.palette.setColor(QPalette::Text, Qt::red);
        } else {
            opt.backgroundBrush = QBrush(Qt::red);
        }
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}

// ---------------------------------------------------------------------------------------

TfraWLWeightPartitions::TfraWLWeightPartitions(QWidget* container, TNavButton* navButton)
    : TfraGuardedFunction(container, navButton), ui(new Ui::TfraWLWeightPartitions) {
    ui->setupUi(this);
    setObjectName(QStringLiteral("fraWLWeightPartitions"));
    // The light panel writes in the usual dark letters, not the frame's light ones.
    ui->pnParams->setStyleSheet(
        QStringLiteral("#pnParams { background: rgb(255, 255, 225); }"
                       "#pnParams QLabel, #pnParams QRadioButton, #pnParams QCheckBox { "
                       "color: black; }"));
    // Qt takes an empty special text as none at all, hence the single space. The field's minimum
    // thereby stands for "no ratio" throughout this frame.
    ui->feWRatio->setSpecialValueText(QStringLiteral(" ")); // the minimum shows as empty
    for (QLineEdit* lot : {ui->leCyNoA, ui->leCyNoB})       // as the weight groups' lot numbers
        lot->setValidator(new TUpperCaseValidator(lot));

    QTableWidget* g = ui->sgRanges;
    g->setColumnCount(kColumns);
    g->setHorizontalHeaderLabels({QStringLiteral("组号"), QStringLiteral("A类最小克重(含)"),
                                  QStringLiteral("A类最大克重(不含)"),
                                  QStringLiteral("B类最小克重(含)"),
                                  QStringLiteral("B类最大克重(不含)")});
    g->verticalHeader()->hide();
    std::vector<int> widths(size_t(kColumns), 160);
    widths[0] = 60;
    FitColumnsToView(g, widths, {1, 2, 3, 4});
    // The grid is the delegate's parent and deletes it; setItemDelegate alone would not take
    // ownership.
    delegate_ = new TRangeCellDelegate(
        g, [this](int row, int column) { return CellMark(row, column); },
        [this](int, int column) { return IsLockedColumn(column); },
        [this](int row, int column) {
            if (!updating_)
                CellEdited(row, column); // the same A typed again derives B again
        });
    g->setItemDelegate(delegate_);

    // Connected before LoadRules runs below, because selecting the first entry there is what fills
    // the details.
    connect(ui->lbxRules, &QListWidget::currentRowChanged, this,
            [this](int) { UpdateButtonsAndShow(); });
    connect(ui->lbxRules, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem*) { RenameRule(); });
    connect(ui->sbtAddRule, &QToolButton::clicked, this, [this] { AddRule(); });
    connect(ui->sbtDelSelectedRule, &QToolButton::clicked, this, [this] { DeleteSelectedRule(); });
    connect(ui->sbtSaveRule, &QToolButton::clicked, this, [this] { SaveRule(); });
    connect(ui->sbtDiscardModification, &QToolButton::clicked, this, [this] { DiscardChanges(); });
    auto modifiedByOperator = [this] {
        if (!updating_)
            SetModified(true);
    };
    connect(ui->leCyNoA, &QLineEdit::textChanged, this, modifiedByOperator);
    connect(ui->leCyNoB, &QLineEdit::textChanged, this, modifiedByOperator);
    // The clicked signal comes from the operator's click and not from setChecked, so SetDirection
    // does not raise it.
    for (QRadioButton* rb :
         {ui->rbADirS, ui->rbADirZ, ui->rbADirN, ui->rbBDirS, ui->rbBDirZ, ui->rbBDirN})
        connect(rb, &QRadioButton::clicked, this, modifiedByOperator);
    connect(ui->chbUseRatio, &QCheckBox::stateChanged, this, [this](int) { UseRatioChanged(); });
    connect(ui->feWRatio, &QDoubleSpinBox::valueChanged, this, [this](double) { RatioChanged(); });
    connect(g, &QTableWidget::currentCellChanged, this, &TfraWLWeightPartitions::CellSelected);
    connect(g, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!updating_)
            CellEdited(item->row(), item->column());
    });

    IsNewRule_ = false;
    LoadRules();
}

// A rule added but not yet saved lives only in the shared list in memory. It is taken out here so
// that it does not outlast the page and get written with a later save.
TfraWLWeightPartitions::~TfraWLWeightPartitions() {
    if (IsNewRule_) {
        if (TWLWeightPartitionRule* rule = SelectedRule())
            WeightPartitionRules().DeleteRule(rule);
    }
}

TfraFunctionBase* TfraWLWeightPartitions::GetInstance(QWidget* container, TNavButton* navButton) {
    return InstanceOf(instance_, container, navButton, true);
}

int TfraWLWeightPartitions::GuardPrivilege() const {
    // The register of paper tube weights and this editor are kept by the same people.
    return mpPaperTubeWeights;
}

void TfraWLWeightPartitions::RefreshData() {
    LoadRules();
}

TWLWeightPartitionRule* TfraWLWeightPartitions::SelectedRule() const {
    return RuleOf(ui->lbxRules->currentItem());
}

void TfraWLWeightPartitions::LoadRules() {
    TWLWeightPartitionRules& rules = WeightPartitionRules();
    if (const QString problem = rules.TakeLoadErrorReport(); !problem.isEmpty())
        MsgError(problem);
    rules.LoadFromDB();
    {
        // The list's signals are blocked while the entries are replaced, so no half-built
        // selection reaches the details.
        TUpdating updating(updating_);
        QSignalBlocker block(ui->lbxRules);
        ui->lbxRules->clear();
        for (int i = 0; i < rules.Count(); ++i)
            AddEntry(rules.Items(i));
    }
    // The details must be refreshed once in each case. Setting row 0 emits currentRowChanged only
    // if another row, or none, was current; with an empty list or row 0 already current the
    // refresh is called directly.
    if (ui->lbxRules->count() == 0)
        UpdateButtonsAndShow();
    else if (ui->lbxRules->currentRow() == 0)
        UpdateButtonsAndShow();
    else
        ui->lbxRules->setCurrentRow(0);
}

void TfraWLWeightPartitions::UpdateButtonsAndShow() {
    TWLWeightPartitionRule* rule = SelectedRule();
    ui->sbtDelSelectedRule->setEnabled(rule != nullptr);
    ui->gbxRuleDetail->setEnabled(rule != nullptr);
    if (rule)
        ShowRule(rule);
    else
        ClearDetails();
}

// The stored direction is compared with the buttons' captions, which CheckedDirection returns
// again when saving. A caption is therefore data: changing it would stop older rules from
// matching. An empty or unknown direction leaves all three unchecked.
void TfraWLWeightPartitions::SetDirection(QRadioButton* s, QRadioButton* z, QRadioButton* n,
                                          const QString& dir) {
    // Exclusive buttons cannot all be unchecked while they are exclusive.
    for (QRadioButton* rb : {s, z, n}) {
        rb->setAutoExclusive(false);
        rb->setChecked(rb->text() == dir);
        rb->setAutoExclusive(true);
    }
}

QString TfraWLWeightPartitions::CheckedDirection(QRadioButton* s, QRadioButton* z,
                                                 QRadioButton* n) {
    for (QRadioButton* rb : {s, z, n}) {
        if (rb->isChecked())
            return rb->text();
    }
    // No button is checked; SaveRule refuses a rule with such a direction.
    return {};
}

// Shows the ratio, or blanks the field by setting its minimum. The scope keeps RatioChanged from
// treating this as typing and ticking the ratio box.
void TfraWLWeightPartitions::SetRatioShown(bool shown, double value) {
    TUpdating updating(updating_);
    ui->feWRatio->setValue(shown ? value : ui->feWRatio->minimum());
}

// Copies the rule into the controls and ends with an unmodified state. It also clears IsNewRule_,
// so AddRule has to set that flag after the selection has brought it here.
void TfraWLWeightPartitions::ShowRule(TWLWeightPartitionRule* rule) {
    {
        TUpdating updating(updating_);
        ui->gbxRuleDetail->setTitle(QStringLiteral("分拣规则[%1]详情").arg(rule->RuleName));
        ui->leCyNoA->setText(rule->CyNoA);
        SetDirection(ui->rbADirS, ui->rbADirZ, ui->rbADirN, rule->CyDirA);
        ui->leCyNoB->setText(rule->CyNoB);
        SetDirection(ui->rbBDirS, ui->rbBDirZ, ui->rbBDirN, rule->CyDirB);
        ui->chbUseRatio->setTristate(false);
        // A zero ratio in the rule means that class B is entered by hand.
        if (rule->WeightRatio != Currency()) {
            ui->chbUseRatio->setCheckState(Qt::Checked);
            SetRatioShown(true, rule->WeightRatio.ToDouble());
            // Kept so that clearing the box and ticking it again brings the rule's ratio back.
            lastRatio_ = rule->WeightRatio.ToDouble();
        } else {
            ui->chbUseRatio->setCheckState(Qt::Unchecked);
            SetRatioShown(false);
        }
        // Going through zero rows drops the old cells, since SetRowCount fills only the rows it
        // adds. At least one row follows, so that a rule without ranges still has a line to type
        // in.
        SetRowCount(0);
        SetRowCount(std::max(1, int(rule->RangeCount)));
        // Bounds are shown in whole grams, rounded up. For a whole weight this keeps the same side
        // of the bound: with 12.3 shown as 13, a weight is at least 12.3 exactly when it is at
        // least 13, and below 12.3 exactly when it is below 13.
        auto whole = [](Currency v) {
            return FormatCurrency(v.RoundTo(0, TRounding::Up), 0);
        };
        for (int i = 0; i < rule->RangeCount; ++i) {
            const TWeightRangePair& p = rule->RangePairs[size_t(i)];
            for (int c = kColAMin; c <= kColBMax; ++c)
                SetCell(i, c, whole(Bound(p, c)));
        }
        SetGridEditable(true);
    }
    IsNewRule_ = false;
    SetModified(false);
}

// The display for no selected rule. The partly checked box means neither choice, and
// IsLockedColumn counts it as locked.
void TfraWLWeightPartitions::ClearDetails() {
    {
        TUpdating updating(updating_);
        ui->gbxRuleDetail->setTitle(QStringLiteral("分拣规则详情"));
        ui->leCyNoA->clear();
        ui->leCyNoB->clear();
        SetDirection(ui->rbADirS, ui->rbADirZ, ui->rbADirN, {});
        SetDirection(ui->rbBDirS, ui->rbBDirZ, ui->rbBDirN, {});
        ui->chbUseRatio->setTristate(true);
        ui->chbUseRatio->setCheckState(Qt::PartiallyChecked);
        SetRatioShown(false);
        SetRowCount(0);
        SetRowCount(1);
        SetGridEditable(false);
    }
    SetModified(false);
}

// Switches between browsing and editing. With pending edits the operator can neither select
// another rule nor add one, only save, discard or delete, so the controls and the selected rule
// keep belonging together.
void TfraWLWeightPartitions::SetModified(bool m) {
    if (m == Modified_)
        return;
    Modified_ = m;
    ui->sbtAddRule->setEnabled(!m);
    ui->lbxRules->setEnabled(!m);
    ui->sbtSaveRule->setEnabled(m);
    ui->sbtDiscardModification->setEnabled(m);
}

// ---------------------------------------------------------------------------------------
// The grid

void TfraWLWeightPartitions::SetRowCount(int rows) {
    TUpdating updating(updating_);
    QTableWidget* g = ui->sgRanges;
    const int old = g->rowCount();
    g->setRowCount(rows);
    for (int r = old; r < rows; ++r) {
        auto* number = new QTableWidgetItem(QString::number(r + 1));
        // Enabled but neither selectable nor editable: the row number is a label.
        number->setFlags(Qt::ItemIsEnabled);
        number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        number->setBackground(palette().button());
        g->setItem(r, 0, number);
        for (int c = kColAMin; c <= kColBMax; ++c) {
            auto* item = new QTableWidgetItem;
            item->setTextAlignment(Qt::AlignCenter);
            g->setItem(r, c, item);
        }
    }
}

// The row and column must exist in the grid. The change is silent, so a caller that alters the
// rule's content has to call SetModified itself.
void TfraWLWeightPartitions::SetCell(int row, int column, const QString& text) {
    TUpdating updating(updating_);
    ui->sgRanges->item(row, column)->setText(text);
}

QString TfraWLWeightPartitions::CellText(int row, int column) const {
    const QTableWidgetItem* item = ui->sgRanges->item(row, column);
    return item ? item->text() : QString();
}

// Spaces count as empty and the row number is ignored, so a line the operator has blanked is
// dropped on leaving it and skipped when saving.
bool TfraWLWeightPartitions::IsEmptyLine(int row) const {
    for (int c = kColAMin; c <= kColBMax; ++c) {
        if (!CellText(row, c).trimmed().isEmpty())
            return false;
    }
    return true;
}

bool TfraWLWeightPartitions::IsLockedColumn(int column) const {
    return ui->chbUseRatio->checkState() != Qt::Unchecked && IsClassBColumn(column);
}

// Edit triggers belong to the whole view, not to a cell, so they depend on the current column and
// must be set again when the cursor moves or the ratio box changes. Callers pass gridEditable_ to
// reapply them without changing whether the grid as a whole is editable.
void TfraWLWeightPartitions::SetGridEditable(bool on) {
    gridEditable_ = on;
    const bool locked = IsLockedColumn(ui->sgRanges->currentColumn());
    // Typing over a cell edits it, as in a spreadsheet.
    const auto triggers = QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked;
    ui->sgRanges->setEditTriggers(on && !locked ? triggers : QAbstractItemView::NoEditTriggers);
}

TRangeCellMark TfraWLWeightPartitions::CellMark(int row, int column) const {
    if (column < kColAMin || column > kColBMax || row < 0 || row >= ui->sgRanges->rowCount())
        return TRangeCellMark::Normal;
    const QString text = CellText(row, column).trimmed();
    // An empty cell is no error while the line is being filled in. The check for unreadable or
    // negative text comes before the derived mark, so a bad class B value shows red even with the
    // ratio in use.
    if (!text.isEmpty()) {
        const auto value = ParseCurrency(text);
        if (!value || *value < Currency())
            return TRangeCellMark::Invalid;
    }
    if (ui->chbUseRatio->checkState() == Qt::Checked && IsClassBColumn(column))
        return TRangeCellMark::Derived;
    return TRangeCellMark::Normal;
}

void TfraWLWeightPartitions::CellSelected(int row, int column, int previousRow, int) {
    // Done before the early return below, because a move within one row can also enter or leave a
    // locked column.
    SetGridEditable(gridEditable_);
    QTableWidget* g = ui->sgRanges;
    if (updating_ || previousRow < 0 || row == previousRow || previousRow >= g->rowCount() ||
        g->rowCount() <= 1 || !IsEmptyLine(previousRow))
        return;
    // An empty line goes when the cursor leaves it.
    TUpdating updating(updating_);
    // The line removed may be the spare one at the bottom; CellEdited adds another when the last
    // row is filled. The scope makes the nested calls, raised by the removal and by
    // setCurrentCell, stop at the updating_ test.
    g->removeRow(previousRow);
    for (int r = previousRow; r < g->rowCount(); ++r)
        g->item(r, 0)->setText(QString::number(r + 1));
    // Rows below the removed one move up. Going from row index 1 to 2 with row 1 empty, the target
    // is now at index 1; going up to 0 it stays at 0.
    g->setCurrentCell(row > previousRow ? row - 1 : row, column);
}

// Handles one edited cell in three steps: tidies a whole number and derives its class B bound,
// marks the rule modified if it now differs, and adds a row when the last one is in use.
void TfraWLWeightPartitions::CellEdited(int row, int column) {
    if (column < kColAMin || column > kColBMax)
        return;
    TWLWeightPartitionRule* rule = SelectedRule();
    const QString text = CellText(row, column).trimmed();
    bool isInt = false;
    const int value = text.toInt(&isInt);
    if (isInt) {
        // Rewrites the number in its plain form, so "007" becomes "7".
        SetCell(row, column, QString::number(value));
        if (ui->chbUseRatio->checkState() == Qt::Checked && !IsClassBColumn(column)) {
            // Without a derived value the class B cell keeps its text.
            if (auto b = DeriveTypedBoundB(ui->feWRatio->value(), Currency::FromGrams(value)))
                SetCell(row, column + 2, FormatCurrency(*b, 0));
        }
    }
    if (!Modified_ && rule) {
        // Any edit that differs from the stored bound counts, not only whole numbers: a
        // typed 12.5 must not be lost because the rule still looked unchanged. So does a
        // class B bound the edit derived anew.
        auto differs = [&](int c) {
            const auto shown = ReadCell(CellText(row, c));
            return !shown || *shown != Bound(rule->RangePairs[size_t(row)], c);
        };
        // The row test comes first because a row beyond RangeCount has no stored pair to compare
        // with. For a class B column, column + 2 is 5 or 6, which is not locked, so differs is not
        // called with a column outside the grid's bounds.
        SetModified(row >= rule->RangeCount || differs(column) ||
                    (IsLockedColumn(column + 2) && differs(column + 2)));
    }
    // Rows grow below the last one while it is being filled.
    if (row == ui->sgRanges->rowCount() - 1 && !IsEmptyLine(row))
        SetRowCount(row + 2);
}

void TfraWLWeightPartitions::RecomputeClassB() {
    if (!SelectedRule() || ui->chbUseRatio->checkState() != Qt::Checked)
        return;
    // Not the typed bound's rule: a new ratio keeps the tenth of a gram it gives (a 101 at
    // 1.1 is 111.1, not 112), and that is what is saved and downloaded elsewhere.
    const double ratio = ui->feWRatio->value();
    for (int r = 0; r < ui->sgRanges->rowCount(); ++r) {
        for (int c : {kColAMin, kColAMax}) {
            const auto a = ReadCell(CellText(r, c));
            if (!a)
                continue;
            if (auto b = DeriveRatioBoundB(ratio, *a))
                SetCell(r, c + 2, FormatCurrency(*b, 1));
        }
    }
}

// Ticking the box restores the last ratio if the field is blank and derives class B. Clearing it
// remembers the ratio and blanks the field, while the class B values stay in the grid and become
// editable.
void TfraWLWeightPartitions::UseRatioChanged() {
    if (updating_)
        return;
    if (ui->chbUseRatio->checkState() == Qt::Checked) {
        if (ui->feWRatio->value() == ui->feWRatio->minimum())
            SetRatioShown(true, lastRatio_);
        RecomputeClassB();
    } else {
        if (ui->feWRatio->value() != ui->feWRatio->minimum())
            lastRatio_ = ui->feWRatio->value();
        SetRatioShown(false);
    }
    // The current cell may just have become locked or unlocked.
    SetGridEditable(gridEditable_);
    // The grey marks depend on the box and not on the cells' text, so the grid has to be told to
    // repaint.
    ui->sgRanges->viewport()->update();
    SetModified(true);
}

void TfraWLWeightPartitions::RatioChanged() {
    if (updating_)
        return;
    if (ui->chbUseRatio->checkState() == Qt::Checked) {
        RecomputeClassB();
        SetModified(true);
    } else {
        // Typing a ratio switches its use on. UseRatioChanged then finds the field filled, keeps
        // the typed value, derives class B and marks the rule modified.
        ui->chbUseRatio->setCheckState(Qt::Checked); // runs its own handler
    }
}

// ---------------------------------------------------------------------------------------
// Rules

bool TfraWLWeightPartitions::NameAccepted(const QString& name) {
    if (name.isEmpty()) {
        MsgInfo(kNameEmpty);
        return false;
    }
    if (!ui->lbxRules->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) {
        MsgInfo(kNameExists);
        return false;
    }
    return true;
}

QListWidgetItem* TfraWLWeightPartitions::AddEntry(TWLWeightPartitionRule* rule) {
    auto* item = new QListWidgetItem(rule->RuleName, ui->lbxRules);
    // Must be set before the entry is selected, since showing the selection reads the rule from
    // here.
    item->setData(Qt::UserRole, QVariant::fromValue(quintptr(rule)));
    return item;
}

void TfraWLWeightPartitions::AddRule() {
    QString name;
    if (!InputQuery(QStringLiteral("输入"), QStringLiteral("请输入规则名称"), name))
        return;
    name = name.trimmed();
    if (!NameAccepted(name))
        return;
    // The selection shows the new rule at once, and ShowRule clears IsNewRule_ and the modified
    // state; both are therefore set afterwards. Marked as modified, the rule must be saved,
    // discarded or deleted before the operator can go on to another.
    ui->lbxRules->setCurrentItem(AddEntry(WeightPartitionRules().CreateRule(name)));
    IsNewRule_ = true;
    SetModified(true);
}

// Writes the new name to the file at once, apart from SaveRule. The list is disabled while edits
// are pending, so a double click cannot start this while a newly added rule is still unsaved.
void TfraWLWeightPartitions::RenameRule() {
    QListWidgetItem* item = ui->lbxRules->currentItem();
    TWLWeightPartitionRule* rule = RuleOf(item);
    if (!rule)
        return;
    QString name = rule->RuleName;
    if (!InputQuery(QStringLiteral("重命名分拣规则"), QStringLiteral("请输入新名称"), name))
        return;
    name = name.trimmed();
    // An unchanged name has to be caught first, as NameAccepted would find the rule's own entry
    // and call it a duplicate.
    if (name == rule->RuleName || !NameAccepted(name))
        return;
    const QString oldName = rule->RuleName;
    rule->RuleName = name;
    try {
        WeightPartitionRules().SaveToFile();
    } catch (const EWeightPartition& e) {
        // The name in memory goes back to what the file still holds.
        rule->RuleName = oldName;
        MsgError(e.Message());
        return;
    }
    item->setText(name);
    ui->gbxRuleDetail->setTitle(QStringLiteral("分拣规则[%1]详情").arg(name));
}

// Takes the selected rule out of the rules and out of the list; the caller must not use the
// pointer afterwards. It serves both deleting and discarding a new rule.
void TfraWLWeightPartitions::RemoveSelectedEntry(TWLWeightPartitionRule* rule) {
    const int row = ui->lbxRules->currentRow();
    try {
        if (IsNewRule_) // never saved: the file does not hold it
            WeightPartitionRules().DeleteRule(rule);
        else
            WeightPartitionRules().DeleteAndSave(rule);
    } catch (const EAppError& e) { // the rules file (the rule stays) or the statement queue
        MsgError(e.Message());
        // A failure can come before or after the rule has left the rules. If it is still there its
        // entry stays too; otherwise the entry would point to a rule that is gone, so the removal
        // goes on.
        if (WeightPartitionRules().IndexOf(rule) >= 0)
            return;
    }
    IsNewRule_ = false;
    {
        QSignalBlocker block(ui->lbxRules);
        // takeItem hands the entry over, so it is deleted here. The next entry moves into its row;
        // after removing index 2 of three, min(2, 1) selects the new last one. Signals are blocked
        // so that the details are refreshed once, below.
        delete ui->lbxRules->takeItem(row);
        if (ui->lbxRules->count() > 0)
            ui->lbxRules->setCurrentRow(std::min(row, ui->lbxRules->count() - 1));
    }
    UpdateButtonsAndShow();
}

void TfraWLWeightPartitions::DeleteSelectedRule() {
    TWLWeightPartitionRule* rule = SelectedRule();
    if (!rule)
        return;
    if (!MsgConfirm(QStringLiteral("确定要删除分拣规则[%1]吗？").arg(rule->RuleName)))
        return;
    RemoveSelectedEntry(rule);
}

// Saves in a fixed order: check the controls, change the rule in memory, write the file, then pass
// the rule to the database. A failed check leaves the rule untouched. The result is true only when
// all of it succeeded.
bool TfraWLWeightPartitions::SaveRule() {
    delegate_->EndEdit();
    TWLWeightPartitionRule* rule = SelectedRule();
    if (!rule)
        return false;
    const QString cyNoA = ui->leCyNoA->text().trimmed().toUpper();
    const QString cyNoB = ui->leCyNoB->text().trimmed().toUpper();
    const QString dirA = CheckedDirection(ui->rbADirS, ui->rbADirZ, ui->rbADirN);
    const QString dirB = CheckedDirection(ui->rbBDirS, ui->rbBDirZ, ui->rbBDirN);
    if (cyNoA.isEmpty()) {
        MsgError(QStringLiteral("A类包纱批号没有填写"));
        return false;
    }
    if (dirA.isEmpty()) {
        MsgError(QStringLiteral("A类包纱捻向没有选择"));
        return false;
    }
    if (cyNoB.isEmpty()) {
        MsgError(QStringLiteral("B类包纱批号没有填写"));
        return false;
    }
    if (dirB.isEmpty()) {
        MsgError(QStringLiteral("B类包纱捻向没有选择"));
        return false;
    }
    std::vector<TRangeLine> lines;
    const QTableWidget* g = ui->sgRanges;
    for (int r = 0; r < g->rowCount(); ++r) {
        if (IsEmptyLine(r))
            continue;
        std::optional<Currency> v[4];
        for (int c = 0; c < 4; ++c) {
            v[c] = ReadCell(CellText(r, c + 1));
            if (!v[c]) {
                MsgError(QStringLiteral("克重填写错误"));
                return false;
            }
        }
        // The first field is the line's number as the grid shows it, which differs from its place
        // in this list once an empty line was skipped.
        lines.push_back({r + 1, *v[0], *v[1], *v[2], *v[3]});
    }
    if (lines.empty() && !MsgConfirm(QStringLiteral("没有克重范围，确定要保存吗?")))
        return false;
    if (const QString problem = ValidateRangePairs(lines); !problem.isEmpty()) {
        MsgError(problem);
        return false;
    }

    const int currentRow = g->currentRow();
    // Sorting may move the line, so the cursor is to be found again by the text of its class A
    // minimum and not by its row index.
    const QString rememberedAMin = currentRow >= 0 ? CellText(currentRow, kColAMin) : QString();
    const int rememberedColumn = g->currentColumn();

    // What the rule was, for when its file cannot be written: the list in memory stays what
    // the file holds.
    struct TSaved {
        QString CyNoA, CyDirA, CyNoB, CyDirB;
        Currency WeightRatio;
        int32_t RangeCount;
        std::vector<TWeightRangePair> RangePairs;
    } const saved{rule->CyNoA,       rule->CyDirA,     rule->CyNoB,     rule->CyDirB,
                  rule->WeightRatio, rule->RangeCount, rule->RangePairs};
    // The rule is changed before the write because SaveToFile takes no rule and writes the list as
    // it stands in memory.
    rule->CyNoA = cyNoA;
    rule->CyDirA = dirA;
    rule->CyNoB = cyNoB;
    rule->CyDirB = dirB;
    rule->WeightRatio =
        ui->chbUseRatio->checkState() == Qt::Checked
            ? Currency::FromDouble(ui->feWRatio->value(), TRounding::HalfAwayFromZero)
                  .value_or(Currency())
            : Currency();
    rule->ClearRanges();
    for (const TRangeLine& l : lines)
        rule->AddRangePair(l.AMin, l.AMax, l.BMin, l.BMax);
    rule->SortRanges();
    try {
        WeightPartitionRules().SaveToFile();
    } catch (const EWeightPartition& e) {
        rule->CyNoA = saved.CyNoA;
        rule->CyDirA = saved.CyDirA;
        rule->CyNoB = saved.CyNoB;
        rule->CyDirB = saved.CyDirB;
        rule->WeightRatio = saved.WeightRatio;
        rule->RangeCount = saved.RangeCount;
        rule->RangePairs = saved.RangePairs;
        MsgError(e.Message());
        return false;
    }
    // Reached only with the file written, so a failure here does not roll the rule back. Modified_
    // stays set, which leaves the save button enabled for another try.
    try {
        SaveToDB(*rule);
    } catch (const EAppError& e) { // the statement queue: the file holds the rule
        MsgError(e.Message());
        return false;
    }

    SetModified(false);
    // Shows the lines in sorted order and clears IsNewRule_: from here on, deleting the rule must
    // also update the file.
    ShowRule(rule);
    if (currentRow >= 0) {
        // If the remembered text is not found, the first row becomes current. The column is at
        // least the first weight column, so the cursor does not land on the row number.
        int row = 0;
        for (int r = 0; r < g->rowCount(); ++r) {
            if (CellText(r, kColAMin) == rememberedAMin) {
                row = r;
                break;
            }
        }
        ui->sgRanges->setCurrentCell(row, std::max(rememberedColumn, int(kColAMin)));
    }
    return true;
}

void TfraWLWeightPartitions::DiscardChanges() {
    // The open editor is closed before its cell is destroyed; what it commits is overwritten by
    // ShowRule or goes with the new rule.
    delegate_->EndEdit();
    TWLWeightPartitionRule* rule = SelectedRule();
    if (!rule)
        return;
    if (IsNewRule_) {
        RemoveSelectedEntry(rule);
        return;
    }
    // Read before ShowRule, which empties the grid and so loses the current cell. The row is
    // limited afterwards because unsaved lines may have disappeared.
    const int row = ui->sgRanges->currentRow();
    const int column = ui->sgRanges->currentColumn();
    ShowRule(rule);
    if (row >= 0)
        ui->sgRanges->setCurrentCell(std::min(row, ui->sgRanges->rowCount() - 1), column);
}

bool TfraWLWeightPartitions::CanLeave() {
    if (Modified_) {
        switch (MsgYesNoCancel(QStringLiteral("规则有变动，需要保存吗？"))) {
        case TMsgResult::Yes:
            SaveRule();
            break;
        case TMsgResult::No:
            DiscardChanges();
            break;
        default:
            break;
        }
    }
    // Decided by the state and not by the answer: a refused or failed save and a cancelled
    // question both leave Modified_ set and keep the operator on the page.
    return !Modified_;
}
