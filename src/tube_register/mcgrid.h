// A string grid whose neighbouring cells can show as one merged cell. Which cells form a
// block is not stored in the grid: the owner answers it cell by cell (OnMergeCells). A block
// is drawn once over its whole area, edited, read and written through its top-left cell,
// highlighted as a whole while the cursor is in it and left as a whole by the arrow keys.
// Row 0 is the title row (the header); columns below FixedCols are fixed.
#pragma once

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <vector>

class QPainter;
class TMCStringGrid;
class TMCGridModel;

// How a cell is drawn.
enum TGridDrawFlag : int { gdSelected = 1, gdFocused = 2, gdFixed = 4 };

// What the cell is painted with; OnPrepareCanvas may change it.
struct TCellCanvas {
    QColor Brush;
    QColor FontColor;
};

// On entry the bounds are the single cell (left = right = col, top = bottom = row); the
// handler widens them to the block that holds the cell.
using TMergeCellsEvent =
    std::function<void(TMCStringGrid* sender, int32_t col, int32_t row, int32_t& left, int32_t& top,
                       int32_t& right, int32_t& bottom)>;
// Draws a cell's text itself and sets `handled`, or leaves it false for the standard text.
using TDrawCellTextEvent =
    std::function<void(TMCStringGrid* sender, QPainter& painter, int32_t col, int32_t row,
                       const QRect& rect, int state, const QString& text, bool& handled)>;
using TPrepareCanvasEvent = std::function<void(TMCStringGrid* sender, int32_t col, int32_t row,
                                               int state, TCellCanvas& canvas)>;
// Whether the cursor may go to a cell (mouse and keys); false keeps it where it is.
using TSelectCellEvent =
    std::function<void(TMCStringGrid* sender, int32_t col, int32_t row, bool& canSelect)>;
// The in-place editor of the current cell has closed (its text is in the grid).
using TEditingDoneEvent = std::function<void(TMCStringGrid* sender)>;

class TMCStringGrid : public QTableView {
    Q_OBJECT
public:
    explicit TMCStringGrid(QWidget* owner);
    ~TMCStringGrid() override;

    int32_t ColCount() const { return colCount_; }
    void SetColCount(int32_t count);
    // Rows including the title row; at least 2.
    int32_t RowCount() const { return rowCount_; }
    void SetRowCount(int32_t count);
    int32_t FixedCols() const { return fixedCols_; }
    void SetFixedCols(int32_t count);
    void SetColWidth(int32_t col, int width);

    // A merged cell reads as its block's top-left cell (except while OnMergeCells runs).
    QString Cells(int32_t col, int32_t row) const;
    // The cell's own text, whatever block it lies in (no answers asked).
    QString OwnText(int32_t col, int32_t row) const;
    // Writes the cell itself.
    void SetCells(int32_t col, int32_t row, const QString& text);
    void ClearRow(int32_t row);

    // The current cell.
    int32_t Col() const;
    int32_t Row() const;
    void SetCurrent(int32_t col, int32_t row);
    void SetRow(int32_t row) { SetCurrent(Col(), row); }

    // The column-spanning option: merging works only while it is on and OnMergeCells set.
    bool ColSpanning() const { return colSpanning_; }
    void SetColSpanning(bool on);
    bool Editing() const { return editing_; }
    void SetEditing(bool on);
    // Ends an open in-place edit as a click elsewhere would: the text is kept and
    // OnEditingDone runs.
    void EndEditing();
    bool EditorOpen() const { return state() == EditingState; }

    // The block of a cell as the owner answers it, bounds in order; true for a block of
    // more than one cell.
    bool GetMergeInfo(int32_t col, int32_t row, int32_t& left, int32_t& top, int32_t& right,
                      int32_t& bottom);
    // The block the grid shows for a cell (as last answered); the cell itself when single.
    QRect MergedBlock(int32_t col, int32_t row) const;
    // The area a cell's drawing occupies, in viewport coordinates (its block's for a merged
    // cell).
    QRect CellRect(int32_t col, int32_t row) const;

    // Painting suspended while the grid is filled; the last EndUpdate repaints.
    void BeginUpdate();
    void EndUpdate();
    // Whether the answers of OnMergeCells must be asked again (the texts changed).
    void InvalidateMerges();

    int32_t MergeLock = 0;
    TMergeCellsEvent OnMergeCells;
    TDrawCellTextEvent OnDrawCelLText;
    TPrepareCanvasEvent OnPrepareCanvas;
    TSelectCellEvent OnSelectCell;
    TEditingDoneEvent OnEditingDone;

    // Drawing of one cell (or block) inside `rect`, with the draw state computed from the
    // current cell; used by the item delegate and the title row.
    void DrawCell(QPainter& painter, const QRect& rect, int32_t col, int32_t row) const;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    friend class TMCGridModel;
    friend class TMCGridDelegate;
    bool MergeActive() const { return colSpanning_ && OnMergeCells != nullptr; }
    void SyncMerges() const; // the blocks asked afresh after a change, applied as spans
    void ForgetSpans();
    bool CanSelect(int32_t col, int32_t row) const;
    int DrawState(int32_t col, int32_t row) const;
    void SetTextFromEditor(int32_t col, int32_t row, const QString& text);

    TMCGridModel* model_;
    std::vector<QString> cells_; // row-major, title row included
    int32_t colCount_ = 5;
    int32_t rowCount_ = 5;
    int32_t fixedCols_ = 1;
    bool colSpanning_ = false;
    bool editing_ = false;
    int updateLock_ = 0;
    QPointer<QWidget> editor_;             // the open in-place editor
    QPersistentModelIndex clickedCurrent_; // a press on the current cell, not yet released

    // The blocks of the last answers: for each cell the index of its block or -1.
    mutable bool mergesValid_ = false;
    mutable std::vector<int> blockOf_;
    mutable std::vector<QRect> blocks_; // x = column, y = row
};
