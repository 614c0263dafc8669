/*
 * Checks how table columns shrink to a given width, first as plain arithmetic on width lists, then
 * on a shown QTableView. The view is fitted once, and the later resizes alone must narrow its
 * columns and bring their widths back.
 */
#include "frames/column_fit.h"

#include "test_support.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <numeric>

TEST(ColumnFit, NarrowsOnlyTheFlexibleColumnsEvenlyAndNeverBelowTheirFloors) {
    struct Case {
        const char* what;
        // `flexible` holds column indices and `floors` runs parallel to it. With 520 wanted and
        // 400 available, 120 must go, 40 from each of three columns. The one at 100 stops at its
        // floor of 90, so the other two give 55 each and end at 125. An odd excess of 61 splits as
        // 31 and 30, the earlier column giving more.
        std::vector<int> widths, flexible, floors;
        int available;
        std::vector<int> expected;
    } cases[] = {
        {"room enough", {60, 180, 90}, {1}, {50}, 400, {60, 180, 90}},
        {"exactly enough", {60, 180, 90}, {1}, {50}, 330, {60, 180, 90}},
        {"one column gives", {60, 180, 90}, {1}, {50}, 300, {60, 150, 90}},
        {"even shares", {60, 180, 180, 90}, {1, 2}, {50, 50}, 390, {60, 120, 120, 90}},
        {"an odd excess", {60, 180, 180, 90}, {1, 2}, {50, 50}, 449, {60, 149, 150, 90}},
        {"a floor reached, the rest from the others",
         {60, 100, 180, 180},
         {1, 2, 3},
         {90, 50, 50},
         400,
         {60, 90, 125, 125}},
        {"all floors reached: no narrower", {60, 180, 90}, {1}, {120}, 100, {60, 120, 90}},
        {"a floor above the design width", {60, 80, 180}, {1, 2}, {100, 50}, 300, {60, 80, 160}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FittedColumnWidths(c.widths, c.flexible, c.floors, c.available), c.expected)
            << c.what;
}

TEST(ColumnFit, AViewKeepsEveryColumnInSightAndGetsItsDesignBackWhenWidened) {
    QStandardItemModel model(3, 4);
    model.setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("包纱批号"),
                                     QStringLiteral("纸管规格"), QStringLiteral("最大克重")});
    QTableView view;
    view.setModel(&model);
    const std::vector<int> widths = {60, 180, 180, 90};
    // The design widths add up to 510, too wide for a 400 pixel view but not for a 700 pixel one.
    FitColumnsToView(&view, widths, {1, 2});
    auto total = [&] {
        int sum = 0;
        for (int c = 0; c < model.columnCount(); ++c)
            sum += view.horizontalHeader()->sectionSize(c);
        return sum;
    };

    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_LE(total(), view.viewport()->width());
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(view.horizontalHeader()->sectionSize(0), 60);
    EXPECT_EQ(view.horizontalHeader()->sectionSize(3), 90);
    EXPECT_LT(view.horizontalHeader()->sectionSize(1), 180);

    view.resize(700, 200);
    // Above 600 the viewport has room for all 510, so no column may stay narrowed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.viewport()->width() > 600; }, 3000));
    for (int c = 0; c < model.columnCount(); ++c)
        EXPECT_EQ(view.horizontalHeader()->sectionSize(c), widths[size_t(c)]) << c;
}
