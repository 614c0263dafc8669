/*
 * Keeps a table of texts in one row-major vector and shows it through Qt's model, delegate and
 * header classes. A changed text or size marks the merge blocks stale; the next SyncMerges asks
 * OnMergeCells about the cells, builds a set of blocks that do not overlap and applies them to the
 * view as spans. Painting, block lookups, cursor moves and mouse presses sync first, so they see
 * blocks that match the present texts. Editor text travels from the delegate through the model's
 * setData to the block's top-left cell, and closeEditor then informs the owner. Grid rows count
 * the title row and model rows do not, so crossing between them adds or subtracts one.
 */
#include "tube_register/mcgrid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <utility>

// The grid's texts for Qt's view: data row r of the grid is model row r - 1; the title row
// is the horizontal header.
class TMCGridModel : public QAbstractTableModel {
public:
    explicit TMCGridModel(TMCStringGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}

    // The table is flat, so a valid parent has no rows. A grid of 5 rows gives 4 model rows,
    // because the title row is left to headerData.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : grid_->rowCount_ - 1;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : grid_->colCount_;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        // OwnText asks no merge answers, so Qt can fetch display texts at any moment without
        // starting a merge pass. DrawCell fetches the block's text itself.
        if (role == Qt::DisplayRole)
            return grid_->OwnText(index.column(), index.row() + 1);
        if (role == Qt::EditRole) // a merged block edits its top-left text
            return grid_->Cells(index.column(), index.row() + 1);
        return {};
    }
    // Emits nothing here: SetCells, reached through SetTextFromEditor, sends dataChanged, and only
    // when the text really differs.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (!index.isValid() || role != Qt::EditRole)
            return false;
        grid_->SetTextFromEditor(index.column(), index.row() + 1, value.toString());
        return true;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return grid_->OwnText(section, 0);
        return {};
    }
    // Fixed columns stay enabled but can be neither selected nor edited. These answers depend on
    // fixedCols_ and editing_, so a change of either has to make the view ask again, which the
    // setters do with a model reset.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid())
            return Qt::NoItemFlags;
        if (index.column() < grid_->fixedCols_)
            return Qt::ItemIsEnabled;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (grid_->editing_)
            f |= Qt::ItemIsEditable;
        return f;
    }

    // Takes a grid row: row 0 is announced as a header change, row 3 as a data change of model row
    // 2.
    void CellChanged(int col, int row) {
        if (row == 0)
            emit headerDataChanged(Qt::Horizontal, col, col);
        else
            emit dataChanged(index(row - 1, col), index(row - 1, col));
    }
    using QAbstractTableModel::beginInsertRows;
    using QAbstractTableModel::beginRemoveRows;
    using QAbstractTableModel::beginResetModel;
    using QAbstractTableModel::endInsertRows;
    using QAbstractTableModel::endRemoveRows;
    using QAbstractTableModel::endResetModel;

private:
    TMCStringGrid* grid_;
};

// Hands cell painting to the grid and supplies a plain line edit. Loading the text and writing it
// back stay with QStyledItemDelegate, which goes through the model's EditRole.
class TMCGridDelegate : public QStyledItemDelegate {
public:
    explicit TMCGridDelegate(TMCStringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    // Qt hands a merged block over once, with the block's rectangle, at its top-left cell.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        grid_->DrawCell(*painter, option.rect, index.column(), index.row() + 1);
    }
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex&) const override {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        // EndEditing and closeEditor recognise the open edit by this pointer; without it
        // OnEditingDone would not run.
        grid_->editor_ = editor;
        return editor;
    }
    // Over the current cell's block, one pixel short of its right and bottom lines.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        editor->setGeometry(option.rect.adjusted(0, 0, -1, -1));
    }

private:
    TMCStringGrid* grid_;
};

namespace {

// The title row, drawn by the grid like any fixed cell.
class TMCGridHeader : public QHeaderView {
public:
    explicit TMCGridHeader(TMCStringGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid_(grid) {}

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        if (!rect.isValid())
            return;
        // DrawCell changes the pen and font and does not put them back, so the header's painter is
        // saved around it.
        painter->save();
        grid_->DrawCell(*painter, rect, logicalIndex, 0);
        painter->restore();
    }

private:
    TMCStringGrid* grid_;
};

} // namespace

TMCStringGrid::TMCStringGrid(QWidget* owner) : QTableView(owner) {
    // The texts must match the default row and column counts before the model is attached, since
    // the view starts reading through it at once.
    cells_.resize(size_t(colCount_ * rowCount_));
    // Model, header and delegate are Qt children of the grid and are deleted with it.
    model_ = new TMCGridModel(this);
    setHorizontalHeader(new TMCGridHeader(this));
    setModel(model_);
    setItemDelegate(new TMCGridDelegate(this));
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(24);
    horizontalHeader()->setHighlightSections(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
}

TMCStringGrid::~TMCStringGrid() = default;

// Keeps at least one column. Changing the row length moves every text after the first row, so the
// texts are copied to a new vector: going from 5 to 8 columns, column 2 of row 1 moves from index
// 7 to index 10. Columns cut off lose their texts, and the model reset also drops the current
// cell.
void TMCStringGrid::SetColCount(int32_t count) {
    count = std::max(count, 1);
    if (count == colCount_)
        return;
    model_->beginResetModel();
    std::vector<QString> cells(size_t(count * rowCount_));
    for (int r = 0; r < rowCount_; ++r)
        for (int c = 0; c < std::min(count, colCount_); ++c)
            cells[size_t(r * count + c)] = cells_[size_t(r * colCount_ + c)];
    cells_.swap(cells);
    colCount_ = count;
    // At least one column stays outside the fixed ones; with a single column none is fixed.
    fixedCols_ = std::min(fixedCols_, colCount_ - 1);
    model_->endResetModel();
    ForgetSpans();
    InvalidateMerges();
}

// Keeps the title row and one data row at least. Rows are added or removed at the end, so resizing
// the row-major vector leaves the remaining texts in place.
void TMCStringGrid::SetRowCount(int32_t count) {
    count = std::max(count, 2);
    if (count == rowCount_)
        return;
    if (count > rowCount_) {
        // The range is in model rows, both ends included: growing from 5 to 8 grid rows adds model
        // rows 4 to 6. The counts change between the begin and end calls, as Qt requires of a
        // model.
        model_->beginInsertRows({}, rowCount_ - 1, count - 2);
        cells_.resize(size_t(count * colCount_));
        rowCount_ = count;
        model_->endInsertRows();
    } else {
        // Shrinking from 8 to 5 grid rows removes model rows 4 to 6.
        model_->beginRemoveRows({}, count - 1, rowCount_ - 2);
        cells_.resize(size_t(count * colCount_));
        rowCount_ = count;
        model_->endRemoveRows();
        ForgetSpans(); // the view has dropped or cut those of the removed rows
    }
    InvalidateMerges();
}

// The reset makes the view read the flags again; it also clears the current cell, so a caller that
// needs the cursor has to set it afterwards.
void TMCStringGrid::SetFixedCols(int32_t count) {
    model_->beginResetModel();
    fixedCols_ = std::clamp(count, 0, colCount_ - 1);
    model_->endResetModel();
}

void TMCStringGrid::SetColWidth(int32_t col, int width) {
    horizontalHeader()->resizeSection(col, width);
}

QString TMCStringGrid::OwnText(int32_t col, int32_t row) const {
    if (col < 0 || col >= colCount_ || row < 0 || row >= rowCount_)
        return {};
    return cells_[size_t(row * colCount_ + col)];
}

QString TMCStringGrid::Cells(int32_t col, int32_t row) const {
    // While OnMergeCells runs, MergeLock is above zero and the handler reads each cell's own text.
    // Following blocks there would make the answers depend on the blocks being built.
    if (MergeLock == 0 && MergeActive()) {
        QRect b = MergedBlock(col, row);
        return OwnText(b.left(), b.top());
    }
    return OwnText(col, row);
}

void TMCStringGrid::SetCells(int32_t col, int32_t row, const QString& text) {
    if (col < 0 || col >= colCount_ || row < 0 || row >= rowCount_)
        return;
    QString& cell = cells_[size_t(row * colCount_ + col)];
    // An unchanged text costs neither a new merge pass nor a repaint, which matters when a grid is
    // refilled with mostly equal data.
    if (cell == text)
        return;
    cell = text;
    // Stale blocks are marked before the change is announced, so whoever reacts to the signal and
    // asks for a block gets a fresh one.
    InvalidateMerges();
    model_->CellChanged(col, row);
}

void TMCStringGrid::SetTextFromEditor(int32_t col, int32_t row, const QString& text) {
    QRect b = MergeActive() ? MergedBlock(col, row) : QRect(col, row, 1, 1);
    SetCells(b.left(), b.top(), text);
}

// Clears the row's own texts only. A block that starts in a row above keeps its text, because that
// is stored in its top-left cell.
void TMCStringGrid::ClearRow(int32_t row) {
    for (int c = 0; c < colCount_; ++c)
        SetCells(c, row, QString());
}

int32_t TMCStringGrid::Col() const {
    QModelIndex i = currentIndex();
    return i.isValid() ? i.column() : -1;
}

int32_t TMCStringGrid::Row() const {
    QModelIndex i = currentIndex();
    return i.isValid() ? i.row() + 1 : -1;
}

// Does not ask OnSelectCell, so program code can put the cursor where mouse and keys may not.
// Positions out of range, the title row and the column -1 that SetRow passes when there is no
// current cell are ignored.
void TMCStringGrid::SetCurrent(int32_t col, int32_t row) {
    if (col < 0 || col >= colCount_ || row < 1 || row >= rowCount_)
        return;
    SyncMerges();
    setCurrentIndex(model_->index(row - 1, col));
}

void TMCStringGrid::SetColSpanning(bool on) {
    colSpanning_ = on;
    InvalidateMerges();
}

void TMCStringGrid::SetEditing(bool on) {
    model_->beginResetModel();
    editing_ = on;
    model_->endResetModel();
    // No SelectedClicked: Qt delays that editor by the double-click interval and drops the
    // keys typed meanwhile. A click on the current cell opens it at once (mouseReleaseEvent).
    setEditTriggers(on ? QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                             QAbstractItemView::EditKeyPressed
                       : QAbstractItemView::NoEditTriggers);
}

// Commits before closing, so the text is already in the grid when closeEditor calls OnEditingDone.
// NoHint leaves the cursor on its cell.
void TMCStringGrid::EndEditing() {
    if (QWidget* editor = editor_.data(); editor && state() == EditingState) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

bool TMCStringGrid::GetMergeInfo(int32_t col, int32_t row, int32_t& left, int32_t& top,
                                 int32_t& right, int32_t& bottom) {
    left = right = col;
    top = bottom = row;
    if (!MergeActive())
        return false;
    // The guard lowers the lock on every way out, an exception from the handler included; a lock
    // left raised would switch off merged reading in Cells for good.
    ++MergeLock;
    struct TUnlock {
        int32_t& lock;
        ~TUnlock() { --lock; }
    } unlock{MergeLock};
    OnMergeCells(this, col, row, left, top, right, bottom);
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    return left != right || top != bottom;
}

// Only marks the blocks stale; the owner is asked again at the next SyncMerges. Filling many cells
// therefore costs one merge pass, not one per cell, as long as nothing asks for a block in
// between.
void TMCStringGrid::InvalidateMerges() {
    mergesValid_ = false;
    if (updateLock_ == 0)
        viewport()->update();
}

// blocks_ must be emptied along with the view's spans, or SyncMerges could find the new blocks
// equal to the old and not set the spans again. blockOf_ still holds old indexes afterwards, so
// InvalidateMerges has to follow before a block is looked up.
void TMCStringGrid::ForgetSpans() {
    blocks_.clear();
    clearSpans();
}

void TMCStringGrid::SyncMerges() const {
    if (mergesValid_)
        return;
    // Set before the owner is asked, so that a call coming back here from a handler or from the
    // view returns at once instead of recursing.
    mergesValid_ = true;
    auto* self = const_cast<TMCStringGrid*>(this);
    std::vector<QRect> blocks;
    blockOf_.assign(cells_.size(), -1);
    if (MergeActive()) {
        for (int r = 1; r < rowCount_; ++r)
            for (int c = 0; c < colCount_; ++c) {
                // A cell already claimed by a block is not asked; the scan runs row by row from
                // the left.
                if (blockOf_[size_t(r * colCount_ + c)] >= 0)
                    continue;
                int32_t l, t, rr, b;
                if (!self->GetMergeInfo(c, r, l, t, rr, b))
                    continue;
                l = std::max(l, 0);
                t = std::max(t, 1); // the title row is the header and never merges
                rr = std::min(rr, colCount_ - 1);
                b = std::min(b, rowCount_ - 1);
                // After clipping, an answer that leaves out the asking cell or covers a single
                // cell is dropped, and the cell stays single.
                if (c < l || c > rr || r < t || r > b || (l == rr && t == b))
                    continue;
                // Blocks never overlap: where the owner's answers do, the first one wins.
                bool free = true;
                // If rows 1 to 3 of a column already form a block and row 4 answers rows 3 to 4,
                // row 3 is taken, so the whole answer is refused and row 4 stays single.
                for (int y = t; y <= b && free; ++y)
                    for (int x = l; x <= rr && free; ++x)
                        free = blockOf_[size_t(y * colCount_ + x)] < 0;
                if (!free)
                    continue;
                for (int y = t; y <= b; ++y)
                    for (int x = l; x <= rr; ++x)
                        blockOf_[size_t(y * colCount_ + x)] = int(blocks.size());
                blocks.push_back(QRect(QPoint(l, t), QPoint(rr, b)));
            }
    }
    // Equal blocks are already set as spans, so a text change that moves no block border leaves
    // the view's spans alone.
    if (blocks == blocks_)
        return;
    blocks_.swap(blocks);
    self->clearSpans();
    // setSpan takes the model row and column first, then the number of rows and columns: column 1,
    // grid rows 2 to 4 becomes setSpan(1, 1, 3, 1).
    for (const QRect& b : blocks_)
        self->setSpan(b.top() - 1, b.left(), b.height(), b.width());
}

QRect TMCStringGrid::MergedBlock(int32_t col, int32_t row) const {
    SyncMerges();
    if (col >= 0 && col < colCount_ && row >= 0 && row < rowCount_) {
        int i = blockOf_[size_t(row * colCount_ + col)];
        if (i >= 0)
            return blocks_[size_t(i)];
    }
    return QRect(col, row, 1, 1);
}

// Empty for the title row, which lies in the header and not in the viewport.
QRect TMCStringGrid::CellRect(int32_t col, int32_t row) const {
    if (row == 0)
        return {};
    QRect b = MergedBlock(col, row);
    return visualRect(model_->index(b.top() - 1, b.left()));
}

// The range test comes first, so OnSelectCell is asked only about data rows and columns that are
// not fixed. Without a handler these cells are all allowed.
bool TMCStringGrid::CanSelect(int32_t col, int32_t row) const {
    if (col < fixedCols_ || col >= colCount_ || row < 1 || row >= rowCount_)
        return false;
    bool can = true;
    if (OnSelectCell)
        OnSelectCell(const_cast<TMCStringGrid*>(this), col, row, can);
    return can;
}

int TMCStringGrid::DrawState(int32_t col, int32_t row) const {
    if (row == 0 || col < fixedCols_)
        return gdFixed;
    const int cc = Col(), cr = Row();
    if (cc < 0)
        return 0;
    // The whole block shows as the current cell while the cursor is anywhere in it.
    return MergedBlock(col, row).contains(cc, cr) ? gdSelected | gdFocused : 0;
}

void TMCStringGrid::DrawCell(QPainter& painter, const QRect& rect, int32_t col, int32_t row) const {
    const int state = DrawState(col, row);
    TCellCanvas canvas;
    const QPalette& pal = palette();
    if (state & gdFixed) {
        canvas.Brush = pal.color(QPalette::Button);
        canvas.FontColor = pal.color(QPalette::ButtonText);
    } else if (state & gdSelected) {
        canvas.Brush = pal.color(QPalette::Highlight);
        canvas.FontColor = pal.color(QPalette::HighlightedText);
    } else {
        canvas.Brush = pal.color(QPalette::Base);
        canvas.FontColor = pal.color(QPalette::Text);
    }
    // The handler runs after the palette defaults and before the fill, so whatever colours it sets
    // win, also for fixed and selected cells.
    if (OnPrepareCanvas)
        OnPrepareCanvas(const_cast<TMCStringGrid*>(this), col, row, state, canvas);
    painter.fillRect(rect, canvas.Brush);
    if (state & gdFixed) {
        painter.setPen(pal.color(QPalette::Mid));
        painter.drawLine(rect.topRight(), rect.bottomRight());
        painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    }
    painter.setPen(canvas.FontColor);
    painter.setFont(font());
    const QString text = Cells(col, row);
    bool handled = false;
    if (OnDrawCelLText)
        OnDrawCelLText(const_cast<TMCStringGrid*>(this), painter, col, row, rect, state, text,
                       handled);
    if (!handled)
        painter.drawText(rect.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// Calls may nest: only the outermost pair switches painting off and on. Each BeginUpdate needs its
// EndUpdate, or the grid stays frozen.
void TMCStringGrid::BeginUpdate() {
    if (updateLock_++ == 0)
        setUpdatesEnabled(false);
}

void TMCStringGrid::EndUpdate() {
    if (updateLock_ > 0 && --updateLock_ == 0) {
        setUpdatesEnabled(true);
        viewport()->update();
    }
}

QModelIndex TMCStringGrid::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    // Applied first because the base class moves by the view's spans, which must match the present
    // texts.
    SyncMerges();
    const QModelIndex cur = currentIndex();
    if (!cur.isValid())
        return QTableView::moveCursor(cursorAction, modifiers);
    const int c = cur.column(), r = cur.row() + 1;
    int dc = 0, dr = 0;
    switch (cursorAction) {
    case MoveLeft:
        dc = -1;
        break;
    case MoveRight:
        dc = 1;
        break;
    case MoveUp:
        dr = -1;
        break;
    case MoveDown:
        dr = 1;
        break;
    case MoveNext:
    case MovePrevious: {
        // Tab and Shift+Tab go to the next cell the cursor may take, row after row, and stay
        // at the ends of the grid.
        const int step = cursorAction == MoveNext ? 1 : -1;
        // Cells are numbered row by row: with 8 columns, column 7 of row 2 is 23, and the next
        // number, 24, is column 0 of row 3. Numbers below colCount_ belong to the title row and
        // end the search.
        for (int i = (r * colCount_ + c) + step; i >= colCount_ && i < rowCount_ * colCount_;
             i += step) {
            const int nc = i % colCount_, nr = i / colCount_;
            const QRect nb = MergedBlock(nc, nr);
            // Only a block's top-left cell is a stop, so Tab halts once per block and does not
            // stop again in the block it is leaving.
            if ((nb.left() == nc && nb.top() == nr) && !nb.contains(c, r) && CanSelect(nc, nr))
                return model_->index(nr - 1, nc);
        }
        return cur;
    }
    // Home, End, paging and the like use Qt's own target, and the cursor stays put when that cell
    // is refused.
    default: {
        QModelIndex next = QTableView::moveCursor(cursorAction, modifiers);
        return next.isValid() && CanSelect(next.column(), next.row() + 1) ? next : cur;
    }
    }
    // A step from inside a block leaves the block.
    const QRect b = MergedBlock(c, r);
    if (b.width() > 1 || b.height() > 1) {
        // With a block over rows 3 to 6 and the cursor in row 4, Down gives 6 - 4 + 1 = 3 and
        // lands on row 7; Up gives 3 - 4 - 1 = -2 and lands on row 2.
        if (dc > 0)
            dc = b.right() - c + 1;
        else if (dc < 0)
            dc = b.left() - c - 1;
        else if (dr > 0)
            dr = b.bottom() - r + 1;
        else
            dr = b.top() - r - 1;
    }
    const int nc = c + dc, nr = r + dr;
    // A step over the grid's edge fails the range test in CanSelect, so it needs no check of its
    // own.
    if (!CanSelect(nc, nr))
        return cur;
    return model_->index(nr - 1, nc);
}

void TMCStringGrid::mousePressEvent(QMouseEvent* event) {
    SyncMerges();
    QModelIndex i = indexAt(event->position().toPoint());
    // A press on a refused cell does not reach the base class, which would move the cursor there.
    // The grid still takes the focus.
    if (i.isValid() && !CanSelect(i.column(), i.row() + 1)) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    // Must be decided before the base class handles the press: that call makes the pressed cell
    // current, and every first click would then pass for a click on the current cell.
    clickedCurrent_ = event->button() == Qt::LeftButton && i.isValid() && i == currentIndex() &&
                              state() != EditingState
                          ? QPersistentModelIndex(i)
                          : QPersistentModelIndex();
    QTableView::mousePressEvent(event);
}

void TMCStringGrid::mouseReleaseEvent(QMouseEvent* event) {
    // Taken and cleared in one step, so a press counts for one release only.
    const QPersistentModelIndex clicked = std::exchange(clickedCurrent_, {});
    QTableView::mouseReleaseEvent(event);
    // The editor opens only if the button is released over the cell it was pressed on and that
    // cell is still current. EditKeyPressed is passed because it is among the triggers SetEditing
    // allows; the base class refuses others.
    if (editing_ && clicked.isValid() && state() != EditingState &&
        indexAt(event->position().toPoint()) == clicked && clicked == currentIndex())
        edit(clicked, EditKeyPressed, nullptr);
}

void TMCStringGrid::paintEvent(QPaintEvent* event) {
    SyncMerges();
    QTableView::paintEvent(event);
}

void TMCStringGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // The current row and block are highlighted across the grid.
    if (updateLock_ == 0)
        viewport()->update();
}

bool TMCStringGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    SyncMerges();
    // A double click reaches cells the cursor may not go to; they are not edited either.
    if (index.isValid() && !CanSelect(index.column(), index.row() + 1))
        return false;
    return QTableView::edit(index, trigger, event);
}

void TMCStringGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // The owner sees the edit while the cursor is still on its cell: Tab, Shift+Tab and
    // Enter move the cursor in the base class, and the owner's memory of the cell with it.
    // An editor already closed can ask again (its focus leaves as it goes): one end per edit.
    if (editor && editor == editor_) {
        // Cleared before the callback, so an EndEditing called from inside OnEditingDone finds no
        // open editor. The callback also runs when Escape cancels the edit, with the old text
        // still in the grid.
        editor_.clear();
        if (OnEditingDone)
            OnEditingDone(this);
    }
    QTableView::closeEditor(editor, hint);
}
