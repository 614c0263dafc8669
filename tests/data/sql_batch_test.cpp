#include "data/sql_batch.h"

#include <gtest/gtest.h>

namespace {

const QString kMark = QStringLiteral("/*row:0123456789abcdef0123456789abcdef*/");

// Whether a queued text may share a round trip with others, and where the statement proper
// ends: a ";" the server would take as the end of a statement must never be missed, or two
// statements would count as one piece and every answer after them would be misread.
TEST(StatementShape, SingleOnlyWhenTheServerReadsExactlyOneStatement) {
    struct Case {
        const char* sql;
        bool single;
        const char* proper; // the statement without its end (single ones)
    } cases[] = {
        {"insert into t(v) values('a')", true, "insert into t(v) values('a')"},
        {"insert into t(v) values('a');", true, "insert into t(v) values('a')"},
        {"insert into t(v) values('a') ; -- done\r\n  /* c */ ", true,
         "insert into t(v) values('a')"},
        {"delete from t where v='a;b'", true, "delete from t where v='a;b'"},
        {"delete from t where v=\"a;b\"", true, "delete from t where v=\"a;b\""},
        {"delete from `a;b` where 1", true, "delete from `a;b` where 1"},
        {"delete from t where v='it\\'s; x'", true, "delete from t where v='it\\'s; x'"},
        {"delete from t where v='it''s; x'", true, "delete from t where v='it''s; x'"},
        {"delete from t /* ; */ where 1", true, "delete from t /* ; */ where 1"},
        {"delete from t -- ;\r\nwhere 1", true, "delete from t -- ;\r\nwhere 1"},
        {"delete from t # ;\nwhere 1", true, "delete from t # ;\nwhere 1"},
        // A CR alone ends no comment: what follows it is still the comment.
        {"delete from t where 1 # x\r; delete from t", true, "delete from t where 1"},
        {"delete from t where 1 --\x7f; x", true, "delete from t where 1"},
        {"insert into t(v) values('a'); insert into t(v) values('b')", false, nullptr},
        {"insert into t(v) values('a');;", false, nullptr},
        // "--" without a blank after it starts no comment.
        {"update t set n=1--1; delete from t", false, nullptr},
        {"delete from t where v='a\\'; delete from t", false, nullptr},
        {"delete from t where v='open", false, nullptr},
        {"delete from t /* open", false, nullptr},
        {"delete from t where v=`x", false, nullptr},
        // Code the server runs or skips by its version: not read here.
        {"insert into t(v) values('a') /*!50000 ; delete from t */", false, nullptr},
        {"/*M!100000 delete from t */", false, nullptr},
    };
    for (const Case& c : cases) {
        const QString sql = QString::fromUtf8(c.sql);
        SCOPED_TRACE(c.sql);
        const TStatementShape shape = ShapeOf(sql);
        EXPECT_EQ(shape.Single, c.single);
        if (c.single && shape.Single) {
            EXPECT_EQ(sql.left(shape.End), QString::fromUtf8(c.proper));
        }
    }
    const QString nul =
        QStringLiteral("delete from t where v='a'") + QChar(0) + QStringLiteral("; delete from t");
    EXPECT_FALSE(ShapeOf(nul).Single);
}

// Only a row of plain literals may join the rows of another insert: anything the server
// evaluates (a function, a subquery, a default) or any other clause keeps its statement.
TEST(StatementShape, ARowInsertOfLiteralsIsFoundBehindItsMark) {
    struct Case {
        QString sql;
        const char* row; // the row as it joins another insert, or none
    } cases[] = {
        {QStringLiteral("insert into t(a, b, c) values('x', -1.5, null)"), "('x', -1.5, null)"},
        {kMark +
             QStringLiteral("insert into lcy_weight_rec(cy_no, gross_w) values('CY;1', 1000.5)"),
         "('CY;1', 1000.5)"},
        {QStringLiteral("INSERT INTO `db`.`t` (`a`) VALUES ('\\'')  ;"), "('\\'')"},
        {QStringLiteral("insert into t values(1, 'a')"), "(1, 'a')"},
        {QStringLiteral("insert into t(a) value (7)"), "(7)"},
        {QStringLiteral("insert into t(a) values(now())"), nullptr},
        {QStringLiteral("insert into t(a) values(default)"), nullptr},
        {QStringLiteral("insert into t(a) values((select 1))"), nullptr},
        {QStringLiteral("insert into t(a) values(1e5)"), nullptr},
        {QStringLiteral("insert into t(a) values(0x1F)"), nullptr},
        {QStringLiteral("insert into t(a) values(1), (2)"), nullptr},
        {QStringLiteral("insert into t(a) values(1) on duplicate key update a=1"), nullptr},
        {QStringLiteral("insert ignore into t(a) values(1)"), nullptr},
        {QStringLiteral("insert into t(a) select 1"), nullptr},
        {QStringLiteral("insert into t /* c */ (a) values(1)"), nullptr},
        {QStringLiteral("replace into t(a) values(1)"), nullptr},
        {QStringLiteral("update t set a=1"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.toStdString());
        const TStatementShape shape = ShapeOf(c.sql);
        ASSERT_TRUE(shape.Single);
        if (!c.row) {
            EXPECT_EQ(shape.Row, -1);
            continue;
        }
        ASSERT_GE(shape.Row, 0);
        EXPECT_EQ(c.sql.mid(shape.Row, shape.End - shape.Row), QString::fromUtf8(c.row));
        EXPECT_TRUE(c.sql.mid(shape.Start).startsWith(u"insert", Qt::CaseInsensitive));
    }
}

// The rows of consecutive inserts with the same text before their row become one insert;
// whatever stands between them, or another column list, starts a piece of its own, so the
// statements keep their order. Each piece names the queued statements it holds.
TEST(BatchText, MergesConsecutiveRowsIntoTheSameColumnsAndKeepsTheOrder) {
    const QString a1 = QStringLiteral("insert into t(v) values('1')");
    const QString a2 = kMark + QStringLiteral("insert into t(v) values('2')");
    const QString b = QStringLiteral("insert into t(id, v) values(9, '3')");
    const QString a3 = QStringLiteral("insert into t(v) values('4');");
    const QString d = QStringLiteral("delete from t where v='1'");
    const QString a4 = QStringLiteral("insert into t(v) values('5')");
    const QString batch[] = {a1, a2, b, a3, d, a4};

    TBatchText merged(true), apart(false);
    for (TBatchText* text : {&merged, &apart}) {
        text->AddOwn(QStringLiteral("start transaction"));
        for (int i = 0; i < 6; ++i)
            text->Add(batch[i], ShapeOf(batch[i]), i);
        text->AddOwn(QStringLiteral("commit"));
    }
    EXPECT_EQ(merged.Text(), QStringLiteral("start transaction;\n"
                                            "insert into t(v) values('1'),('2');\n"
                                            "insert into t(id, v) values(9, '3');\n"
                                            "insert into t(v) values('4');\n"
                                            "delete from t where v='1';\n"
                                            "insert into t(v) values('5');\n"
                                            "commit"));
    const int first[] = {-1, 0, 2, 3, 4, 5, -1}, count[] = {0, 2, 1, 1, 1, 1, 0};
    ASSERT_EQ(merged.Pieces(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(merged.FirstOf(i), first[i]) << i;
        EXPECT_EQ(merged.CountOf(i), count[i]) << i;
    }

    // Unmerged, each statement is a piece as it was queued, without its end.
    ASSERT_EQ(apart.Pieces(), 8);
    const QString sep = QStringLiteral(";\n");
    EXPECT_EQ(apart.Text(), QStringLiteral("start transaction") + sep + a1 + sep + a2 + sep + b +
                                sep + a3.chopped(1) + sep + d + sep + a4 + sep +
                                QStringLiteral("commit"));
    for (int i = 1; i < 7; ++i)
        EXPECT_EQ(apart.FirstOf(i), i - 1);
}

} // namespace
