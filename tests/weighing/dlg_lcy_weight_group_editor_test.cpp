// The dialog that creates weight groups, driven as an operator would.
#include "weighing/dlg_lcy_weight_group_editor.h"

#include "config/app_cfg.h"
#include "data/sql_queue.h"

#include "weighing/lcy_weight_groups.h"
#include "weighing_test_support.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <functional>

namespace {

class GroupEditor : public ::testing::Test {
protected:
    // Runs NewGroup; `act` gets the dialog once its modal loop runs.
    bool Run(const std::function<void(QDialog&)>& act, TLCYWeightGroup*& group) {
        bool acted = false;
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dlg) {
                ADD_FAILURE() << "no modal dialog";
                return;
            }
            acted = true;
            act(*dlg);
        });
        TdlgLCYWeightGroupEditor dialog;
        const bool ok = dialog.NewGroup(group);
        EXPECT_TRUE(acted);
        return ok;
    }
    static void Fill(QDialog& dlg, const char* cyNo, const char* dir, const char* minimum) {
        // Typed, so the upper-casing of the input is what the operator sees.
        auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("leCyNo"));
        edit->clear();
        QTest::keyClicks(edit, QString::fromUtf8(cyNo));
        if (*dir)
            dlg.findChild<QRadioButton*>(QString::fromLatin1(dir))->setChecked(true);
        dlg.findChild<QLineEdit*>(QStringLiteral("leNetWLowLimit"))
            ->setText(QString::fromUtf8(minimum));
    }
    static QString Label(QDialog& dlg, const char* name) {
        return dlg.findChild<QLabel*>(QString::fromLatin1(name))->text();
    }
    static void Click(QDialog& dlg, const char* name) {
        QTest::mouseClick(dlg.findChild<QPushButton*>(QString::fromLatin1(name)), Qt::LeftButton);
    }
    // The queue as stored (the file and its side log).
    QByteArray Pending() {
        return TSqlQueueFile::ReadQueue(TAppConfig::ProgramConfigDir() +
                                        QStringLiteral("pending.sql"))
            .join(QStringLiteral("\r\n"))
            .toUtf8();
    }

    TWeighingEnv env;
};

TEST_F(GroupEditor, TheNameFollowsTheTrimmedUpperCaseInputsAndTheGroupIsStored) {
    TLCYWeightGroup* group = nullptr;
    const bool ok = Run(
        [](QDialog& dlg) {
            EXPECT_EQ(dlg.windowTitle(), QStringLiteral("新建称重组"));
            EXPECT_EQ(dlg.objectName(), QStringLiteral("dlgLCYWeightGroupEditor"));
            EXPECT_EQ(Label(dlg, "lbCreateTime"), QStringLiteral("创建时间：2019-06-01 08:15:00"));
            for (const char* rb : {"rbDirN", "rbDirS", "rbDirZ"})
                EXPECT_FALSE(dlg.findChild<QRadioButton*>(QString::fromLatin1(rb))->isChecked());
            Fill(dlg, " ab12 ", "", "1500");
            EXPECT_EQ(dlg.findChild<QLineEdit*>(QStringLiteral("leCyNo"))->text(),
                      QStringLiteral(" AB12 "));
            EXPECT_EQ(Label(dlg, "lbGroupName"),
                      QStringLiteral("称重组名称：W20190601T081500_AB12_捻"));
            dlg.findChild<QRadioButton*>(QStringLiteral("rbDirZ"))->setChecked(true);
            EXPECT_EQ(Label(dlg, "lbGroupName"),
                      QStringLiteral("称重组名称：W20190601T081500_AB12_Z捻"));
            Click(dlg, "bbtOK");
        },
        group);
    ASSERT_TRUE(ok);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GroupName(), QStringLiteral("W20190601T081500_AB12_Z捻"));
    EXPECT_EQ(group->CyNo(), QStringLiteral("AB12"));
    EXPECT_EQ(group->NetWeightLowLimit(), G("1500"));
    EXPECT_EQ(group->Count(), 0);
    EXPECT_EQ(group->FilterMaxWeight(), Currency());
    EXPECT_EQ(WeightGroups().Find(group->GroupName()), group);
    EXPECT_TRUE(QFile::exists(WeightDataFolder() + group->FileName()));
    EXPECT_TRUE(Pending().contains("W20190601T081500_AB12_Z"));
    EXPECT_TRUE(env.Responder.Boxes.empty());
}

// Typing the lot number moves nothing: the dialog keeps its size and 确定 its place.
TEST_F(GroupEditor, TypingTheLotNumberMovesNothing) {
    TLCYWeightGroup* group = nullptr;
    Run(
        [](QDialog& dlg) {
            auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("bbtOK"));
            QCoreApplication::processEvents();
            const QSize size = dlg.size();
            const QPoint okAt = ok->mapToGlobal(QPoint(0, 0));
            auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("leCyNo"));
            QTest::keyClicks(edit, QStringLiteral("WL80A-2026-0012"), Qt::NoModifier, 20);
            dlg.findChild<QRadioButton*>(QStringLiteral("rbDirN"))->setChecked(true);
            QCoreApplication::processEvents();
            EXPECT_EQ(dlg.size(), size);
            EXPECT_EQ(ok->mapToGlobal(QPoint(0, 0)), okAt);
            EXPECT_EQ(Label(dlg, "lbGroupName"),
                      QStringLiteral("称重组名称：W20190601T081500_WL80A-2026-0012_无捻"));
            // The whole name is in sight.
            auto* name = dlg.findChild<QLabel*>(QStringLiteral("lbGroupName"));
            EXPECT_GE(name->width(), name->fontMetrics().horizontalAdvance(name->text()));
            Click(dlg, "bbtCancel");
        },
        group);
}

TEST_F(GroupEditor, ASecondGroupOfTheSameSecondGetsASuffixAndTheOperatorIsTold) {
    TLCYWeightGroup *first = nullptr, *second = nullptr;
    auto fill = [](QDialog& dlg) {
        Fill(dlg, "CY1", "rbDirS", "800");
        Click(dlg, "bbtOK");
    };
    ASSERT_TRUE(Run(fill, first));
    EXPECT_TRUE(env.Responder.Boxes.empty());
    ASSERT_TRUE(Run(fill, second));
    const QString x = QStringLiteral("W20190601T081500_CY1_S捻");
    EXPECT_EQ(first->GroupName(), x);
    EXPECT_EQ(second->GroupName(), x + QStringLiteral("_1"));
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_EQ(env.Responder.Boxes[0].Text,
              QStringLiteral("由于名称重复，新创建的称重组被自动命名为：%1_1").arg(x));
    EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Information);
    EXPECT_NE(first->FileName(), second->FileName());
    EXPECT_EQ(WeightGroups().IndexLines().size(), 2);
}

// A creation whose index write fails leaves nothing behind and touches no other group's
// file; what a creation cut short left (its file, no index line) is taken back by the next.
TEST_F(GroupEditor, AFailedOrCutShortCreationLeavesNoFileForTheNextToStepAround) {
    // A group of the same second whose file name the new one would share ("A:B" and "A_B").
    auto local = std::make_unique<TLCYWeightGroup>();
    local->SetCreateTime(env.Clock.Now());
    local->SetCyNo(QStringLiteral("A_B"));
    local->SetCyDir(QStringLiteral("S"));
    for (const char* net : {"800", "801", "802"})
        local->AddRecord(NetRec(G(net)));
    local->CloseFiles();
    const QString localFile = WeightDataFolder() + local->FileName();
    const QByteArray localBytes = ReadBytes(localFile);
    WeightGroups().Add(std::move(local));

    const QString name = QStringLiteral("W20190601T081500_A:B_S捻");
    auto fill = [](QDialog& dlg) {
        Fill(dlg, "A:B", "rbDirS", "800");
        Click(dlg, "bbtOK");
    };
    TLCYWeightGroup* group = nullptr;
    {
        TWriteFaultGuard fault(
            FailWrites(QStringLiteral("group_list.txt"), platform::TWriteStep::Rename, ENOSPC));
        EXPECT_FALSE(Run(fill, group));
    }
    ASSERT_EQ(env.Responder.Boxes.size(), 1u);
    EXPECT_TRUE(env.Responder.Boxes[0].Text.startsWith(QStringLiteral("称重组没有创建：")));
    EXPECT_FALSE(WeightGroups().Exists(name));
    EXPECT_EQ(ReadBytes(localFile), localBytes);
    EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml*")}),
              QStringList{QFileInfo(localFile).fileName()});

    // The program ended between the new group's file and its index line.
    {
        auto cut = std::make_unique<TLCYWeightGroup>();
        cut->SetCreateTime(env.Clock.Now());
        cut->SetCyNo(QStringLiteral("CY1"));
        cut->SetCyDir(QStringLiteral("S"));
        cut->SaveToFile();
        cut->DropFiles();
    }
    const QString cutFile = QStringLiteral("W20190601T081500_CY1_S捻.xml");
    ASSERT_TRUE(QFile::exists(WeightDataFolder() + cutFile));
    auto again = [](QDialog& dlg) {
        Fill(dlg, "CY1", "rbDirS", "800");
        Click(dlg, "bbtOK");
    };
    ASSERT_TRUE(Run(again, group));
    EXPECT_EQ(group->FileName(), cutFile);
    EXPECT_EQ(WeightGroups().IndexLines().size(), 2);
    EXPECT_EQ(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml")}).size(), 2);
}

TEST_F(GroupEditor, InvalidInputsKeepTheDialogOpenAndCancelLeavesNothingBehind) {
    struct Case {
        const char* cyNo;
        const char* dir;
        const char* minimum;
        const char* message;
        const char* focus;
    } cases[] = {
        {"  ", "rbDirS", "800", "请输入包纱批号", "leCyNo"},
        {"CY1", "", "800", "请选择包纱捻向", nullptr},
        {"CY1", "rbDirN", "0", "最小净重输入错误", "leNetWLowLimit"},
        {"CY1", "rbDirN", "-5", "最小净重输入错误", "leNetWLowLimit"},
        {"CY1", "rbDirN", "abc", "最小净重输入错误", "leNetWLowLimit"},
        {"CY1", "rbDirN", "", "最小净重输入错误", "leNetWLowLimit"},
    };
    const QByteArray pendingBefore = Pending();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        env.Responder.Boxes.clear();
        TLCYWeightGroup* group = nullptr;
        const bool ok = Run(
            [&](QDialog& dlg) {
                dlg.activateWindow();
                Fill(dlg, c.cyNo, c.dir, c.minimum);
                Click(dlg, "bbtOK");
                EXPECT_TRUE(dlg.isVisible());
                if (c.focus) {
                    auto* edit = dlg.findChild<QLineEdit*>(QString::fromLatin1(c.focus));
                    EXPECT_EQ(dlg.focusWidget(), edit);
                    if (QByteArray(c.focus) == "leNetWLowLimit") {
                        EXPECT_EQ(edit->selectedText(), edit->text());
                    }
                }
                Click(dlg, "bbtCancel");
            },
            group);
        EXPECT_FALSE(ok);
        EXPECT_EQ(group, nullptr);
        ASSERT_EQ(env.Responder.Boxes.size(), 1u);
        EXPECT_EQ(env.Responder.Boxes[0].Text, QString::fromUtf8(c.message));
        EXPECT_EQ(env.Responder.Boxes[0].Kind, TMsgKind::Information);
    }
    // No file, no index line, no upload.
    EXPECT_TRUE(WeightGroups().IndexLines().isEmpty());
    EXPECT_TRUE(QDir(WeightDataFolder()).entryList({QStringLiteral("*.xml")}).isEmpty());
    EXPECT_EQ(Pending(), pendingBefore);
}

} // namespace
