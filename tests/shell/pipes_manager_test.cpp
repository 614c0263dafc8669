/*
 * Tests the program's link to its launcher from both sides. The PipesLink tests build a
 * TPipesManager inside the test process on two pipes and use the launcher's ends themselves; a
 * handler set by Watch collects the unsolicited texts. The Launcher tests start a real child
 * program instead, talk to it over its standard input and output and follow it through the report
 * lines on its standard error. Since a pipe carries bare text without lengths or ends, a test
 * waits until one message has taken effect before it sends the next.
 */
#include "shell/pipes_manager.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "platform/std_pipes.h"

#include "db_test_support.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTest>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Both directions of a link, the launcher's ends and the program's ends.
struct TLinkPipes {
    // Index 0 of each pair is the reading end, index 1 the writing end. O_CLOEXEC keeps them out
    // of any program the test process starts.
    TLinkPipes() {
        EXPECT_EQ(pipe2(toProgram, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(fromProgram, O_CLOEXEC), 0);
    }
    ~TLinkPipes() {
        for (int fd : {toProgram[0], toProgram[1], fromProgram[0], fromProgram[1]})
            close(fd);
    }
    // strlen leaves the terminating zero out, so the program sees only the characters: "Bring
    // Module To Front" arrives as 21 bytes.
    void Send(const char* text) const {
        ASSERT_EQ(write(toProgram[1], text, strlen(text)), ssize_t(strlen(text)));
    }
    QString Receive() const { // blocks until the program wrote
        // One read of at most 256 bytes, enough for the short texts here; end of input or an error
        // gives an empty string.
        char buf[256];
        const ssize_t n = read(fromProgram[0], buf, sizeof buf);
        return n > 0 ? QString::fromUtf8(buf, n) : QString();
    }
    int ProgramIn() const { return toProgram[0]; }
    int ProgramOut() const { return fromProgram[1]; }

    int toProgram[2];
    int fromProgram[2];
};

const QStringList kWithPipes{QStringLiteral("shahengtong"), kPipesOption};

// The pipes are a member and each test's link is a local, so the link is gone before its
// descriptors are closed.
class PipesLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenLogFile(home.Path() + QStringLiteral("/t.log"))); }
    void TearDown() override { CloseLog(); }
    void Watch(TPipesManager& link) {
        link.SetOnMessage([this](const QString& text) {
            messages << text;
            // Once false, the flag stays false, so a single message on a wrong thread is still
            // seen at the end of the test.
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        });
    }
    QString LogText() { return ReadTextFile(home.Path() + QStringLiteral("/t.log")); }

    TScratchHome home;
    TLinkPipes pipes;
    QStringList messages;
    bool onGuiThread = true;
};

TEST_F(PipesLink, WithoutTheOptionNothingIsRead) {
    TPipesManager link({QStringLiteral("shahengtong")}, pipes.ProgramIn(), pipes.ProgramOut());
    Watch(link);
    EXPECT_FALSE(link.IsActive());
    EXPECT_FALSE(link.isRunning()) << "no thread watches the pipe";
    pipes.Send("Bring Module To Front");
    EXPECT_EQ(platform::PipeBytesAvailable(pipes.ProgramIn()), 21);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PipesLink, MessagesReachTheHandlerUntilPipesClosed) {
    TPipesManager link(kWithPipes, pipes.ProgramIn(), pipes.ProgramOut());
    Watch(link);
    EXPECT_TRUE(link.IsActive());
    pipes.Send("Bring Module To Front");
    EXPECT_TRUE(QTest::qWaitFor([&] { return messages.size() == 1; }, 2000));
    // Two messages in one write are one text.
    pipes.Send("Bring Module To FrontHello");
    EXPECT_TRUE(QTest::qWaitFor([&] { return messages.size() == 2; }, 2000));
    EXPECT_EQ(messages,
              (QStringList{kMsgBringToFront, QStringLiteral("Bring Module To FrontHello")}));
    EXPECT_TRUE(onGuiThread);

    pipes.Send("Pipes Closed");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !link.IsActive(); }, 2000));
    EXPECT_TRUE(link.Closed());
    EXPECT_EQ(link.LastMessage(), kMsgPipesClosed);
    // The thread must be over before the next text is sent; otherwise it could still take the
    // bytes that the last check expects to find unread.
    ASSERT_TRUE(link.wait(2000)) << "the watching thread ends with the link";
    pipes.Send("Bring Module To Front");
    QCoreApplication::processEvents();
    EXPECT_EQ(messages.size(), 2);
    EXPECT_EQ(platform::PipeBytesAvailable(pipes.ProgramIn()), 21);
}

TEST_F(PipesLink, AQuestionTakesItsOwnReply) {
    TPipesManager link(kWithPipes, pipes.ProgramIn(), pipes.ProgramOut());
    Watch(link);
    QString asked;
    // GetLoginID blocks this thread until the reply comes, so the launcher's part needs a thread
    // of its own. The pause makes the program really wait for the answer.
    std::thread launcher([&] {
        asked = pipes.Receive();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pipes.Send("zhang");
    });
    QString reply;
    EXPECT_TRUE(link.GetLoginID(reply));
    launcher.join();
    EXPECT_EQ(asked, kMsgLoginIDRequired);
    EXPECT_EQ(reply, QStringLiteral("zhang"));
    // Messages arrive in order: had the reply gone to the handler too, it would come first.
    pipes.Send("Bring Module To Front");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 2000));
    EXPECT_EQ(messages, QStringList{kMsgBringToFront});
    const QString log = LogText();
    EXPECT_TRUE(log.contains(QStringLiteral("PipesManager.qry: LoginID Required")));
    EXPECT_TRUE(log.contains(QStringLiteral("PipesManager.qry done, got reply: zhang")));

    link.SendFmt(QStringLiteral("Upgrade"), {QStringLiteral("纱衡通")});
    EXPECT_EQ(pipes.Receive(), kMsgUpgrade);
}

TEST_F(PipesLink, ALateReplyIsAnUnsolicitedMessage) {
    TPipesManager link(kWithPipes, pipes.ProgramIn(), pipes.ProgramOut());
    Watch(link);
    QElapsedTimer t;
    t.start();
    // Filled beforehand, so the empty result shows that Query clears it on a timeout.
    QString reply = QStringLiteral("x");
    EXPECT_FALSE(link.Query(kMsgLoginIDRequired, 100, reply));
    EXPECT_GE(t.elapsed(), 100);
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(reply.isEmpty());
    // The line end directly after the colon and space proves that the logged reply is empty.
    EXPECT_TRUE(LogText().contains(QStringLiteral("PipesManager.qry done, got reply: \r\n")));
    EXPECT_EQ(pipes.Receive(), kMsgLoginIDRequired);
    // The question has given up by now, so the text that would have been its reply goes to the
    // handler.
    pipes.Send("zhang");
    EXPECT_TRUE(QTest::qWaitFor([&] { return messages.size() == 1; }, 2000));
    EXPECT_EQ(messages.value(0), QStringLiteral("zhang"));

    TPipesManager noOut(kWithPipes, pipes.ProgramIn(), -1);
    EXPECT_FALSE(noOut.Query(kMsgLoginIDRequired, 100, reply));
    EXPECT_TRUE(LogText().contains(QStringLiteral("PipesManager.FOutPipe = nil")));
}

// The test plays the launcher for a real child process.
class Launcher : public TAppSchemaTest {
protected:
    // The child logs in against these rows, so they and the configuration naming the test database
    // must be there before Start. The employee's login_id and name reappear in the op_log check as
    // zhang(张三).
    void SetUpDatabase() override {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(
            QStringLiteral("insert into sys_roles(role_id, role_name) values(1, '操作工');")));
        ASSERT_TRUE(q.exec(
            QStringLiteral("insert into sys_role_privileges(role_id, priv_id) values(1, 100000)")));
        ASSERT_TRUE(q.exec(
            QStringLiteral("insert into org_employees(emp_id, emp_name, login_id, login_passwd) "
                           "values(1, '张三', 'zhang', 'pw1')")));
        ASSERT_TRUE(q.exec(
            QStringLiteral("insert into org_employee_role_map(emp_id, role_id) values(1, 1)")));
        WriteTestGlobalCfg(Server, DatabaseName);
    }

    void Start(const QStringList& args) {
        child.setProgram(QStringLiteral(SHW_PIPES_CHILD));
        child.setArguments(args);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SHW_CHILD_LOG"), home.Path() + QStringLiteral("/child.log"));
        child.setProcessEnvironment(env);
        child.start();
        ASSERT_TRUE(child.waitForStarted(5000));
    }
    // Waits for a report line of the child that starts with `prefix`; returns it.
    QString WaitReport(const QString& prefix, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // ReadQuestion leaves the channel on standard output, and canReadLine and
            // waitForReadyRead look at the current channel only, so it is set again in every
            // round.
            child.setReadChannel(QProcess::StandardError);
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                // Lines passed over are kept for later checks but are not searched again, so
                // callers must wait for reports in the order in which the child writes them.
                reports << line;
                if (line.startsWith(prefix))
                    return line;
            }
            // Checked after the buffer is emptied, so a line that came during the last wait still
            // counts.
            if (t.elapsed() >= ms) {
                ADD_FAILURE() << "no report " << prefix.toStdString() << "; got "
                              << reports.join(QLatin1Char('|')).toStdString();
                return {};
            }
            child.waitForReadyRead(10);
        }
    }
    // Returns whatever standard output holds once something has come, or an empty string after
    // `ms`; with 0 it does not wait.
    QString ReadQuestion(int ms) {
        child.setReadChannel(QProcess::StandardOutput);
        QElapsedTimer t;
        t.start();
        while (child.bytesAvailable() == 0 && t.elapsed() < ms)
            child.waitForReadyRead(10);
        child.setReadChannel(QProcess::StandardOutput);
        return QString::fromUtf8(child.readAll());
    }
    void TearDown() override {
        // A test that failed halfway leaves its child running; it is stopped before the base class
        // cleans up.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(3000);
        }
        TAppSchemaTest::TearDown();
    }

    TScratchHome home;
    QProcess child;
    QStringList reports;
};

TEST_F(Launcher, SingleSignOnBringToFrontAndClose) {
    Start({QStringLiteral("enable_pipes"), QStringLiteral("login")});
    EXPECT_EQ(WaitReport(QStringLiteral("ACTIVE:")), QStringLiteral("ACTIVE:1"));
    EXPECT_EQ(ReadQuestion(5000), kMsgLoginIDRequired);
    child.write("zhang");
    ASSERT_TRUE(child.waitForBytesWritten(1000));
    const QString login = WaitReport(QStringLiteral("LOGIN:"));
    EXPECT_TRUE(login.startsWith(QStringLiteral("LOGIN:1:zhang:"))) << login.toStdString();
    // Field 3, counted from 0, is the time in milliseconds: "LOGIN:1:zhang:35" gives 35.
    EXPECT_LT(login.section(QLatin1Char(':'), 3).toInt(), 1000);
    EXPECT_FALSE(reports.contains(QStringLiteral("DIALOG")));

    child.write("Bring Module To Front");
    EXPECT_EQ(WaitReport(QStringLiteral("MSG:")), QStringLiteral("MSG:Bring Module To Front"));
    child.write("Pipes Closed");
    EXPECT_EQ(WaitReport(QStringLiteral("INACTIVE:")), QStringLiteral("INACTIVE:1"));
    ASSERT_TRUE(child.waitForFinished(5000));
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_FALSE(reports.join(QLatin1Char('|')).contains(QStringLiteral("MSG:Pipes Closed")));

    // Read after the child has ended, because it writes the logout entry only when the link
    // closes.
    QSqlQuery q(Db);
    ASSERT_TRUE(
        q.exec(QStringLiteral("select op_type, operator, op_desc from op_log order by log_id")));
    QStringList rows;
    while (q.next())
        rows << q.value(0).toString() + u'|' + q.value(1).toString() + u'|' + q.value(2).toString();
    EXPECT_EQ(rows, (QStringList{QStringLiteral("登录成功|zhang(张三)|"),
                                 QStringLiteral("登录注销|zhang(张三)|用户退出模块")}));
}

TEST_F(Launcher, WithoutEnablePipesTheInputIsLeftAlone) {
    Start({});
    EXPECT_EQ(WaitReport(QStringLiteral("ACTIVE:")), QStringLiteral("ACTIVE:0"));
    // The child counts its waiting input once, 300 ms after it set its timer, so the text has to
    // be in the pipe by then.
    child.write("Bring Module To Front");
    ASSERT_TRUE(child.waitForBytesWritten(1000));
    EXPECT_EQ(WaitReport(QStringLiteral("PENDING:")), QStringLiteral("PENDING:21"));
    ASSERT_TRUE(child.waitForFinished(5000));
    EXPECT_FALSE(reports.join(QLatin1Char('|')).contains(QStringLiteral("MSG:")));
    EXPECT_TRUE(ReadQuestion(0).isEmpty());
}

TEST_F(Launcher, UnderTheLauncherAnUpgradeIsHandedToIt) {
    Start({QStringLiteral("enable_pipes"), QStringLiteral("upgrade")});
    EXPECT_EQ(WaitReport(QStringLiteral("ACTIVE:")), QStringLiteral("ACTIVE:1"));
    EXPECT_EQ(WaitReport(QStringLiteral("UPGRADE")), QStringLiteral("UPGRADE"));
    EXPECT_EQ(ReadQuestion(5000), kMsgUpgrade) << "exactly the text, nothing else";
    EXPECT_EQ(child.state(), QProcess::Running) << "the program itself goes on";
    child.write("Pipes Closed");
    EXPECT_EQ(WaitReport(QStringLiteral("INACTIVE:")), QStringLiteral("INACTIVE:1"));
    ASSERT_TRUE(child.waitForFinished(5000));
}

} // namespace
