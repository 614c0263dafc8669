// The program's application object: an error that escapes an event handler is reported
// and the program goes on; Qt's standard texts are Chinese; the program has its icon.
#include "config/application_ui.h"
#include "config/log_writer.h"
#include "data/trans_query.h"

#include "db_test_support.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

TEST(Application, AnErrorEscapingAClickHandlerIsShownAndTheProgramGoesOn) {
    [[maybe_unused]] const TQtUnwindLeaksIgnored qtUnwind;
    TScratchHome home;
    const QString log = home.Path() + QStringLiteral("/app.log");
    ASSERT_TRUE(OpenLogFile(log));
    TRecordingResponder responder;

    QPushButton failing, working;
    failing.show();
    working.show();
    QObject::connect(&failing, &QPushButton::clicked, &failing, [] {
        throw EDatabaseError(QSqlError(QStringLiteral("QMYSQL: Unable to execute query"),
                                       QStringLiteral("Lost connection to server during query"),
                                       QSqlError::StatementError, QStringLiteral("2013")));
    });
    int workingClicks = 0;
    QObject::connect(&working, &QPushButton::clicked, &working, [&] { ++workingClicks; });

    QTest::mouseClick(&failing, Qt::LeftButton);
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error);
    // In the operator's words with the code, titled as a failed connect is.
    EXPECT_EQ(responder.Boxes[0].Text,
              QStringLiteral("查询时与数据库服务器的连接断开（错误代码：2013）"));
    EXPECT_EQ(responder.Boxes[0].Caption, QStringLiteral("错误"));

    // The event loop and the handlers still work, also for a second failure.
    bool timerFired = false;
    QTimer::singleShot(0, &working, [&] { timerFired = true; });
    QTest::mouseClick(&working, Qt::LeftButton);
    QTest::mouseClick(&failing, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return timerFired; }, 5000));
    EXPECT_EQ(workingClicks, 1);
    EXPECT_EQ(responder.Boxes.size(), 2u);

    CloseLog();
    const QString written = QString::fromUtf8(ReadFileBytes(log));
    // The client's own text for whoever looks into it.
    EXPECT_EQ(written.count(QStringLiteral("Lost connection to server during query")), 2);
}

// Other errors keep the program's name as the caption.
TEST(Application, AnErrorOfTheProgramIsTitledWithItsName) {
    [[maybe_unused]] const TQtUnwindLeaksIgnored qtUnwind;
    TRecordingResponder responder;
    QPushButton failing;
    failing.show();
    QObject::connect(&failing, &QPushButton::clicked, &failing,
                     [] { throw EAppError(QStringLiteral("称重记录文件损坏")); });
    QTest::mouseClick(&failing, Qt::LeftButton);
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, QStringLiteral("称重记录文件损坏"));
    EXPECT_EQ(responder.Boxes[0].Caption, QString());
}

TEST(Application, StandardButtonsReadChineseAndTheProgramHasItsIcon) {
    auto* app = static_cast<TApplication*>(QCoreApplication::instance());
    // Loaded before the button box is built, because its buttons take their texts from the
    // installed translations.
    ASSERT_TRUE(app->LoadStandardTranslations());
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes |
                         QDialogButtonBox::No);
    // The mnemonic mark `&` is removed before comparing. Yes and No carry a suffix such as "(&Y)"
    // as well, so only their beginning is compared.
    EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text().remove(u'&'), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(u'&'), QStringLiteral("取消"));
    // "是(&Y)", "否(&N)"
    EXPECT_TRUE(box.button(QDialogButtonBox::Yes)->text().startsWith(QStringLiteral("是")));
    EXPECT_TRUE(box.button(QDialogButtonBox::No)->text().startsWith(QStringLiteral("否")));

    const QIcon icon = QApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(72, 72)));
}

} // namespace

int main(int argc, char** argv) {
    PrepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    // Widgets need an application object, so it is made before the tests run and outlives them.
    // The cast in the icon test relies on this object being the `QCoreApplication` instance.
    // GoogleTest comes first and takes its own flags out of `argv`.
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
