/*
 * Drives the paper tube weight frame as an operator would, against an application and a production
 * database filled with a small plan. The fixture writes the configuration, connects the program's
 * data module, starts a session and sets the clock to the planned day. A test usually puts rows in
 * with Store(), builds the frame with Open(), acts through keys, clicks or frame calls, and then
 * compares the grid (Rows()) and the table (Stored()). Message boxes go to `responder`, whose
 * queued answers steer the frame and whose record shows what was asked. Rows meant to be on the
 * grid from the start must be stored before Open().
 */
#include "tube_register/fra_paper_tube_weight_mantaince.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "users/org_employees.h"
#include "users/user_session.h"

#include "db_test_support.h"

#include <QApplication>
#include <QDateEdit>
#include <QLineEdit>
#include <QSqlQuery>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

// A small factory on both reference schemas: workshops 一车间 (BF101..BF104), 二车间
// (BF201) and 岚峪.七车间 (BF701); the plan of 2026-05-04 has BF101 with two twists of one
// lot, BF102 double-covered, BF103 with three lots, BF201 and BF701.
class TubeRegister : public TBothConnectionsTest {
protected:
    void SetUpDatabase() override {
        TBothConnectionsTest::SetUpDatabase();
        FinalizeConfigs();
        WriteTestGlobalCfg(Server, DatabaseName);
        // A configuration that is already loaded keeps its copy, so it is dropped again after the
        // file is written and the next use reads this test's database.
        FinalizeConfigs();
        WriteErpCfg();
        Exec(Db,
             QStringLiteral("insert into machines(machine_num, machine_class, machine_position, "
                            "disp_ord) values ('BF101', '包覆机', '一车间', 1), "
                            "('BF102', '包覆机', '一车间', 2), ('BF103', '包覆机', '一车间', 3), "
                            "('BF104', '包覆机', '一车间', 4), ('BF201', '包覆机', '二车间', 5), "
                            "('BF701', '包覆机', '岚峪.七车间', 6)"));
        // The production side knows machines by id and bare number: id 5 is number 201, which the
        // grid shows as BF201. The plan rows below refer to the ids.
        Exec(Erp, QStringLiteral("insert into ct_machine(id, number, type) values (1, 101, "
                                 "'WF120'), (2, 102, 'WF120'), (3, 103, 'WF120'), (4, 104, "
                                 "'WF120'), (5, 201, 'WF120'), (6, 701, 'WF120')"));
        // How the expected rows use these values: with p302 "0" twist S takes p28 and p29 and
        // twist Z takes p297 and p299, so L1 is white for S and blue for Z. With p302 "1" p28 and
        // p29 serve both twists, so L2 is yellow either way.
        Exec(Erp, QStringLiteral(
                      R"(insert into ct_technology(id, batch_num, parameters_json) values
            (1, 'L1', '{"p302":"0","p28":"φ38","p29":"白色","p297":"φ38","p299":"蓝色"}'),
            (2, 'L2', '{"p302":"1","p28":"φ42","p29":"黄色","p297":"","p299":""}'),
            (3, 'L3', '{"p302":"0","p28":"φ40","p29":"粉色","p297":"φ40","p299":"绿色"}'))"));
        Exec(Erp, QStringLiteral("insert into ct_plan(id, date_time) values (1, '2026-05-04'), "
                                 "(2, '2026-05-03')"));
        // In up_nian and down_nian 1 stands for S and 2 for Z. Different values give a machine two
        // rows, as (1, 1, 1, 1, 2) does for BF101; equal values give one. The last entry belongs
        // to the day before and puts L3 on BF101 there.
        Exec(Erp, QStringLiteral("insert into ct_plan_detail(plan_id, machine_id, "
                                 "plan_action_technology_id, up_nian, down_nian) values "
                                 "(1, 1, 1, 1, 2), (1, 2, 2, 2, 2), (1, 3, 1, 1, 1), "
                                 "(1, 3, 3, 2, 2), (1, 3, 2, 1, 1), (1, 5, 1, 1, 1), "
                                 "(1, 6, 3, 2, 2), (2, 1, 3, 1, 1)"));
        FinalizeBFMachines();
        FinalizeDM();
        // Connecting has to wait for both configurations: global.cfg leads to the application
        // database, and the global_cfg table in it names the production one.
        ASSERT_TRUE(fmDM().ConnectDatabases(true, true));
        // The operator holds the register's privilege and nothing else.
        AddTestEmployee(Db, QStringLiteral("reg"), {mpPaperTubeWeights});
        TUserSession::startSession(fmDM().AppDB(), QStringLiteral("reg"));
        previousClock = SetClock(&clock);
        // Set-up can end early, at the assertion above or before this function runs at all. The
        // flag tells TearDown whether previousClock holds a clock to put back.
        armed = true;
        container = std::make_unique<QWidget>();
        container->resize(1100, 700);
    }
    void TearDown() override {
        // The widgets go first, while the clock, the session and the databases the frame works
        // with are still there. After a skipped set-up the pointer is null and this does nothing.
        container.reset();
        if (armed)
            SetClock(previousClock);
        TUserSession::stopSession(QString());
        FinalizeBFMachines();
        FinalizeDM();
        FinalizeConfigs();
        TBothConnectionsTest::TearDown();
    }

    // Puts the frame into the container, shows it and switches it to state 1. Helpers that use
    // `frame` or `grid` need this call first.
    TfraPaperTubeWeightMaintaince* Open() {
        frame = static_cast<TfraPaperTubeWeightMaintaince*>(
            TfraPaperTubeWeightMaintaince::GetInstance(container.get(), nullptr));
        container->show();
        EXPECT_TRUE(frame->SetState(1));
        grid = frame->Grid;
        return frame;
    }
    // Looks a widget up by object name; a missing one is recorded as a failure under that name and
    // null is returned.
    template <class W> W* Child(const char* name) {
        W* w = frame->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The grid's data rows, columns 1 to 7.
    QStringList Rows() {
        // Row 0 holds the headings. A row reads machine|lot|twist|spec|colour|min|max, with
        // weights as the grid shows them, such as "42.5".
        QStringList out;
        for (int r = 1; r < grid->RowCount(); ++r) {
            QStringList cells;
            for (int c = 1; c < 8; ++c)
                cells << grid->Cells(c, r);
            out << cells.join(u'|');
        }
        return out;
    }
    // The first row of a machine and twist, narrowed by `lot` when several lots share the twist.
    // Reloading can move rows, so tests ask again after one.
    int RowOf(const char* machine, const char* dir, const char* lot = nullptr) {
        for (int r = 1; r < grid->RowCount(); ++r)
            if (grid->Cells(1, r) == QLatin1String(machine) &&
                grid->Cells(3, r) == QString::fromUtf8(dir) &&
                (!lot || grid->Cells(2, r) == QLatin1String(lot)))
                return r;
        ADD_FAILURE() << "no row " << machine << " " << dir;
        return -1;
    }
    // The table's content over the test's own connection, not the program's, so a save that is
    // still uncommitted would not show up here. Weights come as text with four decimals, "42.5000"
    // for 42.5.
    QStringList Stored() {
        QStringList out;
        QSqlQuery q(Db);
        EXPECT_TRUE(q.exec(QStringLiteral(
            "select product_date, machine_num, cy_no, cy_dir, tube_spec, tube_color, "
            "cast(tube_weight_min as char), cast(tube_weight_max as char) from cy_tube_weights "
            "order by product_date, "
            "machine_num, cy_dir, cy_no")));
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < 8; ++i)
                cells << q.value(i).toString();
            out << cells.join(u'|');
        }
        return out;
    }
    void Store(const char* date, const char* machine, const char* lot, const char* dir,
               const char* spec, const char* color, const char* minW, const char* maxW) {
        // Weights are inserted as bare numbers and the other values between single quotes, so no
        // argument may contain a quote.
        Exec(Db,
             QStringLiteral("insert into cy_tube_weights(product_date, machine_num, cy_no, "
                            "cy_dir, tube_spec, tube_color, tube_weight_min, "
                            "tube_weight_max) values ('%1', '%2', '%3', '%4', '%5', '%6', "
                            "%7, %8)")
                 .arg(QString::fromUtf8(date), QString::fromUtf8(machine), QString::fromUtf8(lot),
                      QString::fromUtf8(dir), QString::fromUtf8(spec), QString::fromUtf8(color),
                      QString::fromUtf8(minW), QString::fromUtf8(maxW)));
    }
    // Types into a cell through the grid's editor, as the operator does.
    void TypeInto(int col, int row, const QString& text) {
        grid->SetCurrent(col, row);
        QTest::keyClick(grid, Qt::Key_F2);
        // An item view creates its cell editors as children of the viewport, which makes the open
        // editor the line edit to find there.
        auto* editor = grid->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
        // processEvents() leaves deferred deletions alone. Without this the closed editor could
        // still be there, and the next call might find it in place of the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Real keys, `ms` apart, each to whatever has the focus when it is pressed.
    void TypeKeys(const QString& text, int ms = 40) {
        for (QChar c : text) {
            QTest::qWait(ms);
            // The focus is looked up for each key, because the first character typed on a cell can
            // open an editor that takes the focus from the grid.
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, c.toLatin1());
        }
    }
    void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::qWait(40);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, key, modifiers);
        QCoreApplication::processEvents(); // Enter commits on the next turn of the loop
    }
    void ClickCell(int col, int row) {
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->CellRect(col, row).center());
    }
    void Activate() {
        // Without an active window QApplication::focusWidget() is null and the key helpers have no
        // target.
        container->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(container.get()));
    }
    // Makes the node with this dotted path current, such as "岚峪.七车间" for a workshop below its
    // site. The frame may refuse the change and go back, so callers check the node afterwards.
    void SelectWorkshop(const QString& path) {
        auto* tree = Child<QTreeWidget>("tvDepts");
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if (TfraPaperTubeWeightMaintaince::NodePath(*it) == path) {
                tree->setCurrentItem(*it);
                return;
            }
        ADD_FAILURE() << "no workshop " << path.toStdString();
    }
    void PressEnter(const char* edit, const QString& text) {
        auto* e = Child<QLineEdit>(edit);
        e->setText(text);
        QTest::keyClick(e, Qt::Key_Return);
    }
    QString NodePathOfCur() {
        return frame->CurNode ? TfraPaperTubeWeightMaintaince::NodePath(frame->CurNode) : QString();
    }
    static bool IsRed(QLineEdit* e) { return e->palette().color(QPalette::Base) == Qt::red; }

    TScratchHome home;
    // Without a queued answer a box gets its own default, so tests that expect silence check that
    // Boxes is empty.
    TRecordingResponder responder;
    // The day of plan 1, which the frame's date picker must show when it opens.
    TManualClock clock{QDateTime(QDate(2026, 5, 4), QTime(8, 0))};
    TClock* previousClock = nullptr;
    bool armed = false;
    std::unique_ptr<QWidget> container;
    // Set by Open() and valid until the container is reset.
    TfraPaperTubeWeightMaintaince* frame = nullptr;
    TMCStringGrid* grid = nullptr;
};

TEST_F(TubeRegister, OpensTheFirstWorkshopOfATwoLevelTreeWithAMachinesRowsMerged) {
    // The stored colour and twist match the plan's Z row for L1, so its weights must appear there;
    // 43.25 is shown with one decimal as 43.3.
    Store("2026-05-04", "BF101", "L1", "Z", "φ38", "蓝色", "42.5", "43.25");
    Store("2026-05-04", "BF104", "OLD", "S", "φ30", "红色", "30", "31");
    // Two lots of one twist on one machine: each keeps its own weights.
    Store("2026-05-04", "BF103", "L2", "S", "φ42", "黄色", "50", "51");
    Store("2026-05-04", "BF103", "L1", "S", "φ38", "白色", "40", "41");
    Open();
    EXPECT_EQ(frame->objectName(), QStringLiteral("fraPaperTubeWeightMaintaince"));
    auto* tree = Child<QTreeWidget>("tvDepts");
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("一车间"));
    EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("二车间"));
    QTreeWidgetItem* lanyu = tree->topLevelItem(2);
    EXPECT_EQ(lanyu->text(0), QStringLiteral("岚峪"));
    ASSERT_EQ(lanyu->childCount(), 1);
    EXPECT_EQ(lanyu->child(0)->text(0), QStringLiteral("七车间"));
    EXPECT_TRUE(lanyu->isExpanded());
    EXPECT_EQ(frame->CurNode, tree->topLevelItem(0));
    EXPECT_EQ(Child<QDateEdit>("DateTimePicker1")->date(), QDate(2026, 5, 4));

    // The plan in machine order (a machine's lots in the order the server gives them), the
    // stored weights where machine and twist meet, and the stored row of an unplanned
    // machine after them.
    QStringList rows = Rows();
    ASSERT_EQ(rows.size(), 7);
    // Indexes 3 to 5 are the three lots of BF103, whose order is not fixed; sorting them makes the
    // comparison independent of it.
    std::sort(rows.begin() + 3, rows.begin() + 6);
    EXPECT_EQ(rows, (QStringList{
                        QStringLiteral("BF101|L1|S|φ38|白色||"),
                        QStringLiteral("BF101|L1|Z|φ38|蓝色|42.5|43.3"),
                        QStringLiteral("BF102|L2|Z|φ42|黄色||"),
                        QStringLiteral("BF103|L1|S|φ38|白色|40.0|41.0"),
                        QStringLiteral("BF103|L2|S|φ42|黄色|50.0|51.0"),
                        QStringLiteral("BF103|L3|Z|φ40|绿色||"),
                        QStringLiteral("BF104|OLD|S|φ30|红色|30.0|31.0"),
                    }));
    EXPECT_FALSE(frame->DataChanged);
    EXPECT_FALSE(Child<QToolButton>("sbtSave")->isEnabled());

    // A machine's rows share one number cell, three lots included; a lot cell is shared
    // only by rows of that lot.
    EXPECT_EQ(grid->MergedBlock(1, 2), QRect(1, 1, 1, 2));
    EXPECT_EQ(grid->MergedBlock(2, 1), QRect(2, 1, 1, 2));
    EXPECT_EQ(grid->MergedBlock(1, 5), QRect(1, 4, 1, 3));
    EXPECT_EQ(grid->MergedBlock(2, 5), QRect(2, 5, 1, 1));
    EXPECT_EQ(grid->MergedBlock(1, 3), QRect(1, 3, 1, 1));
    EXPECT_EQ(grid->MergedBlock(3, 1), QRect(3, 1, 1, 1));

    // The keys move between weight cells only, and over the machine's block as one.
    grid->SetCurrent(6, 3);
    QTest::keyClick(grid, Qt::Key_Down);
    EXPECT_EQ(grid->Row(), 4);
    // Column 6 is the first weight column, so Left stays there, and Right goes on to 7.
    QTest::keyClick(grid, Qt::Key_Left);
    EXPECT_EQ(grid->Col(), 6);
    QTest::keyClick(grid, Qt::Key_Right);
    EXPECT_EQ(grid->Col(), 7);

    // 岚峪 shows the machines of all its workshops.
    SelectWorkshop(QStringLiteral("岚峪"));
    EXPECT_EQ(frame->CurNode, lanyu);
    EXPECT_EQ(Rows(), QStringList{QStringLiteral("BF701|L3|Z|φ40|绿色||")});
}

TEST_F(TubeRegister, CurrentRowMergedCellsAndInvalidWeightsAreColoured) {
    Open();
    grid->SetCurrent(6, 5); // BF103, second lot
    TypeInto(7, 1, QStringLiteral("abc"));
    // Typing into row 1 moved the current cell, so it is set back to BF103 before the picture is
    // taken.
    grid->SetCurrent(6, 5);
    QImage image(grid->size(), QImage::Format_RGB32);
    grid->render(&image);
    // Cell rectangles are relative to the viewport but the picture shows the whole grid, hence the
    // shift. One pixel in from the corner reads the background and misses the text.
    auto colour = [&](int c, int r) {
        QRect rect = grid->CellRect(c, r).translated(grid->viewport()->pos());
        return QColor(image.pixel(rect.left() + 1, rect.top() + 1));
    };
    const QColor yellow(238, 238, 0), grey(238, 238, 238);
    EXPECT_EQ(colour(1, 5), yellow); // the machine's block holds the current row
    EXPECT_EQ(colour(3, 5), yellow);
    EXPECT_EQ(colour(7, 5), yellow);
    EXPECT_NE(colour(6, 5), yellow); // the current cell itself
    EXPECT_EQ(colour(1, 1), grey);   // BF101's block
    // BF101 fills rows 1 and 2 with one lot, so its machine and lot cells are both merged and
    // grey, while the twist cell beside them is single and stays white.
    EXPECT_EQ(colour(2, 1), grey);
    EXPECT_EQ(colour(3, 1), QColor(Qt::white));
    EXPECT_EQ(colour(7, 1), QColor(Qt::red));
}

TEST_F(TubeRegister, SaveStoresOrderedWeightsAndReplacesTheWorkshopsDay) {
    Store("2026-05-04", "BF102", "L2", "Z", "φ42", "黄色", "50", "51");
    Store("2026-05-04", "BF101", "L0", "无", "φ36", "灰色", "40", "41");
    // Another workshop and another day: the save must leave both rows alone.
    Store("2026-05-04", "BF201", "L1", "S", "φ38", "白色", "44", "45");
    Store("2026-05-03", "BF101", "L3", "S", "φ40", "粉色", "46", "47");
    Open();
    // The plan has no such twist on BF101, so the stored row comes after the planned ones.
    ASSERT_EQ(Rows().last(), QStringLiteral("BF101|L0|无|φ36|灰色|40.0|41.0"));
    const int s = RowOf("BF101", "S");
    // Entered the wrong way round and with spaces: the grid trims and formats to 3.2 and 3.0 but
    // keeps the order, while the table must get 3.0000 as minimum and 3.2000 as maximum.
    TypeInto(6, s, QStringLiteral(" 3.2 "));
    TypeInto(7, s, QStringLiteral("3"));
    EXPECT_TRUE(frame->DataChanged);
    EXPECT_TRUE(Child<QToolButton>("sbtSave")->isEnabled());
    EXPECT_EQ(grid->Cells(6, s), QStringLiteral("3.2"));
    EXPECT_EQ(grid->Cells(7, s), QStringLiteral("3.0"));
    // Emptied weights: the machine's stored row goes.
    const int bf102 = RowOf("BF102", "Z");
    TypeInto(6, bf102, QString());
    TypeInto(7, bf102, QString());
    // A row stored meanwhile for a machine of the workshop without a grid row goes too.
    Store("2026-05-04", "BF104", "L9", "S", "φ30", "红色", "30", "31");

    // The save replaces what is stored for this workshop and day, so BF102 and BF104 must be gone
    // although neither was deleted by hand.
    QTest::mouseClick(Child<QToolButton>("sbtSave"), Qt::LeftButton);
    EXPECT_TRUE(responder.Boxes.empty());
    EXPECT_FALSE(frame->DataChanged);
    EXPECT_FALSE(Child<QToolButton>("sbtSave")->isEnabled());
    EXPECT_EQ(Stored(), (QStringList{
                            QStringLiteral("2026-05-03|BF101|L3|S|φ40|粉色|46.0000|47.0000"),
                            QStringLiteral("2026-05-04|BF101|L1|S|φ38|白色|3.0000|3.2000"),
                            QStringLiteral("2026-05-04|BF101|L0|无|φ36|灰色|40.0000|41.0000"),
                            QStringLiteral("2026-05-04|BF201|L1|S|φ38|白色|44.0000|45.0000"),
                        }));
    // The grid keeps the order entered until the next reload.
    EXPECT_EQ(grid->Cells(6, s), QStringLiteral("3.2"));
    // Reading again takes the weights from the table, so they now appear in ascending order.
    Child<QToolButton>("sbtReadErp")->click();
    EXPECT_EQ(grid->Cells(6, RowOf("BF101", "S")), QStringLiteral("3.0"));
    EXPECT_EQ(grid->Cells(7, RowOf("BF101", "S")), QStringLiteral("3.2"));
}

TEST_F(TubeRegister, RowWithOneWeightBlocksTheSaveAndBecomesCurrent) {
    Store("2026-05-04", "BF102", "L2", "Z", "φ42", "黄色", "50", "51");
    Open();
    const QStringList before = Stored();
    // Two faulty rows: BF101 lacks its maximum, and the maximum of BF103 ends in the letter l
    // instead of a digit.
    TypeInto(6, RowOf("BF101", "S"), QStringLiteral("40"));
    TypeInto(6, RowOf("BF103", "S"), QStringLiteral("41"));
    TypeInto(7, RowOf("BF103", "S"), QStringLiteral("4l"));
    // Leaves the current cell on a valid row, so that finding it on BF101 afterwards shows the
    // refused save moved it.
    grid->SetCurrent(6, RowOf("BF102", "Z"));
    EXPECT_FALSE(frame->SaveWeights());
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, kInvalidTubeWeightText);
    EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error);
    // The first faulty row from the top becomes current, in column 7, where the weight is missing.
    EXPECT_EQ(grid->Row(), RowOf("BF101", "S"));
    EXPECT_EQ(grid->Col(), 7);
    EXPECT_EQ(Stored(), before);
    EXPECT_TRUE(frame->DataChanged);

    // With BF101 complete the check gets as far as BF103. Nothing may be stored yet, not even the
    // rows that are already right.
    TypeInto(7, RowOf("BF101", "S"), QStringLiteral("41"));
    EXPECT_FALSE(frame->SaveWeights()); // the non-number is next
    EXPECT_EQ(grid->Row(), RowOf("BF103", "S"));
    EXPECT_EQ(Stored(), before);
}

TEST_F(TubeRegister, UnsavedEditsAskBeforeTheDateOrWorkshopChanges) {
    Open();
    auto* picker = Child<QDateEdit>("DateTimePicker1");
    const int s = RowOf("BF101", "S");
    TypeInto(6, s, QStringLiteral("40"));
    TypeInto(7, s, QStringLiteral("41"));

    // The same edit meets three ways of leaving it, by date, by reading again and by workshop.
    // Cancel must each time keep the edit and put the control back to where it was.
    responder.Answers = {TMsgResult::Cancel};
    picker->setDate(QDate(2026, 5, 3));
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, kSaveChangesText);
    EXPECT_EQ(responder.Boxes[0].Buttons, TMsgButtons::YesNoCancel);
    // The picker had already moved to the new day, so the frame has to set it back.
    EXPECT_EQ(picker->date(), QDate(2026, 5, 4));
    EXPECT_EQ(grid->Cells(6, s), QStringLiteral("40.0"));
    EXPECT_TRUE(frame->DataChanged);

    responder.Answers = {TMsgResult::Cancel};
    Child<QToolButton>("sbtReadErp")->click();
    EXPECT_EQ(grid->Cells(6, s), QStringLiteral("40.0"));

    responder.Answers = {TMsgResult::Cancel};
    // Remembered because the tree changes its current item before the question is answered, and
    // Cancel has to restore it.
    QTreeWidgetItem* first = frame->CurNode;
    SelectWorkshop(QStringLiteral("二车间"));
    EXPECT_EQ(Child<QTreeWidget>("tvDepts")->currentItem(), first);
    EXPECT_EQ(frame->CurNode, first);
    EXPECT_EQ(grid->Cells(6, s), QStringLiteral("40.0"));

    // No: the edits are dropped and the other day shows.
    responder.Answers = {TMsgResult::No};
    picker->setDate(QDate(2026, 5, 3));
    EXPECT_EQ(frame->ProductDate, QDate(2026, 5, 3));
    // The plan of the day before holds a single entry, L3 on BF101 with twist S.
    EXPECT_EQ(Rows(), QStringList{QStringLiteral("BF101|L3|S|φ40|粉色||")});
    EXPECT_TRUE(Stored().isEmpty());

    // Yes: saved, then the workshop changes.
    TypeInto(6, 1, QStringLiteral("38"));
    TypeInto(7, 1, QStringLiteral("39"));
    responder.Answers = {TMsgResult::Yes};
    SelectWorkshop(QStringLiteral("二车间"));
    EXPECT_EQ(Stored(),
              QStringList{QStringLiteral("2026-05-03|BF101|L3|S|φ40|粉色|38.0000|39.0000")});
    EXPECT_EQ(frame->CurNode->text(0), QStringLiteral("二车间"));
    // Three times Cancel, one No and one Yes. A sixth box would mean that setting a control back
    // asked again.
    EXPECT_EQ(responder.Boxes.size(), 5u);
}

TEST_F(TubeRegister, QuickEntryFindsTheMachinesWorkshopAndSaves) {
    Open();
    // A machine the registry does not know: marked, nothing saved.
    PressEnter("leMachineNum", QStringLiteral("999"));
    // The rejected number stays selected, so the next digits typed replace it.
    EXPECT_EQ(Child<QLineEdit>("leMachineNum")->selectedText(), QStringLiteral("999"));
    EXPECT_TRUE(IsRed(Child<QLineEdit>("leMachineNum"))); // at once, on Enter
    Child<QLineEdit>("leMinW")->setText(QStringLiteral("40"));
    // Enter in the last field is what saves. Both weights are right here, so the unknown machine
    // alone must hold the save back.
    PressEnter("leMaxW", QStringLiteral("41"));
    EXPECT_TRUE(IsRed(Child<QLineEdit>("leMachineNum")));
    EXPECT_FALSE(IsRed(Child<QLineEdit>("leMinW")));
    EXPECT_TRUE(Stored().isEmpty());
    EXPECT_FALSE(frame->DataChanged);

    // A machine of another workshop: its workshop opens, the weights go to its first row.
    PressEnter("leMachineNum", QStringLiteral(" 701 "));
    // The spaces are dropped and 701 finds BF701, whose workshop lies under another site than the
    // open one.
    EXPECT_EQ(NodePathOfCur(), QStringLiteral("岚峪.七车间"));
    EXPECT_EQ(container->focusWidget(), Child<QLineEdit>("leMinW")) << "the next keys go there";
    PressEnter("leMinW", QStringLiteral("x"));
    EXPECT_EQ(Child<QLineEdit>("leMinW")->selectedText(), QStringLiteral("x"));
    PressEnter("leMinW", QStringLiteral("45.5"));
    // The maximum is below the minimum: the table gets 44.5 and 45.5 in order, while the grid
    // keeps 45.5 in the minimum column as entered.
    PressEnter("leMaxW", QStringLiteral("44.5"));
    EXPECT_EQ(Stored(),
              QStringList{QStringLiteral("2026-05-04|BF701|L3|Z|φ40|绿色|44.5000|45.5000")});
    EXPECT_EQ(grid->Cells(6, 1), QStringLiteral("45.5"));
    // After a successful save the three fields are empty and unmarked, ready for the next machine.
    for (const char* e : {"leMachineNum", "leMinW", "leMaxW"}) {
        EXPECT_TRUE(Child<QLineEdit>(e)->text().isEmpty()) << e;
        EXPECT_FALSE(IsRed(Child<QLineEdit>(e))) << e;
    }
    EXPECT_FALSE(frame->DataChanged);
}

// A workshop of many machines is saved completely, every row with its own weights.
TEST_F(TubeRegister, LargeWorkshopIsSavedRowForRow) {
    QString machines, erp, plan;
    // Machines BF500 to BF619 with production ids 100 to 219. Equal twist values give one row
    // each, so the grid must have exactly 120 rows.
    for (int i = 0; i < 120; ++i) {
        const QString sep = i ? QStringLiteral(", ") : QString();
        machines +=
            sep + QStringLiteral("('BF%1', '包覆机', '五车间', %2)").arg(500 + i).arg(10 + i);
        erp += sep + QStringLiteral("(%1, %2, 'WF120')").arg(100 + i).arg(500 + i);
        plan += sep + QStringLiteral("(1, %1, 1, 1, 1)").arg(100 + i);
    }
    Exec(Db, QStringLiteral("insert into machines(machine_num, machine_class, machine_position, "
                            "disp_ord) values ") +
                 machines);
    Exec(Erp, QStringLiteral("insert into ct_machine(id, number, type) values ") + erp);
    Exec(Erp, QStringLiteral("insert into ct_plan_detail(plan_id, machine_id, "
                             "plan_action_technology_id, up_nian, down_nian) values ") +
                  plan);
    Open();
    SelectWorkshop(QStringLiteral("五车间"));
    ASSERT_EQ(grid->RowCount() - 1, 120);
    for (int r = 1; r < grid->RowCount(); ++r) {
        // Row 1 gets 101.5 and 101, row 2 gets 102.5 and 102, and so on; no two rows share a
        // weight, so a mix-up between rows would show.
        grid->SetCells(6, r, QStringLiteral("%1.5").arg(100 + r));
        grid->SetCells(7, r, QStringLiteral("%1").arg(100 + r));
    }
    EXPECT_TRUE(frame->SaveWeights());
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from cy_tube_weights")).toInt(), 120);
    // Ties each weight to its machine: BF500 stands in row 1, and 500 - 399 = 101 is the lower
    // weight entered there. The difference of 0.5 shows that the pair was stored in ascending
    // order.
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from cy_tube_weights where "
                                             "tube_weight_max - tube_weight_min = 0.5 and "
                                             "tube_weight_min = substr(machine_num, 3) - 399"))
                  .toInt(),
              120);
}

// A save that fails in the middle, by a failing statement or by the connection being killed
// while a row is inserted, leaves the stored rows as they were.
TEST_F(TubeRegister, SaveFailingInTheMiddleLeavesTheStoredRows) {
    Store("2026-05-04", "BF101", "L1", "S", "φ38", "白色", "42", "43");
    Store("2026-05-04", "BF102", "L2", "Z", "φ42", "黄色", "50", "51");
    Open();
    for (int r = 1; r < grid->RowCount(); ++r) {
        // Row 1 gets 31 and 41, row 2 gets 32 and 42. These differ from the stored weights, so a
        // partly written save could not look like the old state.
        TypeInto(6, r, QStringLiteral("3%1").arg(r));
        TypeInto(7, r, QStringLiteral("4%1").arg(r));
    }
    const QStringList before = Stored();
    ASSERT_EQ(before.size(), 2);
    // `action` is the statement the trigger runs in the middle of the save; `kill` asks for a
    // second session that cuts the program's connection meanwhile.
    struct {
        const char* name;
        const char* action;
        bool kill;
    } cases[] = {
        {"failing statement", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'", false},
        {"killed connection", "DO SLEEP(30)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exec(Db, QStringLiteral("drop trigger if exists trg_fault"));
        // The trigger acts on BF103, whose rows follow those of BF101 and BF102 in the grid, so
        // the save has work behind it when the fault comes.
        Exec(Db, QStringLiteral("create trigger trg_fault before insert on cy_tube_weights for "
                                "each row begin if new.machine_num = 'BF103' then %1; end if; "
                                "end")
                     .arg(QString::fromUtf8(c.action)));
        QSqlDatabase app = fmDM().AppDB();
        // Read before the save starts, since the save then occupies this connection and the killer
        // thread needs the id to watch it.
        const qint64 id = ConnectionId(app);
        std::atomic<bool> killed{false};
        std::thread killer;
        if (c.kill)
            killer = std::thread([&, id] {
                // A Qt database connection may be used only in the thread that created it, so the
                // killer opens one of its own under a separate name.
                const QString name = ConnectionName + QStringLiteral("_killer");
                {
                    QSqlDatabase admin = MakeConnection(name, Server, DatabaseName);
                    if (admin.open() &&
                        WaitFor(
                            [&] {
                                // The server reports "User sleep" while the trigger's SLEEP runs,
                                // which places the kill inside the insert. The wait ends after 20
                                // seconds, before the 30 second sleep is over.
                                return ScalarQuery(admin,
                                                   QStringLiteral("select count(*) from "
                                                                  "information_schema.processlist "
                                                                  "where id=%1 and state='User "
                                                                  "sleep'")
                                                       .arg(id))
                                           .toInt() == 1;
                            },
                            20000)) {
                        KillConnection(admin, id);
                        killed = true;
                    }
                    // The enclosing block ends the handle before removeDatabase(), which wants
                    // none left.
                    admin.close();
                }
                QSqlDatabase::removeDatabase(name);
            });
        EXPECT_THROW(frame->SaveWeights(), EDatabaseError);
        // A thread that is still joinable when destroyed ends the whole program. The join also
        // makes `killed` final before it is read.
        if (killer.joinable())
            killer.join();
        // Shows that the error came from the intended cause: a kill took place in the second case
        // and in no other.
        EXPECT_EQ(killed.load(), c.kill);
        EXPECT_EQ(Stored(), before);
        // The edits must still count as unsaved, so that the operator can try again.
        EXPECT_TRUE(frame->DataChanged);
    }
    // Once the fault is gone the same save goes through on the reopened connection.
    Exec(Db, QStringLiteral("drop trigger trg_fault"));
    EXPECT_TRUE(frame->SaveWeights());
    // Each grid row has both weights by now, so the table must hold one record per row.
    EXPECT_EQ(Stored().size(), grid->RowCount() - 1);
}

// The operator clicks the weight cell that is already selected and types at once.
TEST_F(TubeRegister, DigitsTypedRightAfterAClickOnTheSelectedCellAreSaved) {
    Store("2026-05-04", "BF101", "L1", "Z", "φ38", "蓝色", "42.5", "43.2");
    Open();
    Activate();
    const int z = RowOf("BF101", "Z");
    // The cell is made current beforehand, so the click below lands on a selected cell and not on
    // a new one.
    grid->SetCurrent(6, z);
    grid->setFocus();
    ClickCell(6, z);
    TypeKeys(QStringLiteral("43.1")); // 160 ms: inside the double-click interval
    PressKey(Qt::Key_Return);
    EXPECT_EQ(grid->Cells(6, z), QStringLiteral("43.1"));
    QTest::mouseClick(Child<QToolButton>("sbtSave"), Qt::LeftButton);
    EXPECT_TRUE(responder.Boxes.empty());
    // Only the minimum changed, from 42.5 to 43.1. It stays below the maximum of 43.2, so the
    // order of the pair is unchanged.
    EXPECT_EQ(Stored(),
              QStringList{QStringLiteral("2026-05-04|BF101|L1|Z|φ38|蓝色|43.1000|43.2000")});
}

// An edit counts however it ends: by Tab, Shift+Tab, Enter, a click on another cell, or a
// change of the date while the cell is still open.
TEST_F(TubeRegister, AnEditEndedAnyWayIsSavedOrAskedAbout) {
    Open();
    Activate();
    auto* picker = Child<QDateEdit>("DateTimePicker1");
    auto* save = Child<QToolButton>("sbtSave");
    const int s = RowOf("BF101", "S"), z = RowOf("BF101", "Z");
    // `End` is the step that closes the open cell. It is empty for the date change, because the
    // setDate() in the loop is itself the way the edit ends.
    struct TCase {
        const char* Name;
        std::function<void()> End;
    } cases[] = {
        {"Tab",
         [&] {
             PressKey(Qt::Key_Tab);
         }},
        {"Shift+Tab",
         [&] {
             PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
         }},
        {"Enter",
         [&] {
             PressKey(Qt::Key_Return);
         }},
        {"a click on another cell",
         [&] {
             ClickCell(6, z);
         }},
        {"a date change",
         [&] {
         }},
    };
    // Each way types another number, 41 to 45, so a value left over from the round before could
    // not pass for the new one.
    int n = 40;
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        grid->SetCurrent(7, s);
        grid->setFocus();
        const QString typed = QString::number(++n);
        TypeKeys(typed);
        k.End();
        // Leaving the day now asks first; Cancel keeps the edit and the day.
        responder.Boxes.clear();
        responder.Answers = {TMsgResult::Cancel};
        // In the last case the editor is still open at this point, so the frame has to take over
        // its text before it decides whether to ask.
        picker->setDate(QDate(2026, 5, 3));
        ASSERT_EQ(responder.Boxes.size(), 1u);
        EXPECT_EQ(responder.Boxes[0].Text, kSaveChangesText);
        EXPECT_EQ(picker->date(), QDate(2026, 5, 4));
        EXPECT_TRUE(save->isEnabled());
        // The number typed must be in the grid in its formatted form, "41" as "41.0", whichever
        // way the editor closed.
        EXPECT_EQ(grid->Cells(7, s), typed + QStringLiteral(".0"));
        // No: back to the stored day for the next way.
        responder.Answers = {TMsgResult::No};
        Child<QToolButton>("sbtReadErp")->click();
        EXPECT_FALSE(save->isEnabled());
        // No weights are stored for this row, so dropping the edit leaves the cell empty.
        EXPECT_EQ(grid->Cells(7, s), QString());
    }
}

// A weight of zero or less is refused like any text that is not a weight.
TEST_F(TubeRegister, WeightsOfZeroOrLessAreRefused) {
    Open();
    const int s = RowOf("BF101", "S");
    for (const char* text : {"-5", "0", "-0.1", "abc"}) {
        SCOPED_TRACE(text);
        responder.Boxes.clear();
        // The minimum is valid in each round, so a refusal can only come from the maximum.
        TypeInto(6, s, QStringLiteral("40"));
        TypeInto(7, s, QString::fromUtf8(text));
        // Makes the neighbouring cell current, because the current cell is painted differently
        // from the rest of its row.
        grid->SetCurrent(6, s);
        QImage image(grid->size(), QImage::Format_RGB32);
        grid->render(&image);
        // Viewport coordinates shifted into the picture of the whole grid, then read one pixel
        // inside the corner.
        const QRect cell = grid->CellRect(7, s).translated(grid->viewport()->pos());
        EXPECT_EQ(QColor(image.pixel(cell.left() + 1, cell.top() + 1)), QColor(Qt::red));
        EXPECT_FALSE(frame->SaveWeights());
        ASSERT_EQ(responder.Boxes.size(), 1u);
        EXPECT_EQ(responder.Boxes[0].Text, kInvalidTubeWeightText);
        EXPECT_TRUE(Stored().isEmpty());
    }
    // The quick entry refuses it the same way, on Enter.
    PressEnter("leMachineNum", QStringLiteral("101"));
    PressEnter("leMinW", QStringLiteral("-5"));
    // Machine 101 is known and the maximum is still empty, so the mark must come from checking the
    // minimum on its own Enter, before any save.
    EXPECT_TRUE(IsRed(Child<QLineEdit>("leMinW")));
    EXPECT_EQ(Child<QLineEdit>("leMinW")->selectedText(), QStringLiteral("-5"));
    EXPECT_TRUE(Stored().isEmpty());
}

} // namespace
