// Errors reach the operator in Chinese words with their code; the system's and the database
// client's own English goes to the log.
#include "config/error_words.h"
#include "config/log_writer.h"

#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileDevice>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(ErrorWords, SystemErrorsReadInChineseWithTheirCode) {
    const struct {
        int Code;
        const char* Shown;
    } cases[] = {
        {EIO, "输入/输出错误，错误代码：5"},       {ENOSPC, "磁盘空间不足，错误代码：28"},
        {EACCES, "没有访问权限，错误代码：13"},    {EROFS, "磁盘是只读的，错误代码：30"},
        {ENOENT, "文件或目录不存在，错误代码：2"}, {EBUSY, "设备或资源正忙，错误代码：16"},
        {9999, "系统错误，错误代码：9999"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperatorSystemError(c.Code), QString::fromUtf8(c.Shown)) << c.Code;
}

TEST(ErrorWords, NoSystemErrorReachesTheOperatorInEnglish) {
    for (int code = 0; code < 200; ++code) {
        const QString shown = OperatorSystemError(code);
        EXPECT_EQ(EnglishWords(shown), QStringList()) << code << ": " << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("错误代码：%1").arg(code)))
            << shown.toStdString();
    }
}

TEST(ErrorWords, DatabaseErrorsReadInChineseWithTheirCode) {
    const struct {
        int Code;
        const char* Original;
        const char* Shown;
    } cases[] = {
        {2002, "Can't connect to server on '127.0.0.1' (115)",
         "无法连接数据库服务器（错误代码：2002）"},
        {2003, "Can't connect to MySQL server on 'db' (111)",
         "无法连接数据库服务器（错误代码：2003）"},
        {1045, "Access denied for user 'qc'@'10.0.0.5' (using password: YES)",
         "数据库的用户名或密码不正确（错误代码：1045）"},
        {2013, "Lost connection to server during query",
         "查询时与数据库服务器的连接断开（错误代码：2013）"},
        {1146, "Table 'qzp_work.cy_tube_weights' doesn't exist", "数据表不存在（错误代码：1146）"},
        // none of the program's words: what happened in general, the code says the rest
        {1178, "The storage engine for the table doesn't support nested transactions",
         "数据库出错（错误代码：1178）"},
        // a stored routine's own message in Chinese says more than general words
        {1644, "批号不存在", "批号不存在（错误代码：1644）"},
        {1062, "重复的记录", "重复的记录（错误代码：1062）"},
        // the program's own text, no code to keep
        {0, "数据库错误", "数据库错误"},
        {0, "QMYSQL: Unable to connect", "数据库出错"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperatorDatabaseError(c.Code, QString::fromUtf8(c.Original)),
                  QString::fromUtf8(c.Shown))
            << c.Code;
}

TEST(ErrorWords, NoDatabaseErrorReachesTheOperatorInEnglish) {
    const QString english = QStringLiteral("Some English words from the client (42)");
    for (int code = 1000; code < 4200; ++code) {
        const QString shown = OperatorDatabaseError(code, english);
        EXPECT_EQ(EnglishWords(shown), QStringList()) << code << ": " << shown.toStdString();
    }
}

TEST(ErrorWords, TheOriginalTextGoesToTheLog) {
    TScratchHome home;
    const QString log = home.Path() + QStringLiteral("/words.log");
    ASSERT_TRUE(OpenLogFile(log));
    OperatorSystemError(ENOSPC);
    OperatorDatabaseError(2003, QStringLiteral("Can't connect to MySQL server on 'db' (111)"));
    CloseLog();
    const QString written = ReadTextFile(log);
    EXPECT_TRUE(written.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("Can't connect to MySQL server on 'db' (111)")))
        << written.toStdString();
}

// A file Qt could not open: the system's reason when it gave one, Qt's own English to the log.
TEST(ErrorWords, FileErrorsReadInChinese) {
    TScratchHome home;
    const QString log = home.Path() + QStringLiteral("/words.log");
    ASSERT_TRUE(OpenLogFile(log));
    ASSERT_TRUE(QDir().mkpath(home.Path() + QStringLiteral("/规则")));
    const struct {
        const char* Path;
        const char* Shown;
    } cases[] = {
        {"/缺少的文件夹/维络70D.xml", "文件或目录不存在，错误代码：2"},
        {"/规则", "无法打开文件"}, // a folder: Qt refuses before the system is asked
    };
    for (const auto& c : cases) {
        QFile file(home.Path() + QString::fromUtf8(c.Path));
        errno = 0;
        ASSERT_FALSE(file.open(QIODevice::ReadOnly)) << c.Path;
        const int err = errno;
        EXPECT_EQ(OperatorFileError(file, err), QString::fromUtf8(c.Shown)) << c.Path;
    }
    CloseLog();
    const QString written = ReadTextFile(log);
    EXPECT_TRUE(written.contains(QStringLiteral("No such file or directory")))
        << written.toStdString();
}

// What the forms say to the operator: labels, buttons, titles, list items, tooltips.
TEST(OperatorTexts, NoFormSpeaksEnglish) {
    const QStringList shownProperties = {QStringLiteral("text"),
                                         QStringLiteral("title"),
                                         QStringLiteral("windowTitle"),
                                         QStringLiteral("toolTip"),
                                         QStringLiteral("statusTip"),
                                         QStringLiteral("whatsThis"),
                                         QStringLiteral("placeholderText"),
                                         QStringLiteral("specialValueText"),
                                         QStringLiteral("suffix"),
                                         QStringLiteral("prefix")};
    int forms = 0;
    QDirIterator it(QStringLiteral(SHW_SOURCE_DIR "/src"), {QStringLiteral("*.ui")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        QDomDocument form;
        ASSERT_TRUE(form.setContent(&file)) << path.toStdString();
        ++forms;
        const QDomNodeList properties = form.elementsByTagName(QStringLiteral("property"));
        for (int i = 0; i < properties.count(); ++i) {
            const QDomElement p = properties.at(i).toElement();
            if (!shownProperties.contains(p.attribute(QStringLiteral("name"))))
                continue;
            const QDomElement s = p.firstChildElement(QStringLiteral("string"));
            if (s.isNull() || s.attribute(QStringLiteral("notr")) == QStringLiteral("true"))
                continue;
            EXPECT_EQ(EnglishWords(s.text()), QStringList())
                << QFileInfo(path).fileName().toStdString() << ": " << s.text().toStdString();
        }
    }
    EXPECT_GT(forms, 0) << "no forms found under " SHW_SOURCE_DIR;
}

} // namespace
