/*
 * Encodes a table of texts into several code pages and compares the bytes, then checks long runs
 * by length alone. A second test gives an unknown and an empty encoding name to both the query and
 * the encoder: the query answers false, the encoder throws.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

// "a😀b张" in GBK gives "a?b" and d5c5: the emoji takes two UTF-16 units in a QString but must yield
// one question mark, not two. " gbk " shows that blanks and letter case in the name do not matter.
TEST(CodePage, EncodesAndMarksWhatTheCodePageCannotHold) {
    struct Case {
        QString text;
        const char* encoding;
        QByteArray bytes;
    } cases[] = {
        {QStringLiteral("张三"), "GBK", QByteArray::fromHex("d5c5c8fd")},
        {QStringLiteral("a😀b张"), "GBK", QByteArray("a?b") + QByteArray::fromHex("d5c5")},
        {QStringLiteral("😀😀"), "GBK", QByteArray("??")},
        {QStringLiteral("𠀀"), "GB18030", QByteArray::fromHex("95328236")},
        {QStringLiteral("é=1"), "ASCII", QByteArray("?=1")},
        {QStringLiteral("张"), " gbk ", QByteArray::fromHex("d5c5")},
        {QStringLiteral("张"), "UTF-8", QStringLiteral("张").toUtf8()},
        {QString(), "GBK", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        EXPECT_EQ(platform::EncodeText(c.text, QString::fromLatin1(c.encoding)).toHex(),
                  c.bytes.toHex());
    }
    // Many replacements in a row, and a long text.
    EXPECT_EQ(
        platform::EncodeText(QStringLiteral("😀").repeated(2000), QStringLiteral("GBK")).size(),
        2000);
    // Two GBK bytes per character: 5000 characters give 10000 bytes.
    EXPECT_EQ(platform::EncodeText(QString(5000, u'张'), QStringLiteral("GBK")).size(), 10000);
}

TEST(CodePage, UnknownEncodingsAreAnError) {
    EXPECT_FALSE(platform::IsKnownEncoding(QStringLiteral("NO-SUCH-CODEPAGE")));
    EXPECT_FALSE(platform::IsKnownEncoding(QString()));
    EXPECT_TRUE(platform::IsKnownEncoding(QStringLiteral("GBK")));
    EXPECT_THROW(platform::EncodeText(QStringLiteral("x"), QStringLiteral("NO-SUCH-CODEPAGE")),
                 platform::EUnknownEncoding);
    EXPECT_THROW(platform::EncodeText(QStringLiteral("x"), QString()), platform::EUnknownEncoding);
}

} // namespace
