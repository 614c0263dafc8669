#include "pty_support.h"

#include "config/app_cfg.h"
#include "scale/comm_port.h"
#include "scale/comm_settings_dlg.h"
#include "scale/scale_auto.h"
#include "scale/scale_protocols.h"
#include "test_support.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

TdlgCommSettings* OpenDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dlg = qobject_cast<TdlgCommSettings*>(w); dlg && dlg->isVisible())
            return dlg;
    return nullptr;
}

template <class T> T* Child(QWidget* dlg, const char* name) {
    T* w = dlg->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The text of a field: an edit or the edit of a drop-down.
void SetField(QWidget* dlg, const char* name, const QString& text) {
    QWidget* w = Child<QWidget>(dlg, name);
    if (auto* box = qobject_cast<QComboBox*>(w))
        box->setEditText(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        edit->setText(text);
    else
        ADD_FAILURE() << name << " is no field";
}
QString FieldText(QWidget* dlg, const char* name) {
    QWidget* w = Child<QWidget>(dlg, name);
    if (auto* box = qobject_cast<QComboBox*>(w))
        return box->currentText();
    auto* edit = qobject_cast<QLineEdit*>(w);
    return edit ? edit->text() : QString();
}

// Runs `script` on the dialog once EditCommParams shows it; returns what EditCommParams says.
bool EditWith(TCommParams& params, const std::function<void(TdlgCommSettings*)>& script) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
        WaitUntil([] { return OpenDialog() != nullptr; });
        TdlgCommSettings* dlg = OpenDialog();
        if (!dlg) {
            ADD_FAILURE() << "the dialog did not show";
            return;
        }
        ran = true;
        script(dlg);
        if (dlg->isVisible())
            QTest::mouseClick(Child<QPushButton>(dlg, "bbtCancel"), Qt::LeftButton);
    });
    const bool ok = EditCommParams(params);
    EXPECT_TRUE(ran);
    return ok;
}

// The item as the port list's delegate draws it.
QImage DrawItem(QComboBox* box, int row, bool selected) {
    QImage image(300, 24, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.initFrom(box->view());
    option.widget = box->view();
    option.rect = image.rect();
    option.state = QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
    option.palette.setColor(QPalette::Highlight, Qt::black);
    box->itemDelegate()->paint(&painter, option, box->model()->index(row, 0));
    painter.end();
    return image;
}

// Counts the pixels of one exact colour in the drawn item.
int CountColour(QComboBox* box, int row, bool selected, QColor colour) {
    const QImage image = DrawItem(box, row, selected);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y) == colour;
    return n;
}

// Counts the pixels darker than `level` in the part of the drawn item right of the port's
// name, where only the in-use suffix is drawn (on white: its glyphs' edges only blend
// lighter than its colour).
int CountDarkerInSuffix(QComboBox* box, int row, bool selected, int level) {
    const QImage image = DrawItem(box, row, selected);
    const int from = QFontMetrics(box->view()->font()).horizontalAdvance(box->itemText(row)) + 12;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = from; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) < level;
    return n;
}

class CommSettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        params.Port = pty.SlavePath();
        params.Bps = 4800;
        params.Parity = 1;
        params.Stop = 2;
    }
    void TearDown() override { FinalizeConfigs(); }

    TScratchHome home;
    TTestLog log;
    TRecordingResponder responder;
    TPty pty;
    TCommParams params;
};

TEST_F(CommSettingsDialogTest, PortInUseIsMarkedAndRefused) {
    TCommPort holder;
    TCommParams held;
    held.Port = pty.SlavePath();
    ASSERT_TRUE(holder.Open(held, {}, {}));
    const TCommParams before = params;
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("设置串口通信参数"));
        auto* box = Child<QComboBox>(dlg, "cbxPortName");
        ASSERT_EQ(box->currentText(), pty.SlavePath());
        const int row = box->currentIndex();
        EXPECT_EQ(box->itemData(row, kPortProbeRole).toInt(), 2);
        EXPECT_GT(CountColour(box, row, false, QColor(128, 128, 128)), 0);
        // Selected, the suffix turns light grey: nothing of it as dark as the plain one.
        EXPECT_GT(CountDarkerInSuffix(box, row, false, 160), 0);
        EXPECT_EQ(CountDarkerInSuffix(box, row, true, 160), 0);
        EXPECT_EQ(FieldText(dlg, "edBPS"), QStringLiteral("4800"));
        EXPECT_TRUE(Child<QRadioButton>(dlg, "rbParityOdd")->isChecked());
        EXPECT_TRUE(Child<QLineEdit>(dlg, "leStartBits")->isReadOnly());

        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        ASSERT_EQ(responder.Boxes.size(), 1u);
        EXPECT_EQ(responder.Boxes[0].Text, QStringLiteral("串口已经被占用"));
        EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error);
        EXPECT_EQ(dlg->focusWidget(), box);
        EXPECT_TRUE(dlg->isVisible());
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(params, before);
}

TEST_F(CommSettingsDialogTest, MissingPortMeansNoSelection) {
    params.Port = QStringLiteral("/dev/no-such-scale-port");
    EditWith(params, [&](TdlgCommSettings* dlg) {
        auto* box = Child<QComboBox>(dlg, "cbxPortName");
        EXPECT_EQ(box->currentIndex(), -1);
        EXPECT_EQ(box->findText(params.Port), -1);
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        ASSERT_EQ(responder.Boxes.size(), 1u);
        EXPECT_EQ(responder.Boxes[0].Text, QStringLiteral("没选择串口"));
        EXPECT_EQ(dlg->focusWidget(), box);
    });
}

TEST_F(CommSettingsDialogTest, ValidationInOrderWithFocusAndCancelKeepsSettings) {
    AppConfig().WriteString(QStringLiteral("comm.bps"), QStringLiteral("4800"));
    const QStringList linesBefore = AppConfig().Lines();
    const TCommParams before = params;
    struct {
        const char* field;
        QString text;
        QString message;
        const char* right; // what puts it right for the next case
    } const cases[] = {
        {"edBPS", QString(), QStringLiteral("通信速率不是整数"), "-9600"},
        {"edBPS", QStringLiteral("-9600"),
         QStringLiteral("通信速率-9600不是标准速率，请从列表中选择"), "2400"},
        {"leStartBits", QStringLiteral("x"), QStringLiteral("起始位不是整数"), "1"},
        {"leDataBits", QStringLiteral("8 "), QStringLiteral("数据位不是整数"), "99"},
        {"leDataBits", QStringLiteral("99"), QStringLiteral("数据位99不在5到8之间"), "7"},
        {"rgParity", QString(), QStringLiteral("没选择校验位"), ""},
        {"leStopBits", QStringLiteral("1.5"), QStringLiteral("停止位不是整数"), "3"},
        {"leStopBits", QStringLiteral("3"), QStringLiteral("停止位3只能是1或2"), "2"},
    };
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        auto* ok = Child<QPushButton>(dlg, "bbtOK");
        auto* group = Child<QGroupBox>(dlg, "rgParity");
        // A later field's fault shows only once every earlier one is right.
        SetField(dlg, "leStopBits", QStringLiteral("z"));
        for (const auto& c : cases) {
            if (QString::fromLatin1(c.field) == QStringLiteral("rgParity")) {
                auto* none = Child<QRadioButton>(dlg, "rbParityNone");
                auto* odd = Child<QRadioButton>(dlg, "rbParityOdd");
                odd->group();
                QButtonGroup* buttons = dlg->findChild<QButtonGroup*>();
                buttons->setExclusive(false);
                none->setChecked(false);
                odd->setChecked(false);
                Child<QRadioButton>(dlg, "rbParityEven")->setChecked(false);
            } else {
                SetField(dlg, c.field, c.text);
            }
            responder.Boxes.clear();
            QTest::mouseClick(ok, Qt::LeftButton);
            ASSERT_EQ(responder.Boxes.size(), 1u) << c.field;
            EXPECT_EQ(responder.Boxes[0].Text, c.message);
            QWidget* focus = dlg->focusWidget();
            if (QString::fromLatin1(c.field) == QStringLiteral("rgParity"))
                EXPECT_TRUE(focus && group->isAncestorOf(focus));
            else
                EXPECT_EQ(focus, Child<QWidget>(dlg, c.field)) << c.field;
            // Put it right for the next case.
            if (QString::fromLatin1(c.field) == QStringLiteral("rgParity")) {
                Child<QRadioButton>(dlg, "rbParityEven")->setChecked(true);
                dlg->findChild<QButtonGroup*>()->setExclusive(true);
            } else {
                SetField(dlg, c.field, QString::fromLatin1(c.right));
            }
        }
        EXPECT_EQ(FieldText(dlg, "edBPS"), QStringLiteral("2400"));
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(params, before) << "values taken during validation are dropped on Cancel";
    EXPECT_EQ(AppConfig().Lines(), linesBefore);
}

TEST_F(CommSettingsDialogTest, OkSavesTheChosenSettings) {
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        // The standard rates and data bits are offered; the label says 位, not bit(s).
        auto* rates = Child<QComboBox>(dlg, "edBPS");
        auto* bits = Child<QComboBox>(dlg, "leDataBits");
        EXPECT_NE(rates->findText(QStringLiteral("115200")), -1);
        EXPECT_EQ(bits->count(), 4);
        EXPECT_EQ(bits->itemText(0), QStringLiteral("5"));
        for (QLabel* label : dlg->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(QStringLiteral("bit")))
                << label->objectName().toStdString();
        rates->setCurrentIndex(rates->findText(QStringLiteral("19200")));
        bits->setCurrentIndex(bits->findText(QStringLiteral("7")));
        QTest::mouseClick(Child<QRadioButton>(dlg, "rbParityEven"), Qt::LeftButton);
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        EXPECT_FALSE(dlg->isVisible());
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(responder.Boxes.empty());
    EXPECT_EQ(params.Description(), pty.SlavePath() + QStringLiteral("[7E2@19200]"));
    TCommParams saved;
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved, params);
}

// Every protocol the setting takes is offered, by its Chinese name; the list starts at
// the configured one, and OK saves the one chosen; the line settings stay as they were.
TEST_F(CommSettingsDialogTest, ProtocolChoiceIsSaved) {
    params.Protocol = QStringLiteral("sics");
    const TCommParams before = params;
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        auto* protocols = Child<QComboBox>(dlg, "cbxProtocol");
        QStringList offered;
        for (int i = 0; i < protocols->count(); ++i)
            offered << protocols->itemData(i).toString();
        ASSERT_EQ(offered, ScaleProtocolNames() + QStringList{kAutoScaleProtocol});
        EXPECT_EQ(protocols->currentData().toString(), QStringLiteral("sics"));
        // Named in Chinese: the setting's own word is for the configuration file.
        for (int i = 0; i < protocols->count(); ++i) {
            EXPECT_FALSE(protocols->itemText(i).isEmpty());
            EXPECT_EQ(EnglishWords(protocols->itemText(i)), QStringList())
                << protocols->itemText(i).toStdString();
        }
        protocols->setCurrentIndex(protocols->findData(QStringLiteral("ascii")));
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(params.Protocol, QStringLiteral("ascii"));
    EXPECT_EQ(params.Description(), before.Description());
    TCommParams saved;
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Protocol, QStringLiteral("ascii"));
    EXPECT_EQ(saved, params);
}

// The monitor beside the fields: the bytes in hex and as text, the readings of the chosen
// protocol and what could not be read; a protocol chosen anew, "auto" included, reads from
// then on. The port is the dialog's only while it is up, and the program's tracking never
// sees the monitor's readings.
TEST_F(CommSettingsDialogTest, TheMonitorShowsBytesReadingsAndWhatCouldNotBeRead) {
    params.Bps = 9600;
    params.Parity = 0;
    params.Stop = 1;
    params.Protocol = QStringLiteral("ascii");
    ResetScaleTracking();
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        auto* state = Child<QLabel>(dlg, "lbMonitorState");
        auto* counts = Child<QLabel>(dlg, "lbMonitorCounts");
        auto* raw = Child<QPlainTextEdit>(dlg, "mmRawBytes");
        auto* readings = Child<QPlainTextEdit>(dlg, "mmReadings");
        ASSERT_TRUE(WaitUntil([&] { return state->text().startsWith(QStringLiteral("正在监视")); }))
            << state->text().toStdString();
        EXPECT_TRUE(state->text().contains(QStringLiteral("协议连续文本行")));
        pty.Write("ST,GS,+0001.850kg\r\n#?\r\nUS,GS,-0000.020kg\r\n");
        ASSERT_TRUE(WaitUntil([&] {
            return readings->toPlainText().contains(QStringLiteral("-20.0000 g"));
        })) << readings->toPlainText().toStdString();
        EXPECT_EQ(readings->toPlainText(), QStringLiteral("1850.0000 g  秤示稳定\n"
                                                          "-20.0000 g  -"));
        EXPECT_EQ(
            raw->toPlainText(),
            QStringLiteral("53 54 2C 47 53 2C 2B 30 30 30 31 2E 38 35 30 6B  ST,GS,+0001.850k\n"
                           "67 0D 0A 23 3F 0D 0A 55 53 2C 47 53 2C 2D 30 30  g..#?..US,GS,-00\n"
                           "30 30 2E 30 32 30 6B 67 0D 0A                    00.020kg.."));
        EXPECT_EQ(counts->text(), QStringLiteral("收到42字节，读出2个重量，无法识别1"));

        // Another protocol from now on: the port is opened anew and detection starts.
        auto* protocols = Child<QComboBox>(dlg, "cbxProtocol");
        protocols->setCurrentIndex(protocols->findData(kAutoScaleProtocol));
        ASSERT_TRUE(
            WaitUntil([&] { return state->text().contains(QStringLiteral("自动识别中")); }));
        EXPECT_TRUE(readings->toPlainText().isEmpty());
        QByteArray lines;
        for (int i = 0; i < 5; ++i)
            lines += "ST,GS,+0001.850kg\r\n";
        pty.Write(lines);
        ASSERT_TRUE(WaitUntil([&] {
            return readings->toPlainText().startsWith(
                QStringLiteral("已识别：连续文本行[8N1@9600]"));
        })) << readings->toPlainText().toStdString();
        EXPECT_TRUE(state->text().endsWith(QStringLiteral("已识别：连续文本行[8N1@9600]")));
        // The program's tracking still waits for its first reading.
        {
            QMutexLocker locker(&ScaleTrackingLock());
            EXPECT_TRUE(ScaleTracking().ResetPending);
        }
        EXPECT_EQ(TestPort(pty.SlavePath()), 2);
    });
    EXPECT_FALSE(ok);
    // Closed with the dialog: the screen may open it again.
    EXPECT_EQ(TestPort(pty.SlavePath()), 1);
}

// How the scale is asked and the handshake: shown as configured, refused while they do not
// read (the interval only when there is a command), saved as chosen.
TEST_F(CommSettingsDialogTest, PollAndFlowAreShownCheckedAndSaved) {
    params.Poll = QStringLiteral("SI\\r\\n");
    params.PollMs = 250;
    params.Flow = QStringLiteral("rtscts");
    const struct {
        const char* poll;
        const char* pollMs;
        QString message; // empty: accepted
        const char* field;
    } cases[] = {
        {"\\q", "250",
         QStringLiteral(
             "轮询命令\\q写法不对：特殊字符只能写成\\r、\\n、\\t、\\\\或\\x加两位十六进制数"),
         "edPoll"},
        {"W", "", QStringLiteral("轮询间隔不是整数"), "edPollMs"},
        {"W", "19", QStringLiteral("轮询间隔19不在20到10000毫秒之间"), "edPollMs"},
        {"W", "10001", QStringLiteral("轮询间隔10001不在20到10000毫秒之间"), "edPollMs"},
    };
    const bool ok = EditWith(params, [&](TdlgCommSettings* dlg) {
        EXPECT_EQ(FieldText(dlg, "edPoll"), QStringLiteral("SI\\r\\n"));
        EXPECT_EQ(FieldText(dlg, "edPollMs"), QStringLiteral("250"));
        auto* flow = Child<QComboBox>(dlg, "cbxFlow");
        EXPECT_EQ(flow->currentData().toString(), QStringLiteral("rtscts"));
        for (const auto& c : cases) {
            SetField(dlg, "edPoll", QString::fromLatin1(c.poll));
            SetField(dlg, "edPollMs", QString::fromLatin1(c.pollMs));
            responder.Boxes.clear();
            QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
            ASSERT_EQ(responder.Boxes.size(), 1u) << c.poll << " " << c.pollMs;
            EXPECT_EQ(responder.Boxes[0].Text, c.message);
            EXPECT_EQ(dlg->focusWidget(), Child<QWidget>(dlg, c.field)) << c.field;
        }
        // No command: the interval is not looked at, and is kept.
        SetField(dlg, "edPoll", QString());
        SetField(dlg, "edPollMs", QStringLiteral("x"));
        flow->setCurrentIndex(flow->findData(QStringLiteral("none")));
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        EXPECT_FALSE(dlg->isVisible());
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(params.Poll, QString());
    EXPECT_EQ(params.PollMs, 250);
    EXPECT_EQ(params.Flow, QStringLiteral("none"));
    TCommParams saved;
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved, params);

    ASSERT_TRUE(EditWith(params, [&](TdlgCommSettings* dlg) {
        SetField(dlg, "edPoll", QStringLiteral("\\x02P\\r"));
        SetField(dlg, "edPollMs", QStringLiteral("20"));
        auto* flow = Child<QComboBox>(dlg, "cbxFlow");
        flow->setCurrentIndex(flow->findData(QStringLiteral("rtscts")));
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    }));
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Poll, QStringLiteral("\\x02P\\r"));
    EXPECT_EQ(saved.PollMs, 20);
    EXPECT_EQ(saved.Flow, QStringLiteral("rtscts"));

    // A POS scale is asked its own question without a command: its interval is checked and
    // saved.
    ASSERT_TRUE(EditWith(params, [&](TdlgCommSettings* dlg) {
        auto* protocol = Child<QComboBox>(dlg, "cbxProtocol");
        protocol->setCurrentIndex(protocol->findData(QStringLiteral("pos")));
        SetField(dlg, "edPoll", QString());
        SetField(dlg, "edPollMs", QStringLiteral("19"));
        responder.Boxes.clear();
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
        ASSERT_EQ(responder.Boxes.size(), 1u);
        EXPECT_EQ(responder.Boxes[0].Text, QStringLiteral("轮询间隔19不在20到10000毫秒之间"));
        SetField(dlg, "edPollMs", QStringLiteral("200"));
        QTest::mouseClick(Child<QPushButton>(dlg, "bbtOK"), Qt::LeftButton);
    }));
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Protocol, QStringLiteral("pos"));
    EXPECT_EQ(saved.Poll, QString());
    EXPECT_EQ(saved.PollMs, 200);
}

} // namespace
