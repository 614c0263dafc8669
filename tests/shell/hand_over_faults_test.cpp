// The worker threads' hand-over to the GUI thread when the handler throws: the error reaches
// the operator through the application's handler, and the worker goes on with the next
// hand-over (a launcher message, a card number) instead of waiting for good.
#include "config/app_cfg.h"
#include "config/application_ui.h"
#include "config/log_writer.h"
#include "scale/hand_over.h"
#include "shell/pipes_manager.h"
#include "users/win_rawinput.h"

#include "fake_input_tree.h"
#include "test_support.h"

#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// Each test gets its own log file, and the responder records the message boxes, so a test can wait
// for the operator's error text and count how often one came up.
class HandOverFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenLogFile(home.Path() + QStringLiteral("/t.log"))); }
    void TearDown() override { CloseLog(); }

    // Declared first, so it is constructed before the other members and destroyed after them.
    [[maybe_unused]] TQtUnwindLeaksIgnored qtUnwind;
    TScratchHome home;
    TRecordingResponder responder;
};

TEST_F(HandOverFaults, AThrowingHandlerReleasesTheWorkerForTheNextHandOver) {
    QObject context;
    TGuiHandOver handOver(&context);
    QList<bool> returned;
    int ran = 0;
    // The lambda holds references to the locals above, so the thread must have ended before the
    // test leaves; that is why the failure path also waits before the delete.
    QThread* worker = QThread::create([&] {
        // Three rounds with the throw in the middle one: round 0 shows the normal case, round 2
        // that the worker was released after round 1.
        for (int i = 0; i < 3; ++i)
            returned << handOver.Run([&, i] {
                ++ran;
                if (i == 1)
                    throw std::runtime_error("记录文件写入失败");
            });
    });
    worker->start();
    // qWaitFor keeps processing events here, and the handlers need that to run on this thread. A
    // plain worker->wait() would block both sides.
    const bool ended = QTest::qWaitFor([&] { return worker->isFinished(); }, 5000);
    if (!ended) { // let the test end instead of hanging on the waiting worker
        handOver.Cancel();
        worker->wait();
    }
    delete worker;
    ASSERT_TRUE(ended);
    EXPECT_EQ(ran, 3);
    // The throwing round also returns true: the result says that the handler ran, not that it
    // succeeded.
    EXPECT_EQ(returned, (QList<bool>{true, true, true}));
    ASSERT_EQ(responder.Boxes.size(), 1u);
    EXPECT_EQ(responder.Boxes[0].Text, QStringLiteral("记录文件写入失败"));
}

TEST_F(HandOverFaults, TheLauncherLinkGoesOnAfterAHandlerThrew) {
    int toProgram[2], fromProgram[2];
    ASSERT_EQ(pipe2(toProgram, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromProgram, O_CLOEXEC), 0);
    QStringList messages;
    {
        // The inner scope destroys the link before the descriptors it works on are closed below.
        TPipesManager link({QStringLiteral("shahengtong"), kPipesOption}, toProgram[0],
                           fromProgram[1]);
        link.SetOnMessage([&](const QString& text) {
            messages << text;
            if (messages.size() == 1)
                throw std::runtime_error("handler failed");
        });
        ASSERT_EQ(write(toProgram[1], "Bring Module To Front", 21), 21);
        // The box must be seen before the next write: a pipe keeps no message borders, so two
        // quick writes could be read as one text.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !responder.Boxes.empty(); }, 3000));
        ASSERT_EQ(write(toProgram[1], "Hello", 5), 5);
        EXPECT_TRUE(QTest::qWaitFor([&] { return messages.size() == 2; }, 3000));
        ASSERT_EQ(write(toProgram[1], "Pipes Closed", 12), 12);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !link.IsActive(); }, 3000));
    }
    EXPECT_EQ(messages, (QStringList{kMsgBringToFront, QStringLiteral("Hello")}));
    EXPECT_EQ(responder.Boxes.size(), 1u);
    for (int fd : {toProgram[0], toProgram[1], fromProgram[0], fromProgram[1]})
        close(fd);
}

TEST_F(HandOverFaults, TheCardReaderGoesOnAfterAHandlerThrew) {
    TFakeInputTree tree;
    THookGuard inputRoot(SetInputDeviceRoot(tree.Root()), &SetInputDeviceRoot);
    tree.AddDevice(5, QStringLiteral("HID Card Reader"), 0xffff, 0x0035, true, true,
                   QStringLiteral("usb-HID_Card_Reader-event-kbd"));
    QStringList cards;
    TRawInputKeyboard reader(kDefaultCardReaderPath, [&](const QString& card) {
        cards << card;
        if (cards.size() == 1)
            throw std::runtime_error("handler failed");
    });
    ASSERT_EQ(reader.OpenedDevices(), 1);
    const int fd = tree.OpenWriter(5);
    ASSERT_GE(fd, 0);
    TFakeInputTree::TypeKeys(fd, "0012345678");
    // Only the first card throws, so the box marks that hand-over; the second card is typed after
    // it and must arrive without another box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !responder.Boxes.empty(); }, 3000));
    TFakeInputTree::TypeKeys(fd, "0087654321");
    EXPECT_TRUE(QTest::qWaitFor([&] { return cards.size() == 2; }, 3000));
    EXPECT_EQ(cards, (QStringList{QStringLiteral("0012345678"), QStringLiteral("0087654321")}));
    EXPECT_EQ(responder.Boxes.size(), 1u);
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    PrepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    // The application must exist before the tests run, since their waits process its events.
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
