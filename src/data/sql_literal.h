// Finished statement texts: templates with ":name" placeholders turned into complete SQL
// with every value written as a literal. Used for the statements handed to the background
// writer, which must survive in a text file; everything else binds its parameters.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringView>

#include "platform/app_error.h"

// The bytes escaped exactly as the MySQL client library's mysql_real_escape_string does for
// a connection in utf8 or utf8mb4: NUL, LF, CR, backslash, both quotes and Ctrl-Z get a
// backslash, every other byte is copied. (No byte of a multi-byte UTF-8 character is below
// 0x80, so valid or not, such bytes never hide or form a special character.)
QByteArray EscapeSqlBytes(QByteArrayView bytes);

// A MySQL string literal of the text's UTF-8 bytes, enclosed in `quote` (' or ").
QString SqlStringLiteral(QStringView text, QChar quote = u'\'');

// A template that names a placeholder without a value, a number that is not a number, or
// a value given twice.
class ESqlTemplate : public EAppError {
public:
    using EAppError::EAppError;
};

// Values of a template's placeholders; names without the colon, letter case ignored.
class TSQLParams {
public:
    // A string literal (texts, dates and date-times formatted by the caller).
    TSQLParams& Text(const QString& name, const QString& value);
    // A number written bare, in the caller's format ("12.5", "-3", "1.09"). Anything but
    // an optional minus, digits and at most one decimal point is refused.
    TSQLParams& Number(const QString& name, const QString& formatted);
    TSQLParams& Null(const QString& name);

    // The literal for a placeholder name, or nullptr.
    const QString* Find(QStringView name) const;

private:
    TSQLParams& Put(const QString& name, const QString& literal);
    QHash<QString, QString> literals_; // lower-case name -> literal
};

// Replaces every placeholder of the template (a colon and a name of letters, digits and
// "_", in any letter case) by its literal, in one pass, so text coming from a value is
// never scanned again. Quoted parts of the template itself ('…', "…", `…`) are copied
// unchanged. A placeholder without a value throws ESqlTemplate.
QString FinishSQL(QStringView templ, const TSQLParams& params);
