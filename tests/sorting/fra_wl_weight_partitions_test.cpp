// The partition rule editor as an operator uses it: names, bands typed into the grid, the
// ratio, saving, discarding, leaving, and the entry conditions.
#include "sorting/fra_wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "data/dm.h"
#include "platform/write_faults.h"
#include "users/org_employees.h"
#include "users/user_session.h"

#include "db_test_support.h"
#include "sorting_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

namespace {

// Real keys, 40 ms apart, to whatever has the focus when each is pressed.
void Keys(const QString& text) {
    for (QChar c : text) {
        QTest::qWait(40);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, c.toLatin1());
    }
}
void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::qWait(40);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
    QCoreApplication::processEvents(); // Enter commits on the next turn of the loop
}

class RuleEditor : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(TAppConfig::ProgramConfigDir());
        container = std::make_unique<QWidget>();
        container->resize(1000, 640);
    }
    void TearDown() override { container.reset(); }

    void Open() {
        frame = new TfraWLWeightPartitions(container.get(), nullptr);
        env.Responder.Boxes.clear();
    }
    template <class T> T* W(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTableWidget* Grid() { return W<QTableWidget>("sgRanges"); }
    QListWidget* List() { return W<QListWidget>("lbxRules"); }
    QString Cell(int row, int column) {
        QTableWidgetItem* item = Grid()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    // The operator moves to the cell and types.
    void Type(int row, int column, const char* text) {
        Grid()->setCurrentCell(row, column);
        ASSERT_NE(Grid()->item(row, column), nullptr);
        Grid()->item(row, column)->setText(QString::fromUtf8(text));
    }
    void TypeLine(int row, const char* aMin, const char* aMax, const char* bMin, const char* bMax) {
        Type(row, 1, aMin);
        Type(row, 2, aMax);
        Type(row, 3, bMin);
        Type(row, 4, bMax);
    }
    void AddRule(const char* name) {
        env.Responder.InputAnswers.push_back(QString::fromUtf8(name));
        W<QToolButton>("sbtAddRule")->click();
    }
    void FillLots() {
        W<QLineEdit>("leCyNoA")->setText(QStringLiteral("L1"));
        W<QRadioButton>("rbADirS")->click();
        W<QLineEdit>("leCyNoB")->setText(QStringLiteral("L2"));
        W<QRadioButton>("rbBDirZ")->click();
    }
    void Untick() { W<QCheckBox>("chbUseRatio")->setCheckState(Qt::Unchecked); }
    QString LastBox() {
        return env.Responder.Boxes.empty() ? QString() : env.Responder.Boxes.back().Text;
    }
    // A saved rule with the given lines, shown in the editor.
    TWLWeightPartitionRule* SavedRule(const char* name) {
        AddRule(name);
        FillLots();
        Untick();
        TypeLine(0, "100", "110", "109", "120");
        EXPECT_TRUE(frame->SaveRule()) << LastBox().toStdString();
        return frame->SelectedRule();
    }

    TSortingEnv env;
    std::unique_ptr<QWidget> container;
    TfraWLWeightPartitions* frame = nullptr; // owned by the container
};

TEST_F(RuleEditor, StartsEmptyWithTheDetailsGreyed) {
    Open();
    EXPECT_EQ(frame->objectName(), QStringLiteral("fraWLWeightPartitions"));
    EXPECT_EQ(List()->count(), 0);
    EXPECT_FALSE(W<QGroupBox>("gbxRuleDetail")->isEnabled());
    EXPECT_EQ(W<QGroupBox>("gbxRuleDetail")->title(), QStringLiteral("分拣规则详情"));
    EXPECT_EQ(W<QCheckBox>("chbUseRatio")->checkState(), Qt::PartiallyChecked);
    EXPECT_FALSE(W<QToolButton>("sbtDelSelectedRule")->isEnabled());
    EXPECT_EQ(Grid()->rowCount(), 1);
    EXPECT_EQ(Grid()->horizontalHeaderItem(1)->text(), QStringLiteral("A类最小克重(含)"));
}

TEST_F(RuleEditor, TypedClassABoundsDeriveClassBWhileTheRatioIsUsed) {
    Open();
    AddRule("R1");
    EXPECT_TRUE(frame->Modified());
    EXPECT_TRUE(frame->IsNewRule());
    EXPECT_EQ(env.Responder.Inputs.back().Caption, QStringLiteral("输入"));
    EXPECT_EQ(env.Responder.Inputs.back().Prompt, QStringLiteral("请输入规则名称"));
    EXPECT_EQ(W<QDoubleSpinBox>("feWRatio")->value(), 1.09);

    Type(0, 1, "100");
    EXPECT_EQ(Cell(0, 3), QStringLiteral("109"));
    EXPECT_EQ(Grid()->rowCount(), 2); // a new line below the one being filled
    Type(0, 2, "007");
    EXPECT_EQ(Cell(0, 2), QStringLiteral("7"));
    Type(0, 2, "101");
    EXPECT_EQ(Cell(0, 4), QStringLiteral("111"));
    // Class B cells are derived, not typed.
    Grid()->setCurrentCell(0, 3);
    EXPECT_EQ(Grid()->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(frame->CellMark(0, 3), TRangeCellMark::Derived);

    // A new ratio keeps its tenth of a gram: not rounded up as a typed bound is.
    W<QDoubleSpinBox>("feWRatio")->setValue(1.1);
    EXPECT_EQ(Cell(0, 3), QStringLiteral("110.0"));
    EXPECT_EQ(Cell(0, 4), QStringLiteral("111.1"));

    Type(1, 1, "12.5");
    EXPECT_EQ(Cell(1, 1), QStringLiteral("12.5"));
    EXPECT_TRUE(Cell(1, 3).isEmpty());

    Grid()->setCurrentCell(1, 1);
    EXPECT_NE(Grid()->editTriggers(), QAbstractItemView::NoEditTriggers);
    Untick();
    EXPECT_EQ(W<QDoubleSpinBox>("feWRatio")->text(), QStringLiteral(" "));
    Grid()->setCurrentCell(0, 3);
    EXPECT_NE(Grid()->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(frame->CellMark(0, 3), TRangeCellMark::Normal);
    // Changing the ratio ticks the box again.
    W<QDoubleSpinBox>("feWRatio")->setValue(1.2);
    EXPECT_EQ(W<QCheckBox>("chbUseRatio")->checkState(), Qt::Checked);
    EXPECT_EQ(Cell(0, 3), QStringLiteral("120.0"));
}

// While the ratio is used, no key reaches a class B cell (Tab included) and every class A
// edit derives class B, the same value typed again too.
TEST_F(RuleEditor, ClassBCellsTakeNoKeysWhileTheRatioDerivesThem) {
    Open();
    container->show();
    container->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(container.get()));
    AddRule("R1");
    QTableWidget* g = Grid();
    g->setCurrentCell(0, 1);
    g->setFocus();
    Keys(QStringLiteral("1800"));
    Key(Qt::Key_Tab);
    Keys(QStringLiteral("1850"));
    Key(Qt::Key_Tab);
    EXPECT_EQ(g->currentColumn(), 3);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_FALSE(qobject_cast<QLineEdit*>(focus) && g->isAncestorOf(focus)); // no editor
    Keys(QStringLiteral("5"));
    Key(Qt::Key_F2);
    Keys(QStringLiteral("5"));
    Key(Qt::Key_Return);
    QTest::mouseDClick(g->viewport(), Qt::LeftButton, {},
                       g->visualRect(g->model()->index(0, 4)).center());
    Keys(QStringLiteral("5"));
    Key(Qt::Key_Return);
    EXPECT_EQ(Cell(0, 1), QStringLiteral("1800"));
    EXPECT_EQ(Cell(0, 2), QStringLiteral("1850"));
    EXPECT_EQ(Cell(0, 3), QStringLiteral("1962"));
    EXPECT_EQ(Cell(0, 4), QStringLiteral("2017")); // 2016.5 up

    // Untick, type class B by hand, tick again: class B from the ratio, to a tenth of a gram.
    Untick();
    g->setCurrentCell(0, 4);
    g->setFocus();
    Keys(QStringLiteral("2000"));
    Key(Qt::Key_Return);
    EXPECT_EQ(Cell(0, 4), QStringLiteral("2000"));
    W<QCheckBox>("chbUseRatio")->setCheckState(Qt::Checked);
    EXPECT_EQ(Cell(0, 3), QStringLiteral("1962.0"));
    EXPECT_EQ(Cell(0, 4), QStringLiteral("2016.5"));

    // A stored class B that disagrees with class A: typing the same class A again derives it.
    // (The lot numbers go in upper case, as the weight groups' do.)
    FillLots();
    W<QLineEdit>("leCyNoB")->clear();
    W<QLineEdit>("leCyNoB")->setFocus();
    Keys(QStringLiteral("wl80a"));
    EXPECT_EQ(W<QLineEdit>("leCyNoB")->text(), QStringLiteral("WL80A"));
    ASSERT_TRUE(frame->SaveRule()) << LastBox().toStdString();
    EXPECT_EQ(frame->SelectedRule()->CyNoB, QStringLiteral("WL80A"));
    frame->SelectedRule()->RangePairs[0].RangeB.MaxW = Currency::FromGrams(2000);
    frame->DiscardChanges();
    ASSERT_EQ(Cell(0, 4), QStringLiteral("2000"));
    g->setCurrentCell(0, 2);
    g->setFocus();
    Keys(QStringLiteral("1850"));
    Key(Qt::Key_Return);
    EXPECT_EQ(Cell(0, 4), QStringLiteral("2017"));
    EXPECT_TRUE(frame->Modified());
}

TEST_F(RuleEditor, SavingEndsTheEditingOfTheCurrentCellFirst) {
    Open();
    AddRule("R1");
    FillLots();
    Type(0, 1, "100");
    Type(0, 2, "110");
    Grid()->editItem(Grid()->item(0, 2));
    QLineEdit* editor = nullptr;
    for (QLineEdit* e : Grid()->viewport()->findChildren<QLineEdit*>())
        editor = e;
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("112"));
    ASSERT_TRUE(frame->SaveRule()) << LastBox().toStdString();
    EXPECT_EQ(frame->SelectedRule()->GetRange(0, true).MaxW, G("112"));
    EXPECT_EQ(frame->SelectedRule()->GetRange(0, false).MaxW, G("123"));
}

TEST_F(RuleEditor, AFractionIsKeptAsTypedAndShownRoundedUpAfterTheSave) {
    Open();
    TWLWeightPartitionRule* rule = SavedRule("R1");
    ASSERT_FALSE(frame->Modified());
    Type(0, 1, "100.5"); // a change that is not a whole number still counts
    EXPECT_TRUE(frame->Modified());
    Type(0, 1, "12.5");
    ASSERT_TRUE(frame->SaveRule()) << LastBox().toStdString();
    EXPECT_EQ(rule->GetRange(0, true).MinW, G("12.5"));
    EXPECT_EQ(Cell(0, 1), QStringLiteral("13"));
    EXPECT_FALSE(frame->Modified());
}

TEST_F(RuleEditor, RefusedSavesKeepTheRuleModified) {
    Open();
    AddRule("R1");
    const struct {
        const char* what;
        std::function<void()> input;
        QString message;
    } cases[] = {
        {"no class A lot", [] {}, QStringLiteral("A类包纱批号没有填写")},
        {"no class A direction", [&] { W<QLineEdit>("leCyNoA")->setText(QStringLiteral("L1")); },
         QStringLiteral("A类包纱捻向没有选择")},
        {"no class B lot", [&] { W<QRadioButton>("rbADirN")->click(); },
         QStringLiteral("B类包纱批号没有填写")},
        {"no class B direction", [&] { W<QLineEdit>("leCyNoB")->setText(QStringLiteral("L2")); },
         QStringLiteral("B类包纱捻向没有选择")},
        {"only the A cells",
         [&] {
             W<QRadioButton>("rbBDirS")->click();
             Untick();
             Type(0, 1, "100");
             Type(0, 2, "110");
         },
         QStringLiteral("克重填写错误")},
        {"overlapping class A bands",
         [&] {
             TypeLine(0, "100", "110", "109", "120");
             TypeLine(1, "105", "115", "120", "130");
         },
         QStringLiteral("第1组和第2组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。")},
        {"a band typed the wrong way round over the one before",
         [&] {
             TypeLine(0, "1000", "1050", "1090", "1145");
             TypeLine(1, "1100", "1040", "1200", "1250");
         },
         QStringLiteral("第1组和第2组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。")},
        {"a negative bound", [&] { TypeLine(1, "110", "120", "-120", "130"); },
         QStringLiteral("第2组克重范围小于0。\r\n这样是不允许的，请改正后再保存。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.input();
        EXPECT_FALSE(frame->SaveRule());
        EXPECT_EQ(LastBox(), c.message);
        EXPECT_EQ(env.Responder.Boxes.back().Kind, TMsgKind::Error);
        EXPECT_TRUE(frame->Modified());
        EXPECT_EQ(frame->SelectedRule()->RangeCount, 0);
        EXPECT_FALSE(QFile::exists(WeightPartitionRules().FileName));
    }
    EXPECT_EQ(frame->CellMark(1, 3), TRangeCellMark::Invalid);
    EXPECT_EQ(frame->CellMark(1, 4), TRangeCellMark::Normal);

    // No bands at all: asked first; Cancel keeps it unsaved.
    Grid()->setRowCount(1);
    TypeLine(0, "", "", "", "");
    env.Responder.Answers.push_back(TMsgResult::Cancel);
    EXPECT_FALSE(frame->SaveRule());
    EXPECT_EQ(LastBox(), QStringLiteral("没有克重范围，确定要保存吗?"));
    EXPECT_TRUE(frame->Modified());
    env.Responder.Answers.push_back(TMsgResult::Ok);
    EXPECT_TRUE(frame->SaveRule());
    EXPECT_TRUE(QFile::exists(WeightPartitionRules().FileName));
}

TEST_F(RuleEditor, LinesAreSavedSortedAndTheCursorFollowsItsLine) {
    Open();
    AddRule("R1");
    FillLots();
    Untick();
    TypeLine(0, "120", "130", "131", "142");
    TypeLine(1, "100", "110", "109", "120");
    Grid()->setCurrentCell(0, 2);
    ASSERT_TRUE(frame->SaveRule()) << LastBox().toStdString();
    TWLWeightPartitionRule* rule = frame->SelectedRule();
    ASSERT_EQ(rule->RangeCount, 2);
    EXPECT_EQ(rule->GetRange(0, true).MinW, G("100"));
    EXPECT_EQ(rule->GetRange(1, false).MaxW, G("142"));
    EXPECT_EQ(rule->WeightRatio, Currency());
    EXPECT_EQ(Cell(0, 1), QStringLiteral("100"));
    EXPECT_EQ(Grid()->currentRow(), 1);
    EXPECT_EQ(Grid()->currentColumn(), 2);
    EXPECT_FALSE(frame->IsNewRule());

    // In the file and queued for the database; shown again with the box unticked.
    EXPECT_TRUE(ReadBytes(WeightPartitionRules().FileName).contains("WEIGHT_RATIO=\"0.0000\""));
    EXPECT_TRUE(QueuedStatements().join(u'\n').contains(QStringLiteral("'Z捻', 0.00)")));
    frame->RefreshData();
    EXPECT_EQ(W<QCheckBox>("chbUseRatio")->checkState(), Qt::Unchecked);
    EXPECT_EQ(W<QDoubleSpinBox>("feWRatio")->text(), QStringLiteral(" "));
    EXPECT_TRUE(W<QRadioButton>("rbBDirZ")->isChecked());
    EXPECT_FALSE(W<QRadioButton>("rbBDirS")->isChecked());
}

TEST_F(RuleEditor, AnEmptyLineGoesWhenTheCursorLeavesIt) {
    Open();
    AddRule("R1");
    Untick();
    TypeLine(0, "100", "110", "109", "120");
    TypeLine(1, "110", "120", "120", "131");
    ASSERT_EQ(Grid()->rowCount(), 3);
    TypeLine(0, "", "", "", "");
    Grid()->setCurrentCell(1, 2);
    ASSERT_EQ(Grid()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), QStringLiteral("110"));
    EXPECT_EQ(Cell(1, 0), QStringLiteral("2"));
    EXPECT_EQ(Grid()->currentRow(), 0);
    EXPECT_EQ(Grid()->currentColumn(), 2);
}

TEST_F(RuleEditor, NamesAreUniqueExactlyAndNeverBlank) {
    Open();
    AddRule("R1");
    FillLots();
    env.Responder.Answers.push_back(TMsgResult::Ok); // no bands: save anyway
    ASSERT_TRUE(frame->SaveRule()) << LastBox().toStdString();
    AddRule("R1");
    EXPECT_EQ(LastBox(), QStringLiteral("名称已经存在，不能重复"));
    EXPECT_EQ(List()->count(), 1);
    AddRule("  ");
    EXPECT_EQ(LastBox(), QStringLiteral("名称不能为空"));
    AddRule(" r1 ");
    ASSERT_EQ(List()->count(), 2);
    EXPECT_EQ(List()->item(1)->text(), QStringLiteral("r1"));
    EXPECT_EQ(WeightPartitionRules().Count(), 2);
    frame->DiscardChanges();
    EXPECT_EQ(List()->count(), 1);

    // Renaming: to itself nothing happens, blanks are refused.
    const QByteArray before = ReadBytes(WeightPartitionRules().FileName);
    const size_t boxes = env.Responder.Boxes.size();
    env.Responder.InputAnswers.push_back(QStringLiteral("R1 "));
    frame->RenameRule();
    EXPECT_EQ(env.Responder.Inputs.back().Caption, QStringLiteral("重命名分拣规则"));
    EXPECT_EQ(env.Responder.Inputs.back().Value, QStringLiteral("R1"));
    EXPECT_EQ(env.Responder.Boxes.size(), boxes);
    env.Responder.InputAnswers.push_back(QStringLiteral("   "));
    frame->RenameRule();
    EXPECT_EQ(LastBox(), QStringLiteral("名称不能为空"));
    EXPECT_EQ(ReadBytes(WeightPartitionRules().FileName), before);
    env.Responder.InputAnswers.push_back(QStringLiteral("R9"));
    frame->RenameRule();
    EXPECT_EQ(List()->item(0)->text(), QStringLiteral("R9"));
    EXPECT_TRUE(ReadBytes(WeightPartitionRules().FileName).contains("RULE_NAME=\"R9\""));
    EXPECT_EQ(W<QGroupBox>("gbxRuleDetail")->title(), QStringLiteral("分拣规则[R9]详情"));
}

TEST_F(RuleEditor, AddingThenDiscardingRemovesTheRule) {
    Open();
    AddRule("R1");
    Type(0, 1, "100");
    W<QToolButton>("sbtDiscardModification")->click();
    EXPECT_EQ(List()->count(), 0);
    EXPECT_EQ(WeightPartitionRules().Count(), 0);
    EXPECT_FALSE(frame->Modified());
    EXPECT_FALSE(frame->IsNewRule());
    EXPECT_EQ(W<QGroupBox>("gbxRuleDetail")->title(), QStringLiteral("分拣规则详情"));
}

TEST_F(RuleEditor, DiscardingShowsTheStoredRuleAgain) {
    Open();
    SavedRule("R1");
    Type(0, 2, "115");
    W<QLineEdit>("leCyNoA")->setText(QStringLiteral("X"));
    ASSERT_TRUE(frame->Modified());
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(W<QToolButton>("sbtAddRule")->isEnabled());
    frame->DiscardChanges();
    EXPECT_EQ(Cell(0, 2), QStringLiteral("110"));
    EXPECT_EQ(W<QLineEdit>("leCyNoA")->text(), QStringLiteral("L1"));
    EXPECT_EQ(Grid()->currentRow(), 0);
    EXPECT_FALSE(frame->Modified());
    EXPECT_TRUE(List()->isEnabled());
}

TEST_F(RuleEditor, DeletingTheLastOfThreeSelectsTheNewLast) {
    Open();
    for (const char* name : {"R1", "R2", "R3"})
        SavedRule(name);
    ASSERT_EQ(List()->currentRow(), 2);
    env.Responder.Answers.push_back(TMsgResult::Ok);
    W<QToolButton>("sbtDelSelectedRule")->click();
    EXPECT_EQ(LastBox(), QStringLiteral("确定要删除分拣规则[R3]吗？"));
    EXPECT_EQ(env.Responder.Boxes.back().Default, TMsgResult::Cancel);
    ASSERT_EQ(List()->count(), 2);
    EXPECT_EQ(List()->currentRow(), 1);
    EXPECT_EQ(frame->SelectedRule()->RuleName, QStringLiteral("R2"));
    EXPECT_FALSE(ReadBytes(WeightPartitionRules().FileName).contains("RULE_NAME=\"R3\""));
    EXPECT_EQ(QueuedStatements().back(),
              QStringLiteral("delete from wl_wp_rules where rule_name='R3'"));
    // Cancel keeps it.
    W<QToolButton>("sbtDelSelectedRule")->click();
    EXPECT_EQ(List()->count(), 2);
}

// The rules file cannot be written: a save, a rename or a delete changes nothing in memory
// (the workstation sorts by the list) and queues nothing for the database.
TEST_F(RuleEditor, AnEditWhoseFileCannotBeWrittenChangesNothing) {
    Open();
    TWLWeightPartitionRule* rule = SavedRule("R1");
    const qsizetype queued = QueuedStatements().size();
    const QByteArray file = ReadBytes(WeightPartitionRules().FileName);
    THookGuard fault(platform::SetWriteFaultHook([](const QString& p, platform::TWriteStep) {
                         return p.endsWith(QStringLiteral("WPRules.xml")) ? ENOSPC : 0;
                     }),
                     &platform::SetWriteFaultHook);
    TypeLine(0, "200", "210", "209", "220");
    W<QLineEdit>("leCyNoA")->setText(QStringLiteral("L9"));
    EXPECT_FALSE(frame->SaveRule());
    EXPECT_TRUE(LastBox().contains(WeightPartitionRules().FileName)) << LastBox().toStdString();
    EXPECT_EQ(rule->CyNoA, QStringLiteral("L1"));
    ASSERT_EQ(rule->RangeCount, 1);
    EXPECT_EQ(rule->GetRange(0, true).MinW, G("100"));

    env.Responder.InputAnswers.push_back(QStringLiteral("R9"));
    frame->RenameRule();
    EXPECT_EQ(rule->RuleName, QStringLiteral("R1"));
    EXPECT_EQ(List()->currentItem()->text(), QStringLiteral("R1"));

    env.Responder.Answers.push_back(TMsgResult::Ok);
    W<QToolButton>("sbtDelSelectedRule")->click();
    EXPECT_EQ(WeightPartitionRules().IndexOf(rule), 0);
    EXPECT_EQ(List()->count(), 1);
    EXPECT_EQ(QueuedStatements().size(), queued);
    EXPECT_EQ(ReadBytes(WeightPartitionRules().FileName), file);
}

TEST_F(RuleEditor, LeavingWithChangesAsksYesNoOrCancel) {
    Open();
    SavedRule("R1");
    const struct {
        TMsgResult answer;
        bool leaves;
        const char* aMax; // shown afterwards
    } cases[] = {
        {TMsgResult::Cancel, false, "115"},
        {TMsgResult::No, true, "110"},
        {TMsgResult::Yes, true, "115"},
    };
    for (const auto& c : cases) {
        Type(0, 2, "115");
        env.Responder.Answers.push_back(c.answer);
        EXPECT_EQ(frame->CanLeave(), c.leaves);
        EXPECT_EQ(LastBox(), QStringLiteral("规则有变动，需要保存吗？"));
        EXPECT_EQ(Cell(0, 2), QString::fromLatin1(c.aMax));
        if (!c.leaves)
            frame->DiscardChanges();
    }
    // A failed save keeps the operator in the editor.
    Type(0, 2, "abc");
    env.Responder.Answers.push_back(TMsgResult::Yes);
    EXPECT_FALSE(frame->CanLeave());
    EXPECT_EQ(LastBox(), QStringLiteral("克重填写错误"));
    const size_t boxes = env.Responder.Boxes.size();
    frame->DiscardChanges();
    EXPECT_TRUE(frame->CanLeave());
    EXPECT_EQ(env.Responder.Boxes.size(), boxes);
}

// The entry conditions, with both databases on the throwaway server.
class RuleEditorAccess : public TSortingDbTest {
protected:
    void SetUpDatabase() override {
        TSortingDbTest::SetUpDatabase();
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(QStringLiteral("insert into global_cfg(sKey, sVal) values "
                                          "('ERPDB.SERVER', '%1'), ('ERPDB.PORT', '%2'), "
                                          "('ERPDB.NAME', '%3'), ('ERPDB.USER', '%4'), "
                                          "('ERPDB.PASSWORD', '%5')")
                               .arg(Server.Host)
                               .arg(Server.Port)
                               .arg(DatabaseName, Server.User, Server.Password)));
        ASSERT_TRUE(q.exec(QStringLiteral(
            "insert into wl_wp_rules values ('DB1', 'N1', 'S捻', 'N2', 'Z捻', 1.09)")));
        ASSERT_TRUE(q.exec(QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, "
                                          "B_minW, B_maxW) values ('DB1', 100, 110, 109, 120)")));
        ASSERT_TRUE(fmDM().ConnectDatabases(true, true));
        AddTestEmployee(Db, QStringLiteral("op"), {mpModule});
        AddTestEmployee(Db, QStringLiteral("reg"), {mpModule, mpPaperTubeWeights});
    }
    void TearDown() override {
        TUserSession::stopSession(QString());
        container.reset();
        TSortingDbTest::TearDown();
    }

    std::unique_ptr<QWidget> container = std::make_unique<QWidget>();
};

TEST_F(RuleEditorAccess, OnlyHoldersOfThePrivilegeGetIn) {
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    auto* frame = static_cast<TfraWLWeightPartitions*>(
        TfraWLWeightPartitions::GetInstance(container.get(), nullptr));
    TUserSession::startSession(fmDM().AppDB(), QStringLiteral("op"));
    EXPECT_FALSE(frame->SetState(1));
    EXPECT_EQ(env->Responder.Boxes.back().Text, QStringLiteral("对不起，你没被授权使用此功能"));
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(frame->FrameState(), 0);

    TUserSession::startSession(fmDM().AppDB(), QStringLiteral("reg"));
    container->show();
    EXPECT_TRUE(frame->SetState(1));
    EXPECT_TRUE(frame->isVisible());
    auto* list = frame->findChild<QListWidget*>(QStringLiteral("lbxRules"));
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("DB1"));
    EXPECT_EQ(frame->findChild<QTableWidget*>(QStringLiteral("sgRanges"))->item(0, 3)->text(),
              QStringLiteral("109"));
    EXPECT_EQ(frame->SelectedRule()->RuleName, QStringLiteral("DB1"));
    EXPECT_TRUE(frame->SetState(0));
}

// The editor on the throwaway server, driven by keys and clicks: what a save puts into the
// rules file and into wl_wp_ranges, which the other workstations download.
class RuleEditorDb : public TSortingDbTest {
protected:
    void SetUpDatabase() override {
        TSortingDbTest::SetUpDatabase();
        QDir().mkpath(TAppConfig::ProgramConfigDir());
        container->resize(1000, 640);
        frame = new TfraWLWeightPartitions(container.get(), nullptr);
        container->show();
        container->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(container.get()));
    }
    void TearDown() override {
        container.reset();
        TSortingDbTest::TearDown();
    }
    template <class T> T* W(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString Cell(int row, int column) {
        return W<QTableWidget>("sgRanges")->item(row, column)->text();
    }
    // On the box or the round of a check or radio button: a stretched one takes no click
    // in its middle.
    void Click(QWidget* w) {
        const bool box = qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w);
        QTest::mouseClick(w, Qt::LeftButton, {},
                          box ? QPoint(6, w->height() / 2) : w->rect().center());
    }
    void TypeInto(QWidget* w, const QString& text) {
        w->setFocus();
        Key(Qt::Key_A, Qt::ControlModifier);
        Keys(text);
    }
    // A new rule with its lots and directions, and class A of its first line typed.
    void NewRule(const QString& name, const char* aMin, const char* aMax) {
        env->Responder.InputAnswers.push_back(name);
        Click(W<QToolButton>("sbtAddRule"));
        TypeInto(W<QLineEdit>("leCyNoA"), QStringLiteral("L1"));
        Click(W<QRadioButton>("rbADirS"));
        TypeInto(W<QLineEdit>("leCyNoB"), QStringLiteral("L2"));
        Click(W<QRadioButton>("rbBDirZ"));
        QTableWidget* g = W<QTableWidget>("sgRanges");
        g->setCurrentCell(0, 1);
        g->setFocus();
        Keys(QString::fromLatin1(aMin));
        Key(Qt::Key_Tab);
        Keys(QString::fromLatin1(aMax));
        Key(Qt::Key_Return);
    }
    QString Scalar(const QString& sql) { return ScalarQuery(Db, sql).toString(); }

    std::unique_ptr<QWidget> container = std::make_unique<QWidget>();
    TfraWLWeightPartitions* frame = nullptr; // owned by the container
};

// A typed class A bound gives class B rounded up to a whole gram; a new ratio, typed or
// restored by ticking the box, gives the product cut to a tenth of a gram. The grid, the
// file and the database all keep the same class B.
TEST_F(RuleEditorDb, ClassBIsSavedAsTheRuleOfWhatChangedGivesIt) {
    const struct {
        const char* rule;
        std::function<void()> change; // after 101 and 120 were typed at the ratio 1.09
        const char* bMin;
        const char* bMax;
    } cases[] = {
        {"typed", [] {}, "111", "131"}, // 110.09 and 130.8, up
        {"ratio typed", [&] { TypeInto(W<QDoubleSpinBox>("feWRatio"), QStringLiteral("1.1")); },
         "111.1", "132.0"},
        {"box ticked again",
         [&] {
             Click(W<QCheckBox>("chbUseRatio"));
             ASSERT_EQ(W<QCheckBox>("chbUseRatio")->checkState(), Qt::Unchecked);
             Click(W<QCheckBox>("chbUseRatio"));
             ASSERT_EQ(W<QCheckBox>("chbUseRatio")->checkState(), Qt::Checked);
         },
         "110.1", "130.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        NewRule(QString::fromLatin1(c.rule), "101", "120");
        c.change();
        EXPECT_EQ(Cell(0, 3), QString::fromLatin1(c.bMin));
        EXPECT_EQ(Cell(0, 4), QString::fromLatin1(c.bMax));
        Click(W<QToolButton>("sbtSaveRule"));
        ASSERT_FALSE(frame->Modified()) << env->Responder.Boxes.back().Text.toStdString();
    }

    TWLWeightPartitionRules file(WeightPartitionRules().FileName);
    file.LoadFromFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const TWLWeightPartitionRule* r = file.FindRule(QString::fromLatin1(c.rule), false);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->RangeCount, 1);
        EXPECT_EQ(r->GetRange(0, false).MinW, G(c.bMin));
        EXPECT_EQ(r->GetRange(0, false).MaxW, G(c.bMax));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar(QStringLiteral("select count(*) from wl_wp_ranges")) ==
                   QString::number(std::size(cases));
        },
        20000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(Scalar(QStringLiteral("select concat(B_minW, '/', B_maxW) from wl_wp_ranges "
                                        "where rule_name = '%1'")
                             .arg(QString::fromLatin1(c.rule))),
                  FormatCurrency(G(c.bMin), 1) + u'/' + FormatCurrency(G(c.bMax), 1));
    }
}

} // namespace
