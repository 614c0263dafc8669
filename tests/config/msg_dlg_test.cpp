#include "config/msg_dlg.h"
#include "config/msg_dlg_ui.h"

#include "test_support.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(MsgDlgTest, ConvenienceCallsAskTheResponder) {
    TRecordingResponder r;
    r.Answers = {TMsgResult::Ok, TMsgResult::No};
    EXPECT_TRUE(MsgConfirm(QStringLiteral("确定把当前计数清零吗？")));
    EXPECT_EQ(MsgYesNoCancel(QStringLiteral("规则有变动，需要保存吗？")), TMsgResult::No);
    // Without a queued answer the box's default stands: Cancel for confirmations and warnings.
    EXPECT_FALSE(MsgConfirm(QStringLiteral("c")));
    EXPECT_FALSE(MsgWarning(QStringLiteral("w")));
    EXPECT_TRUE(MsgInfoOkCancel(QStringLiteral("i")));
    MsgError(QStringLiteral("e"), kErrorCaption);
    ShowMessage(QStringLiteral("p"));
    ASSERT_EQ(r.Boxes.size(), 7u);
    EXPECT_EQ(r.Boxes[0].Kind, TMsgKind::Confirmation);
    EXPECT_EQ(r.Boxes[0].Buttons, TMsgButtons::OkCancel);
    EXPECT_EQ(r.Boxes[0].Default, TMsgResult::Cancel);
    EXPECT_EQ(r.Boxes[1].Buttons, TMsgButtons::YesNoCancel);
    EXPECT_EQ(r.Boxes[3].Kind, TMsgKind::Warning);
    EXPECT_EQ(r.Boxes[5].Kind, TMsgKind::Error);
    EXPECT_EQ(r.Boxes[5].Caption, QStringLiteral("错误"));
    EXPECT_EQ(r.Boxes[6].Kind, TMsgKind::Plain);
}

struct TShown {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Shows the box for real and presses Enter on it, as an operator who just confirms would.
TMsgResult ShowAndPressEnter(const TMsgBox& box, TShown& shown) {
    TWidgetMessageResponder responder;
    QTimer::singleShot(0, [&shown] {
        auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!mb)
            return;
        shown.title = mb->windowTitle();
        shown.text = mb->text();
        shown.icon = mb->icon();
        shown.buttons = mb->standardButtons();
        shown.defaultButton = mb->standardButton(mb->defaultButton());
        mb->defaultButton()->click();
    });
    return responder.Respond(box);
}

TEST(MsgDlgTest, RealBoxesHaveTheKindsButtonsAndDefaults) {
    QApplication::setApplicationDisplayName(QStringLiteral("纱衡通"));
    TShown s;
    EXPECT_EQ(ShowAndPressEnter({TMsgKind::Confirmation,
                                 QStringLiteral("确定吗"),
                                 {},
                                 TMsgButtons::OkCancel,
                                 TMsgResult::Cancel},
                                s),
              TMsgResult::Cancel);
    EXPECT_EQ(s.text, QStringLiteral("确定吗"));
    EXPECT_EQ(s.title, QStringLiteral("纱衡通"));
    EXPECT_EQ(s.icon, QMessageBox::Question);
    EXPECT_EQ(s.buttons, QMessageBox::Ok | QMessageBox::Cancel);

    EXPECT_EQ(ShowAndPressEnter({TMsgKind::Error, QStringLiteral("坏"), kErrorCaption}, s),
              TMsgResult::Ok);
    EXPECT_EQ(s.title, QStringLiteral("错误"));
    EXPECT_EQ(s.icon, QMessageBox::Critical);
    EXPECT_EQ(s.buttons, QMessageBox::Ok);

    EXPECT_EQ(
        ShowAndPressEnter(
            {TMsgKind::Warning, QStringLiteral("w"), {}, TMsgButtons::YesNoCancel, TMsgResult::Yes},
            s),
        TMsgResult::Yes);
    EXPECT_EQ(s.icon, QMessageBox::Warning);
    EXPECT_EQ(s.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

} // namespace
