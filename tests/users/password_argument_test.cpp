// "--password=" is gone from the process list once the program has read it.
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// The child is a real process because its command line has to be looked at from outside, through
// /proc. It prints the password it kept and then its remaining arguments. With the option given
// twice the first value is kept, yet both must be wiped.
TEST(PasswordArgument, IsOverwrittenInTheProcessListButKeptForTheLogin) {
    const struct {
        QStringList args;
        QString kept;
    } cases[] = {
        {{QStringLiteral("--user=wang"), QStringLiteral("--password=s3cr et密")},
         QStringLiteral("s3cr et密")},
        {{QStringLiteral("--password=first"), QStringLiteral("--password=second")},
         QStringLiteral("first")},
        {{QStringLiteral("--password=")}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        QProcess child;
        child.start(QStringLiteral(SHW_PASSWORD_CHILD), c.args);
        ASSERT_TRUE(child.waitForStarted());
        QByteArray out;
        // The output may arrive in pieces, so reading goes on until both line ends are there or
        // ten seconds pass without data.
        while (out.count('\n') < 2 && child.waitForReadyRead(10000))
            out += child.readAllStandardOutput();
        const QList<QByteArray> lines = out.split('\n');
        ASSERT_GE(lines.size(), 2) << out.toStdString();

        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(child.processId()));
        ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
        // Read before the write channel is closed: the child exits at the end of its input and its
        // /proc entry goes with it.
        const QByteArray shown = cmdline.readAll();
        child.closeWriteChannel();
        EXPECT_TRUE(child.waitForFinished(10000));

        EXPECT_EQ(QString::fromUtf8(lines[0]), c.kept);
        for (const QString& arg : c.args) {
            // Everything after the first '='. An empty value is not searched for, since every text
            // contains the empty one.
            const QString value = arg.section(u'=', 1);
            if (!arg.startsWith(QStringLiteral("--password=")))
                EXPECT_TRUE(shown.contains(arg.toUtf8())) << shown.toStdString();
            else if (!value.isEmpty()) {
                EXPECT_FALSE(shown.contains(value.toUtf8())) << shown.toStdString();
                EXPECT_FALSE(lines[1].contains(value.toUtf8())) << lines[1].toStdString();
            }
        }
        EXPECT_TRUE(shown.contains("--password=")) << "the option itself stays in its place";
    }
}

} // namespace
