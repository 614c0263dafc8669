#include "config/xml_attr.h"

void AppendXmlAttr(QByteArray& out, const char* name, const QString& value) {
    out += ' ';
    out += name;
    out += "=\"";
    bool plain = true;
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == u'&' || u == u'<' || u == u'>' || u == u'"') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += value.toUtf8();
    } else {
        QString escaped;
        escaped.reserve(value.size() + 16);
        for (QChar c : value) {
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
                if (c.unicode() >= 0x20)
                    escaped += c;
                break;
            }
        }
        out += escaped.toUtf8();
    }
    out += '"';
}
