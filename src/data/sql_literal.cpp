/*
 * Builds complete SQL text from a template and named values. TSQLParams turns each value into a
 * literal when it is added, and FinishSQL copies the template while putting those literals in
 * place of the placeholders. Bad numbers and repeated names fail when added, missing values only
 * when the template is finished.
 */
#include "data/sql_literal.h"

namespace {

// ASCII only, so a placeholder name ends at any other letter.
bool IsNameChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'_';
}

// Needs at least one digit: "-12.5" and ".5" pass, while "-", ".", "1e5" and "1.2.3" do not.
bool IsBareNumber(QStringView s) {
    qsizetype i = 0;
    if (i < s.size() && s[i] == u'-')
        ++i;
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= u'0' && s[i] <= u'9')
            digits = true;
        else if (s[i] == u'.' && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

} // namespace

QByteArray EscapeSqlBytes(QByteArrayView bytes) {
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 8 + 2);
    for (char c : bytes) {
        // Zero means that the byte is copied as it is. A NUL byte sets the character '0', which is
        // not zero, so it is escaped too.
        char esc = 0;
        switch (c) {
        case 0:
            esc = '0';
            break;
        case '\n':
            esc = 'n';
            break;
        case '\r':
            esc = 'r';
            break;
        case '\\':
        case '\'':
        case '"':
            esc = c;
            break;
        case 0x1A:
            esc = 'Z';
            break;
        default:
            break;
        }
        if (esc) {
            out.append('\\');
            out.append(esc);
        } else {
            out.append(c);
        }
    }
    return out;
}

QString SqlStringLiteral(QStringView text, QChar quote) {
    QString s;
    s.reserve(text.size() + 8);
    s.append(quote);
    // Both kinds of quote are escaped whatever `quote` is, so the text cannot end the literal
    // early: O'Neil becomes 'O\'Neil'.
    s.append(QString::fromUtf8(EscapeSqlBytes(text.toUtf8())));
    s.append(quote);
    return s;
}

TSQLParams& TSQLParams::Put(const QString& name, const QString& literal) {
    const QString key = name.toLower();
    // Compared in lower case, so Id and ID count as the same name given twice.
    if (literals_.contains(key))
        throw ESqlTemplate(QStringLiteral("parameter :%1 given twice").arg(name));
    literals_.insert(key, literal);
    return *this;
}

TSQLParams& TSQLParams::Text(const QString& name, const QString& value) {
    return Put(name, SqlStringLiteral(value));
}

TSQLParams& TSQLParams::Number(const QString& name, const QString& formatted) {
    if (!IsBareNumber(formatted))
        throw ESqlTemplate(
            QStringLiteral("parameter :%1 is not a number: %2").arg(name, formatted));
    return Put(name, formatted);
}

TSQLParams& TSQLParams::Null(const QString& name) {
    return Put(name, QStringLiteral("null"));
}

const QString* TSQLParams::Find(QStringView name) const {
    auto it = literals_.constFind(name.toString().toLower());
    return it == literals_.constEnd() ? nullptr : &it.value();
}

// With Text("a", "b"), the template x=':a' and y=:A becomes x=':a' and y='b': the quoted part is
// copied, and the name is found without regard to case.
QString FinishSQL(QStringView templ, const TSQLParams& params) {
    QString out;
    out.reserve(templ.size() * 2);
    const qsizetype n = templ.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = templ[i];
        if (c == u'\'' || c == u'"' || c == u'`') {
            // Copy the quoted part whole; a backslash (not in `…`) or a doubled quote
            // does not end it.
            qsizetype j = i + 1;
            while (j < n) {
                // Skips the escaped character too, so that \' does not end the quoted part.
                if (templ[j] == u'\\' && c != u'`' && j + 1 < n) {
                    j += 2;
                    continue;
                }
                if (templ[j] == c) {
                    if (j + 1 < n && templ[j + 1] == c) {
                        // Both quotes are stepped over and the quoted part goes on, as in 'it''s'.
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // Includes the closing quote; when there is none, j is already n and the rest of the
            // template is copied.
            j = qMin(j + 1, n);
            out.append(templ.mid(i, j - i));
            i = j;
            continue;
        }
        // A colon before anything but a name character, as in :=, is copied as plain text.
        if (c == u':' && i + 1 < n && IsNameChar(templ[i + 1])) {
            qsizetype j = i + 1;
            // Takes the longest name, so :id2 is never read as :id followed by 2.
            while (j < n && IsNameChar(templ[j]))
                ++j;
            const QStringView name = templ.mid(i + 1, j - i - 1);
            const QString* literal = params.Find(name);
            if (!literal)
                throw ESqlTemplate(QStringLiteral("no value for :%1").arg(name.toString()));
            out.append(*literal);
            i = j;
            continue;
        }
        out.append(c);
        ++i;
    }
    return out;
}
