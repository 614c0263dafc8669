/*
 * Escapes text for XML attributes and filters out characters XML cannot hold. AppendXmlAttr first
 * scans the value: plain text is converted in one go, anything else is rebuilt character by
 * character. XmlWritable applies the same Unwritable test without escaping, so both functions drop
 * the same characters.
 */
#include "config/xml_attr.h"

namespace {

// Whether the UTF-16 unit at i is one XML 1.0 cannot carry: control characters other than
// tab and line breaks, U+FFFE, U+FFFF and a surrogate without its partner.
bool Unwritable(QStringView value, qsizetype i) {
    const char16_t u = value[i].unicode();
    if (u < 0x20)
        return u != u'\t' && u != u'\n' && u != u'\r';
    if (u == 0xFFFE || u == 0xFFFF)
        return true;
    // Each half of a pair checks its neighbour, so D83D DE00 is kept whole, while in D83D D83D
    // DE00 only the first unit is dropped.
    if (QChar::isHighSurrogate(u))
        return i + 1 >= value.size() || !value[i + 1].isLowSurrogate();
    if (QChar::isLowSurrogate(u))
        return i == 0 || !value[i - 1].isHighSurrogate();
    return false;
}

} // namespace

// The name is written as it is, so it must already be a valid XML name.
void AppendXmlAttr(QByteArray& out, const char* name, const QString& value) {
    out += ' ';
    out += name;
    out += "=\"";
    bool plain = true;
    for (qsizetype i = 0; i < value.size() && plain; ++i) {
        const char16_t u = value[i].unicode();
        // Any surrogate, even a properly paired one, takes the slower path, where Unwritable
        // decides.
        plain = !(u < 0x20 || u == u'&' || u == u'<' || u == u'>' || u == u'"' ||
                  (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE);
    }
    if (plain) {
        out += value.toUtf8();
    } else {
        QString escaped;
        escaped.reserve(value.size() + 16);
        for (qsizetype i = 0; i < value.size(); ++i) {
            const QChar c = value[i];
            switch (c.unicode()) {
            case u'&':
                escaped += QStringLiteral("&amp;");
                break;
            case u'<':
                escaped += QStringLiteral("&lt;");
                break;
            case u'>':
                escaped += QStringLiteral("&gt;");
                break;
            case u'"':
                escaped += QStringLiteral("&quot;");
                break;
            // A parser turns a literal tab or line break in an attribute into a space; character
            // references survive reading.
            case u'\t':
                escaped += QStringLiteral("&#9;");
                break;
            case u'\n':
                escaped += QStringLiteral("&#10;");
                break;
            case u'\r':
                escaped += QStringLiteral("&#13;");
                break;
            default:
                if (!Unwritable(value, i))
                    escaped += c;
                break;
            }
        }
        out += escaped.toUtf8();
    }
    out += '"';
}

QString XmlWritable(QStringView value) {
    qsizetype i = 0;
    while (i < value.size() && !Unwritable(value, i))
        ++i;
    if (i == value.size())
        return value.toString();
    QString out = value.first(i).toString();
    // Neighbours are looked up in the original value, not in the output: in D83D 0001 DE00 all
    // three units go, and the two halves never join into a new character.
    for (; i < value.size(); ++i)
        if (!Unwritable(value, i))
            out += value[i];
    return out;
}
