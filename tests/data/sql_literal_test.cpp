#include "data/sql_literal.h"
#include "data/trans_query.h"

#include "db_test_support.h"

#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <dlfcn.h>

namespace {

TEST(FinishSQL, ReplacesEveryPlaceholderInOnePass) {
    struct Case {
        const char* templ;
        const char* expected;
    } cases[] = {
        // every occurrence, any letter case
        {"insert into t(a) values(:cy_no) on duplicate key update a=:CY_NO",
         "insert into t(a) values('A\\'1') on duplicate key update a='A\\'1'"},
        // a longer name is not cut at a shorter one
        {"values(:a_minw, :A_MinW_x, :a_minW)", "values(1.5, 'x', 1.5)"},
        // a value that looks like a placeholder is not scanned again
        {"select :v, :cy_no", "select ':cy_no', 'A\\'1'"},
        // quoted parts of the template are copied as they stand
        {"select ':cy_no', \"a:cy_no\", `c:cy_no`, 'it''s :x', '\\':y', :n",
         "select ':cy_no', \"a:cy_no\", `c:cy_no`, 'it''s :x', '\\':y', null"},
        {"a=:neg and b=:n", "a=-3 and b=null"},
    };
    TSQLParams params;
    params.Text(QStringLiteral("cy_no"), QStringLiteral("A'1"))
        .Number(QStringLiteral("A_minW"), QStringLiteral("1.5"))
        .Text(QStringLiteral("a_minw_x"), QStringLiteral("x"))
        .Text(QStringLiteral("v"), QStringLiteral(":cy_no"))
        .Number(QStringLiteral("neg"), QStringLiteral("-3"))
        .Null(QStringLiteral("n"));
    for (const Case& c : cases)
        EXPECT_EQ(FinishSQL(QString::fromUtf8(c.templ), params), QString::fromUtf8(c.expected))
            << c.templ;
}

TEST(FinishSQL, RefusesWhatWouldBreakTheStatement) {
    TSQLParams params;
    params.Text(QStringLiteral("a"), QStringLiteral("x"));
    EXPECT_THROW(FinishSQL(u"select :a, :b", params), ESqlTemplate);
    EXPECT_THROW(params.Text(QStringLiteral("A"), QStringLiteral("y")), ESqlTemplate);
    for (const char* bad : {"", "-", "1,5", "1.2.3", "1e5", "1; drop table t", " 1", "0x1F"})
        EXPECT_THROW(TSQLParams().Number(QStringLiteral("n"), QString::fromUtf8(bad)), ESqlTemplate)
            << bad;
    for (const char* good : {"0", "-0.5", "12.", "1234567.8"})
        EXPECT_NO_THROW(TSQLParams().Number(QStringLiteral("n"), QString::fromUtf8(good))) << good;
}

TEST(SqlStringLiteral, EscapesTheSpecialCharacters) {
    const QString text =
        QStringLiteral("a'b\"c\\d\r\n") + QChar(0) + QChar(0x1A) + QStringLiteral("包纱");
    EXPECT_EQ(SqlStringLiteral(text), QStringLiteral("'a\\'b\\\"c\\\\d\\r\\n\\0\\Z包纱'"));
    EXPECT_EQ(SqlStringLiteral(QStringLiteral("BF1\"0"), u'"'), QStringLiteral("\"BF1\\\"0\""));
}

// The client library's own escaping, called on the QMYSQL connection's handle.
class EscapeAgainstClientLibrary : public TDbTest {
protected:
    using EscapeFn = unsigned long (*)(void*, char*, const char*, unsigned long);
    using SetCharsetFn = int (*)(void*, const char*);

    void SetUpDatabase() override {
        lib_ = dlopen("libmariadb.so.3", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib_, nullptr) << "the QMYSQL plugin's client library is not loaded";
        escape_ = reinterpret_cast<EscapeFn>(dlsym(lib_, "mysql_real_escape_string"));
        setCharset_ = reinterpret_cast<SetCharsetFn>(dlsym(lib_, "mysql_set_character_set"));
        ASSERT_TRUE(escape_ && setCharset_);
        QVariant h = Db.driver()->handle();
        handle_ = *static_cast<void* const*>(h.data());
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (lib_)
            dlclose(lib_);
        TDbTest::TearDown();
    }

    QByteArray LibraryEscape(const QByteArray& in) {
        QByteArray out(in.size() * 2 + 1, Qt::Uninitialized);
        unsigned long n = escape_(handle_, out.data(), in.constData(), (unsigned long)in.size());
        out.truncate(int(n));
        return out;
    }

    void ExpectSameAsLibrary(const char* name) {
        ASSERT_EQ(setCharset_(handle_, name), 0) << name;
        for (int b = 0; b < 256; ++b) {
            QByteArray in(1, char(b));
            ASSERT_EQ(EscapeSqlBytes(in), LibraryEscape(in)) << name << " byte " << b;
        }
        const QString texts[] = {
            QStringLiteral("维络A'款\\\"线\r\n") + QChar(0) + QChar(0x1A),
            QStringLiteral("岚峪.七车间 φ38×230 白色"),
            QString::fromUtf8("emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC"),
            QStringLiteral("$#13#10 ;--'/*"),
        };
        for (const QString& t : texts) {
            QByteArray in = t.toUtf8();
            ASSERT_EQ(EscapeSqlBytes(in), LibraryEscape(in)) << name << " " << t.toStdString();
        }
        // Byte soup rich in lead bytes, continuation bytes and specials, to cover broken
        // and truncated sequences.
        const uchar alphabet[] = {0x00, 0x0A, 0x0D, 0x1A, 0x22, 0x27, 0x5C, 0x41, 0x7F, 0x80,
                                  0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                  0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
        QRandomGenerator rng(20240501);
        for (int i = 0; i < 20000; ++i) {
            QByteArray in;
            int len = 1 + int(rng.bounded(8));
            for (int k = 0; k < len; ++k)
                in.append(char(alphabet[rng.bounded(int(sizeof alphabet))]));
            ASSERT_EQ(EscapeSqlBytes(in), LibraryEscape(in))
                << name << " input " << in.toHex().toStdString();
        }
    }

    void* lib_ = nullptr;
    void* handle_ = nullptr;
    EscapeFn escape_ = nullptr;
    SetCharsetFn setCharset_ = nullptr;
};

TEST_F(EscapeAgainstClientLibrary, Utf8mb4) {
    ExpectSameAsLibrary("utf8mb4");
}

TEST_F(EscapeAgainstClientLibrary, Utf8) {
    ExpectSameAsLibrary("utf8mb3");
}

class FinishedStatementsOnServer : public TDbTest {};

TEST_F(FinishedStatementsOnServer, AwkwardTextsRoundTrip) {
    PrepareSession(Db);
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(
        QStringLiteral("create table t(id int primary key, s text, b blob) charset utf8mb4")));
    const QString texts[] = {
        QStringLiteral("it's \"quoted\""),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("nul") + QChar(0) + QStringLiteral("inside"),
        QStringLiteral("cr\rlf\ncrlf\r\n"),
        QStringLiteral("ctrl-z") + QChar(0x1A),
        QStringLiteral("包覆纱 岚峪.七车间 '\\' ：:cy_no"),
        QString::fromUtf8("\xF0\x9F\x98\x80\\'"),
        QStringLiteral("\\' or 1=1 -- "),
    };
    int id = 0;
    for (const QString& text : texts) {
        ++id;
        TSQLParams p;
        p.Number(QStringLiteral("id"), QString::number(id))
            .Text(QStringLiteral("s"), text)
            .Text(QStringLiteral("b"), text);
        const QString sql = FinishSQL(u"insert into t(id, s, b) values(:id, :s, :b)", p);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec(QStringLiteral("select s, b from t where id=%1").arg(id)));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), text);
        EXPECT_EQ(q.value(1).toByteArray(), text.toUtf8());
    }
}

// Modes factories set server-wide: the session drops those that change how the program's
// statements read (backslash escapes, double-quoted strings), and keeps the rest.
TEST_F(FinishedStatementsOnServer, SessionReadsStatementsAsTheProgramWritesThem) {
    const struct {
        const char* server;
        const char* session;
    } cases[] = {
        {"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ERROR_FOR_DIVISION_BY_ZERO",
         "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"},
        {"ANSI_QUOTES", ""},
        {"NO_BACKSLASH_ESCAPES,ANSI_QUOTES,ONLY_FULL_GROUP_BY", "ONLY_FULL_GROUP_BY"},
        {"ANSI", "REAL_AS_FLOAT,PIPES_AS_CONCAT,IGNORE_SPACE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        QSqlQuery q(Db);
        ASSERT_TRUE(
            q.exec(QStringLiteral("set session sql_mode='%1'").arg(QLatin1String(c.server))));
        PrepareSession(Db);
        ASSERT_TRUE(q.exec(QStringLiteral("select @@session.sql_mode")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QLatin1String(c.session));
        ASSERT_TRUE(q.exec(QStringLiteral("select ") + SqlStringLiteral(u"a\\'b") +
                           QStringLiteral(", \"quoted\"")))
            << q.lastError().text().toStdString();
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("a\\'b"));
        EXPECT_EQ(q.value(1).toString(), QStringLiteral("quoted"));
    }
}

} // namespace
