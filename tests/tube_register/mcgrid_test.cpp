/*
 * Checks a Qt string grid with a fixed column and title row, driving it through real key and mouse
 * events instead of internal calls. A fixture builds, fills and shows a fresh grid for each test,
 * and its helpers merge two cells, send input or paint the grid into an image. The tests then
 * install handlers on the grid and compare what it reports: cell text, rectangles, cursor position
 * and editor state. Cursor positions are packed into one number as row * 10 + column, so 42 is row
 * 4, column 2, which stays unambiguous while there are fewer than ten columns.
 */
#include "tube_register/mcgrid.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

// A 4 × 7 grid (one fixed column) whose cells hold "c<col>r<row>".
class MergeGrid : public ::testing::Test {
protected:
    void SetUp() override {
        grid = std::make_unique<TMCStringGrid>(nullptr);
        grid->resize(500, 300);
        grid->SetColCount(4);
        grid->SetRowCount(7);
        grid->SetEditing(true);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 7; ++r)
                grid->SetCells(c, r, QStringLiteral("c%1r%2").arg(c).arg(r));
        grid->show();
        // A failed fatal assertion in SetUp keeps the test body from running, so no test sends
        // input to a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    }
    // Rows 3–4 of column 2 form one block, answered with the bounds as `answer` gives them.
    void MergeRows34(bool swapped = false) {
        grid->SetColSpanning(true);
        // Left and right are not written, and for other cells nothing is, so the handler relies on
        // the grid passing in the cell's own bounds. For (2, 4) that leaves columns 2 to 2 and
        // sets rows 3 to 4.
        grid->OnMergeCells = [swapped](TMCStringGrid*, int c, int r, int& left, int& top,
                                       int& right, int& bottom) {
            if (c == 2 && (r == 3 || r == 4)) {
                top = swapped ? 4 : 3;
                bottom = swapped ? 3 : 4;
            }
        };
    }
    // Sets the cursor first, so each check is independent of where the previous one ended. The key
    // goes straight to the grid, so this works without keyboard focus.
    int KeyMove(int col, int row, Qt::Key key) {
        grid->SetCurrent(col, row);
        QTest::keyClick(grid.get(), key);
        return grid->Row() * 10 + grid->Col();
    }
    // Keys as an operator types them: each to whatever has the focus then, `ms` apart.
    static void Type(const QString& text, int ms) {
        for (QChar c : text) {
            QTest::qWait(ms);
            // Looked up again for each character, because the first key can open an editor that
            // takes the focus from the grid. A failed assertion here leaves only this helper; the
            // calling test carries on.
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, c.toLatin1());
        }
    }
    static void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::qWait(30);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, key, modifiers);
        QCoreApplication::processEvents(); // Enter commits on the next turn of the loop
    }
    void ClickCell(int col, int row) {
        // Cell rectangles are in viewport coordinates, so the click has to go to the viewport and
        // not to the grid around it.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CellRect(col, row).center());
    }
    QImage Render() {
        QImage image(grid->size(), QImage::Format_RGB32);
        // Painting is synchronous, so the draw handlers have already run when this returns. The
        // image covers the whole grid, not just its viewport.
        grid->render(&image);
        return image;
    }

    // The grid is created without a parent, so this pointer is its sole owner.
    std::unique_ptr<TMCStringGrid> grid;
};

TEST_F(MergeGrid, BlockReadsMovesAndEditsThroughItsTopLeftCell) {
    // Both orders of the bounds must give the same results, so the grid has to sort what the
    // handler answers.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "bounds swapped" : "bounds in order");
        MergeRows34(swapped);
        int l, t, r, b;
        EXPECT_TRUE(grid->GetMergeInfo(2, 4, l, t, r, b));
        // A QRect built from two points includes both corners: (2, 3) to (2, 4) is one column wide
        // and two rows high.
        EXPECT_EQ(QRect(QPoint(l, t), QPoint(r, b)), QRect(2, 3, 1, 2));
        EXPECT_EQ(grid->Cells(2, 4), QStringLiteral("c2r3"));
        EXPECT_EQ(grid->Cells(2, 3), QStringLiteral("c2r3"));
        EXPECT_EQ(grid->Cells(1, 4), QStringLiteral("c1r4"));
        EXPECT_EQ(grid->CellRect(2, 4), grid->CellRect(2, 3));
        // The united rectangle also takes in any gap between the two rows, which adding their
        // heights would miss.
        EXPECT_EQ(grid->CellRect(2, 3).height(),
                  grid->CellRect(1, 3).united(grid->CellRect(1, 4)).height());

        // Down from row 3 must skip row 4, as it belongs to the same block, and land on row 5.
        EXPECT_EQ(KeyMove(2, 3, Qt::Key_Down), 52); // leaves the block below
        EXPECT_EQ(KeyMove(2, 4, Qt::Key_Down), 52);
        EXPECT_EQ(KeyMove(2, 4, Qt::Key_Up), 22); // and above
        // The cursor keeps the row it entered by and is not moved to the block's top cell. That is
        // why Left from there gives row 4 in the check below.
        EXPECT_EQ(KeyMove(2, 5, Qt::Key_Up), 42); // into the block: its lower cell
        EXPECT_EQ(KeyMove(2, 4, Qt::Key_Left), 41);
        EXPECT_EQ(KeyMove(1, 3, Qt::Key_Right), 32);
    }

    // Typing into the block from its lower cell changes the top-left cell only.
    grid->SetCurrent(2, 4);
    QTest::keyClick(grid.get(), Qt::Key_F2);
    auto* editor = grid->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("c2r3"));
    // The editor covers the whole block although it was opened from the lower cell, stopping one
    // pixel short at the right and bottom.
    EXPECT_EQ(editor->geometry(), grid->CellRect(2, 3).adjusted(0, 0, -1, -1));
    int done = 0;
    grid->OnEditingDone = [&done](TMCStringGrid*) {
        ++done;
    };
    editor->setText(QStringLiteral("新批号"));
    QTest::keyClick(editor, Qt::Key_Return); // the delegate commits on the next turn
    QCoreApplication::processEvents();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(grid->Cells(2, 4), QStringLiteral("新批号"));
    grid->SetColSpanning(false); // the plain grid shows every cell's own text again
    EXPECT_EQ(grid->Cells(2, 3), QStringLiteral("新批号"));
    EXPECT_EQ(grid->Cells(2, 4), QStringLiteral("c2r4"));
}

TEST_F(MergeGrid, WithoutTheOptionOrTheHandlerOrASingleAnswerItIsAPlainGrid) {
    int calls = 0;
    // Leaves the bounds as they came, so each cell answers with itself alone, which must not count
    // as a merge.
    auto single = [&calls](TMCStringGrid*, int, int, int&, int&, int&, int&) {
        ++calls;
    };
    struct {
        const char* name;
        bool spanning;
        bool handler;
        bool merging;
    } cases[] = {{"option off", false, true, true},
                 {"no handler", true, false, false},
                 {"single cells", true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fully working merge and then takes one condition away, so each case shows
        // that this condition matters by itself.
        MergeRows34();
        grid->SetColSpanning(c.spanning);
        if (!c.handler)
            grid->OnMergeCells = nullptr;
        else if (!c.merging)
            grid->OnMergeCells = single;
        int l, t, r, b;
        EXPECT_FALSE(grid->GetMergeInfo(2, 4, l, t, r, b));
        EXPECT_EQ(grid->Cells(2, 4), QStringLiteral("c2r4"));
        EXPECT_NE(grid->CellRect(2, 4), grid->CellRect(2, 3));
        EXPECT_EQ(KeyMove(2, 3, Qt::Key_Down), 42);
    }
    // Proves that the grid did ask the handler in the last case, so the plain result came from its
    // answers and not from skipping it.
    EXPECT_GT(calls, 0);
}

TEST_F(MergeGrid, HandlerReadsOwnTextsAndBlockIsDrawnOnceAsCurrent) {
    // A handler that compares texts sees each cell's own text, never the merged one.
    std::map<int, QString> seen;
    grid->SetColSpanning(true);
    grid->OnMergeCells = [&seen](TMCStringGrid* g, int c, int r, int& left, int& top, int& right,
                                 int& bottom) {
        // Reads a cell while the grid is still asking about merges, so Cells has to cope with
        // being called from inside the handler.
        seen[r * 10 + c] = g->Cells(c, r);
        if (c == 2 && (r == 3 || r == 4)) {
            top = 3;
            bottom = 4;
        }
    };
    std::map<int, std::pair<QRect, int>> drawn;
    grid->OnDrawCelLText = [&drawn](TMCStringGrid*, QPainter&, int c, int r, const QRect& rect,
                                    int state, const QString&, bool&) {
        drawn[r * 10 + c] = {rect, state};
    };
    // The cursor is on the covered lower cell, yet the selected and focused state is expected on
    // the top-left cell, which is drawn for the block.
    grid->SetCurrent(2, 4);
    Render();
    EXPECT_EQ(seen[32], QStringLiteral("c2r3"));
    EXPECT_EQ(grid->Cells(2, 4), QStringLiteral("c2r3"));

    // Presence is tested with count before the map is indexed, because operator[] would insert an
    // empty entry for a missing cell.
    ASSERT_TRUE(drawn.count(32));
    EXPECT_FALSE(drawn.count(42)); // covered by the block
    EXPECT_EQ(drawn[32].first.height(), drawn[31].first.united(drawn[41].first).height());
    EXPECT_EQ(drawn[32].second, gdSelected | gdFocused);
    EXPECT_EQ(drawn[31].second, 0);
    EXPECT_EQ(drawn[41].second, 0);
    EXPECT_EQ(drawn[40].second, gdFixed);
    EXPECT_EQ(drawn[0].second, gdFixed); // the title row
}

TEST_F(MergeGrid, HandledTextSuppressesTheStandardTextOfThatCellOnly) {
    // Solid block characters leave a large dark area, so drawn text is easy to tell from an empty
    // cell by counting pixels.
    grid->SetCells(1, 1, QStringLiteral("██████"));
    grid->SetCells(1, 2, QStringLiteral("██████"));
    grid->OnDrawCelLText = [](TMCStringGrid*, QPainter&, int c, int r, const QRect&, int,
                              const QString&, bool& handled) {
        handled = c == 1 && r == 1;
    };
    // Moves the cursor away from both measured cells, so that its highlight cannot be counted as
    // dark text.
    grid->SetCurrent(3, 6);
    QImage image = Render();
    auto darkPixels = [&](int c, int r) {
        // Shifts the rectangle from viewport to grid coordinates, since the image was rendered
        // from the whole grid.
        QRect rect = grid->CellRect(c, r).translated(grid->viewport()->pos());
        int n = 0;
        // Leaves out two pixels on every side, which keeps lines along the cell border out of the
        // count.
        for (int y = rect.top() + 2; y < rect.bottom() - 1; ++y)
            for (int x = rect.left() + 2; x < rect.right() - 1; ++x)
                n += qGray(image.pixel(x, y)) < 100;
        return n;
    };
    EXPECT_EQ(darkPixels(1, 1), 0);
    EXPECT_GT(darkPixels(1, 2), 20);
}

TEST_F(MergeGrid, CellsTheOwnerRefusesAreNeitherClickedNorKeyedInto) {
    grid->OnSelectCell = [](TMCStringGrid*, int c, int r, bool& can) {
        can = c != 3 && r != 5;
    };
    EXPECT_EQ(KeyMove(2, 4, Qt::Key_Right), 42);
    // Row 5 is refused, so the cursor stays on row 4 and does not jump on to row 6, which the
    // owner would accept.
    EXPECT_EQ(KeyMove(2, 4, Qt::Key_Down), 42);
    EXPECT_EQ(KeyMove(2, 4, Qt::Key_Up), 32);
    // The handler accepts column 0, so it is the grid itself that keeps the cursor out of it.
    EXPECT_EQ(KeyMove(1, 2, Qt::Key_Left), 21); // the fixed column
    grid->SetCurrent(2, 2);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CellRect(3, 2).center());
    EXPECT_EQ(grid->Col(), 2);
    // An accepted cell does take the click, which shows that the refused one above was not ignored
    // merely because clicks fail to arrive.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CellRect(1, 3).center());
    EXPECT_EQ(grid->Row() * 10 + grid->Col(), 31);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->CellRect(3, 3).center());
    EXPECT_EQ(grid->viewport()->findChild<QLineEdit*>(), nullptr);
    EXPECT_EQ(grid->Row() * 10 + grid->Col(), 31);
}

// A click on the cell that is already current, then typing at once: every key lands in the
// cell, before and after the double-click interval.
TEST_F(MergeGrid, KeysTypedRightAfterAClickOnTheCurrentCellAllLand) {
    // Keys go to the application's focus widget, which exists only while one of its windows is
    // active.
    grid->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(grid.get()));
    const int interval = QApplication::doubleClickInterval();
    // Times are derived from the platform's interval. If that is 400 ms, the second case types at
    // about 200, 333, 466 and 599 ms, so its keys fall on both sides of the interval; the third
    // starts after it.
    struct TCase {
        int FirstKeyMs, KeyMs;
    } cases[] = {{30, 30}, {interval / 2, interval / 3}, {interval + 100, 30}};
    for (const TCase& k : cases) {
        SCOPED_TRACE(QStringLiteral("first key after %1 ms, then every %2 ms")
                         .arg(k.FirstKeyMs)
                         .arg(k.KeyMs)
                         .toStdString());
        grid->SetCurrent(2, 3);
        ClickCell(2, 3);
        QTest::qWait(k.FirstKeyMs);
        Type(QStringLiteral("4"), 0);
        Type(QStringLiteral("3.1"), k.KeyMs);
        Press(Qt::Key_Return);
        // The old text must be replaced, not extended, and the first key must not be lost when the
        // editor opens.
        EXPECT_EQ(grid->Cells(2, 3), QStringLiteral("43.1"));
        EXPECT_FALSE(grid->EditorOpen());
    }
    // A click on a cell that was not current only moves the cursor there.
    grid->SetCurrent(2, 3);
    ClickCell(2, 4);
    EXPECT_FALSE(grid->EditorOpen());
    EXPECT_EQ(grid->Row() * 10 + grid->Col(), 42);
}

// However the edit ends, the owner hears of it while the cursor is still on the edited cell,
// and an edit still open is ended on request with its text kept.
TEST_F(MergeGrid, EditingDoneSeesTheEditedCellHoweverTheEditEnds) {
    grid->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(grid.get()));
    std::vector<std::pair<int, QString>> done; // cursor (row * 10 + col) and its text
    // Records cursor and text at the moment of the call, which proves the order: the new text is
    // stored first, then the owner is told, and only then does the cursor move.
    grid->OnEditingDone = [&done](TMCStringGrid* g) {
        done.emplace_back(g->Row() * 10 + g->Col(), g->Cells(g->Col(), g->Row()));
    };
    struct TCase {
        const char* Name;
        std::function<void()> End;
        int After;      // where the cursor is afterwards
        bool NextOpens; // Tab goes on editing there, as a spreadsheet does
    } cases[] = {
        {"Tab", [] { Press(Qt::Key_Tab); }, 33, true},
        {"Shift+Tab", [] { Press(Qt::Key_Backtab, Qt::ShiftModifier); }, 31, true},
        {"Enter", [] { Press(Qt::Key_Return); }, 32, false},
        {"a click elsewhere", [this] { ClickCell(3, 5); }, 53, false},
        {"the owner's request", [this] { grid->EndEditing(); }, 32, false},
    };
    int n = 0;
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        // The Tab cases leave an editor open on the neighbouring cell. It has to be closed before
        // the list is cleared, or its own report could be counted for this case.
        grid->EndEditing();
        done.clear();
        grid->SetCurrent(2, 3);
        // Typing follows the focus, so it is returned to the grid before the first key.
        grid->setFocus();
        // A different digit for each case, so text left by the previous case cannot satisfy the
        // checks.
        const QString typed = QString::number(++n);
        Type(typed, 30);
        ASSERT_TRUE(grid->EditorOpen());
        k.End();
        // Exactly one report is required, and the fatal form protects the indexing of the first
        // entry below.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, 32);
        EXPECT_EQ(done[0].second, typed);
        EXPECT_EQ(grid->Cells(2, 3), typed);
        EXPECT_EQ(grid->Row() * 10 + grid->Col(), k.After);
        EXPECT_EQ(grid->EditorOpen(), k.NextOpens);
    }
}

} // namespace
