/*
 * Tests card reader input from the bottom up: key codes to characters, finding devices, putting
 * records together, and then TRawInputKeyboard, which gathers characters on its own thread and
 * delivers a finished number on the GUI thread. The timing tests call ProcessKey and move a manual
 * clock, using PassesOver to be sure the thread has looked. The device tests use the fake tree,
 * one of them typing into a pipe. A number reaches cards only while the test processes events.
 */
#include "users/win_rawinput.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "platform/keyboard_devices.h"

#include "fake_input_tree.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

namespace {

// Letters come out as capitals without Shift, the keypad gives the same characters as the main
// keys, and 0 stands for a key without a character.
TEST(KeyMapping, UnshiftedCharactersCapitalLettersAndControlKeys) {
    struct Case {
        uint16_t code;
        char16_t ch;
    } cases[] = {
        {KEY_1, u'1'},         {KEY_9, u'9'},        {KEY_0, u'0'},         {KEY_A, u'A'},
        {KEY_Q, u'Q'},         {KEY_P, u'P'},        {KEY_L, u'L'},         {KEY_Z, u'Z'},
        {KEY_M, u'M'},         {KEY_KP0, u'0'},      {KEY_KP7, u'7'},       {KEY_KPDOT, u'.'},
        {KEY_MINUS, u'-'},     {KEY_SLASH, u'/'},    {KEY_SEMICOLON, u';'}, {KEY_SPACE, u' '},
        {KEY_ENTER, u'\r'},    {KEY_KPENTER, u'\r'}, {KEY_TAB, u'\t'},      {KEY_ESC, 0x1B},
        {KEY_BACKSPACE, 0x08}, {KEY_LEFTSHIFT, 0},   {KEY_RIGHTSHIFT, 0},   {KEY_LEFTCTRL, 0},
        {KEY_CAPSLOCK, 0},     {KEY_F1, 0},          {KEY_UP, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::KeyCodeToChar(c.code), c.ch) << "code " << c.code;
}

// event12 is added first and would also come first in text order, so getting event3 before it
// shows that devices are sorted by number.
TEST(KeyboardDevices, DiscoveryBuildsTheIdentificationTextAndSkipsDevicesWithoutKeys) {
    TFakeInputTree tree;
    tree.AddDevice(12, QStringLiteral("HID Card Reader"), 0xffff, 0x0035, true, true,
                   QStringLiteral("usb-Card_Reader-event-kbd"));
    tree.AddDevice(3, QStringLiteral("AT Translated Set 2 keyboard"), 0x0001, 0x0001);
    tree.AddDevice(4, QStringLiteral("Power Button"), 0, 0x0001, /*keys*/ false);
    const auto devices = platform::ListKeyboardDevices(tree.Root());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].NodePath, tree.Root() + QStringLiteral("/dev/input/event3"));
    EXPECT_EQ(devices[1].Vendor, 0xffff);
    EXPECT_EQ(devices[1].Product, 0x0035);
    // The ids are written as four upper-case hex digits, 0x0035 as 0035, and the text ends with
    // the by-id link where there is one.
    const QString id = devices[1].IdText();
    EXPECT_TRUE(id.startsWith(QStringLiteral("\\\\?\\HID#VID_FFFF&PID_0035#HID Card Reader#")))
        << id.toStdString();
    EXPECT_TRUE(id.endsWith(QStringLiteral("/dev/input/by-id/usb-Card_Reader-event-kbd")));
    EXPECT_TRUE(id.contains(kDefaultCardReaderPath)); // the configured default names it
    EXPECT_FALSE(devices[0].IdText().contains(kDefaultCardReaderPath));
    // A missing tree is not an error; it just holds no keyboards.
    EXPECT_TRUE(platform::ListKeyboardDevices(tree.Root() + QStringLiteral("/nowhere")).empty());
}

TEST(KeyboardDevices, RecordsSplitOverReadsArePutTogether) {
    int p[2];
    // Non-blocking, so that ReadAvailable can return once the pipe is empty instead of waiting for
    // more.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    platform::TKeyRecordReader reader(p[0]);
    std::vector<unsigned char> bytes = platform::EncodeKeyRecord(KEY_5, 1);
    const std::vector<unsigned char> sync = platform::EncodeSyncRecord();
    bytes.insert(bytes.end(), sync.begin(), sync.end());
    const std::vector<unsigned char> release = platform::EncodeKeyRecord(KEY_5, 0);
    bytes.insert(bytes.end(), release.begin(), release.end());

    std::vector<platform::TKeyRecord> records;
    // The cut falls five bytes before the end, inside the release record. The first read completes
    // only the press, as the sync record yields no entry, and the rest has to be kept for the next
    // read.
    const size_t cut = bytes.size() - 5;
    ASSERT_EQ(write(p[1], bytes.data(), cut), ssize_t(cut));
    EXPECT_TRUE(reader.ReadAvailable(records));
    ASSERT_EQ(records.size(), 1u);
    // These five bytes complete the release. The reader appends to records, so the press is still
    // at index 0.
    ASSERT_EQ(write(p[1], bytes.data() + cut, 5), 5);
    EXPECT_TRUE(reader.ReadAvailable(records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Code, KEY_5);
    EXPECT_EQ(records[0].Value, 1);
    EXPECT_EQ(records[1].Value, 0);
    close(p[1]);
    // A closed pipe gives false with error 0, which tells a departed writer from a failed read.
    EXPECT_FALSE(reader.ReadAvailable(records)); // the writer left
    EXPECT_EQ(reader.Error(), 0);
    close(p[0]);
}

class CardReader : public ::testing::Test {
protected:
    // Both steps must come before MakeReader, since the reader looks for devices and logs them
    // when it is created.
    void SetUp() override {
        ASSERT_TRUE(OpenLogFile(home.Path() + QStringLiteral("/test.log")));
        inputRoot = THookGuard(SetInputDeviceRoot(tree.Root()), &SetInputDeviceRoot);
    }
    void TearDown() override { CloseLog(); }
    // The callback writes to the fixture, so a reader must not outlive it; the tests keep theirs
    // in local variables. onGuiThread stays false after a single call from another thread.
    std::unique_ptr<TRawInputKeyboard> MakeReader(const QString& name) {
        return std::make_unique<TRawInputKeyboard>(name, [this](const QString& card) {
            cards << card;
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        });
    }
    QString LogText() { return ReadTextFile(home.Path() + QStringLiteral("/test.log")); }

    TScratchHome home;
    TFakeInputTree tree;
    QStringList cards;
    bool onGuiThread = true;
    THookGuard inputRoot;
};

// Two whole passes of the reader's loop after this call: the second began after whatever
// the test changed before it. Events are not processed meanwhile.
bool PassesOver(const TRawInputKeyboard& reader) {
    // The next pass to finish may have begun before the test's change. If the counter stands at 7,
    // reaching 8 proves nothing yet, but 9 means that one whole pass ran after it.
    const int from = reader.Passes();
    QElapsedTimer t;
    t.start();
    while (reader.Passes() < from + 2 && t.elapsed() < 2000)
        QThread::yieldCurrentThread();
    return reader.Passes() >= from + 2;
}

TEST_F(CardReader, ANumberEndsAfterTwoHundredMillisecondsOfSilence) {
    // The clock and its hook are declared before the reader, so they are destroyed after it and
    // its thread never reads a dead clock.
    TManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(8, 0)));
    THookGuard clockHook(SetClock(&clock), &SetClock);
    auto reader = MakeReader(kDefaultCardReaderPath);
    EXPECT_EQ(reader->OpenedDevices(), 0);
    EXPECT_EQ(reader->LastDevice(), -1);

    // Characters are added on release, value 0. The press (1) and the repeat (2) are ignored, so
    // these calls give "1A\r" with a single A.
    reader->ProcessKey(0, KEY_1, 1); // presses add nothing
    reader->ProcessKey(0, KEY_1, 0);
    reader->ProcessKey(0, KEY_LEFTSHIFT, 0); // no character
    reader->ProcessKey(0, KEY_A, 2);
    reader->ProcessKey(0, KEY_A, 0);
    reader->ProcessKey(0, KEY_ENTER, 0); // a control character is collected too
    // One millisecond short of the gap nothing is delivered even after two passes; the next one
    // makes it 200, and that is enough.
    clock.AdvanceMs(199);
    ASSERT_TRUE(PassesOver(*reader));
    QCoreApplication::processEvents();
    EXPECT_TRUE(cards.isEmpty());
    clock.AdvanceMs(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cards.size() == 1; }, 2000));
    EXPECT_EQ(cards.value(0), QStringLiteral("1A\r"));
    EXPECT_EQ(reader->LastDevice(), 0);

    // A key within the gap restarts it; a longer pause gives two numbers.
    reader->ProcessKey(0, KEY_4, 0);
    // After both steps of 150 the first key is 300 ms old but the second only 150, so the number
    // is still open. Another 60 makes 210 since the last key, and "42" arrives whole.
    clock.AdvanceMs(150);
    ASSERT_TRUE(PassesOver(*reader));
    reader->ProcessKey(0, KEY_2, 0);
    clock.AdvanceMs(150);
    ASSERT_TRUE(PassesOver(*reader));
    QCoreApplication::processEvents();
    EXPECT_EQ(cards.size(), 1);
    clock.AdvanceMs(60);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cards.size() == 2; }, 2000));
    reader->ProcessKey(0, KEY_7, 0);
    clock.AdvanceMs(500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cards.size() == 3; }, 2000));
    EXPECT_EQ(cards,
              (QStringList{QStringLiteral("1A\r"), QStringLiteral("42"), QStringLiteral("7")}));
    EXPECT_TRUE(onGuiThread);
}

TEST_F(CardReader, ReadsTheMatchingDeviceOnlyFromItsPipe) {
    tree.AddDevice(2, QStringLiteral("Logitech USB Keyboard"), 0x046d, 0xc31c);
    tree.AddDevice(5, QStringLiteral("HID Card Reader"), 0xffff, 0x0035, true, true,
                   QStringLiteral("usb-HID_Card_Reader-event-kbd"));
    auto reader = MakeReader(kDefaultCardReaderPath);
    ASSERT_EQ(reader->OpenedDevices(), 1);
    // Creating the reader has already opened the pipe for reading, which OpenWriter relies on.
    const int fd = tree.OpenWriter(5);
    ASSERT_GE(fd, 0);
    TFakeInputTree::TypeKeys(fd, "0012345678");
    // No manual clock here: the number ends after real silence following the last key.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !cards.isEmpty(); }, 3000));
    EXPECT_EQ(cards, QStringList{QStringLiteral("0012345678")});
    EXPECT_TRUE(reader->MatchedDeviceName().contains(QStringLiteral("#HID Card Reader#")));
    // Every keyboard is named once in the log, the ordinary one included.
    const QString log = LogText();
    EXPECT_EQ(log.count(QStringLiteral("HID Keyboard device name: ")), 2) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("VID_046D&PID_C31C#Logitech USB Keyboard")));
    close(fd);
}

TEST_F(CardReader, ADeviceThatCannotBeOpenedIsLoggedOnce) {
    tree.AddDevice(7, QStringLiteral("HID Card Reader"), 0xffff, 0x0035, true, /*node*/ false);
    auto reader = MakeReader(kDefaultCardReaderPath);
    EXPECT_EQ(reader->OpenedDevices(), 0);
    // Ended before the log is read, so its thread cannot add a line after the count.
    reader.reset();
    EXPECT_EQ(LogText().count(QStringLiteral("读卡器设备无法打开")), 1);
}

TEST_F(CardReader, StoppingWhileADeliveryWaitsForTheGuiThreadDoesNotHang) {
    TManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(8, 0)));
    THookGuard clockHook(SetClock(&clock), &SetClock);
    auto reader = MakeReader({});
    reader->ProcessKey(0, KEY_9, 0);
    // The key has to be seen before the clock moves, so that the silence is measured from the
    // key's own time.
    ASSERT_TRUE(PassesOver(*reader)); // the reader has seen the key (no events processed here)
    clock.AdvanceMs(300);
    QElapsedTimer wait;
    wait.start();
    // Waits without processing events: the delivery needs the GUI thread, which is this one, and
    // so it stays pending.
    while (!reader->Delivering() && wait.elapsed() < 2000)
        QThread::yieldCurrentThread();
    ASSERT_TRUE(reader->Delivering()) << "the number waits for the GUI thread";
    QElapsedTimer t;
    t.start();
    // The reader is stopped on the very thread its delivery is waiting for. Simply waiting for the
    // reader's thread to finish would leave the two waiting for each other.
    reader.reset();
    EXPECT_LT(t.elapsed(), 1000);
    QCoreApplication::processEvents();
    // The pending number is dropped; it must not reach the callback after the reader is gone.
    EXPECT_TRUE(cards.isEmpty());
}

} // namespace
