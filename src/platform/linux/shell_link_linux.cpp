// Launcher entries as freedesktop .desktop files.
#include "platform/shell_link.h"

#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace platform {

namespace {

// A value of a key of type string/localestring: escapes of the entry format.
QString EscapeValue(const QString& s) {
    QString out;
    for (QChar c : s) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The program part of Exec: quoted when it holds a reserved character, with the
// quoting rules of the entry format; then the value escapes on top.
QString QuoteExecProgram(const QString& path) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (QChar c : path)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString quoted;
    if (needsQuotes) {
        quoted = QStringLiteral("\"");
        for (QChar c : path) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        quoted += u'"';
    } else {
        quoted = path;
    }
    // "%" introduces field codes in Exec.
    quoted.replace(u'%', QStringLiteral("%%"));
    return EscapeValue(quoted);
}

} // namespace

int WriteShellLink(const TShellLink& link, const QString& linkFile) {
    QString name =
        link.Description.isEmpty() ? QFileInfo(link.Target).completeBaseName() : link.Description;
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n");
    text += QStringLiteral("Name=") + EscapeValue(name) + u'\n';
    if (!link.Description.isEmpty())
        text += QStringLiteral("Comment=") + EscapeValue(link.Description) + u'\n';
    QString exec = QuoteExecProgram(link.Target);
    if (!link.Arguments.isEmpty())
        exec += u' ' + EscapeValue(QString(link.Arguments).replace(u'%', QStringLiteral("%%")));
    text += QStringLiteral("Exec=") + exec + u'\n';
    if (!link.WorkingFolder.isEmpty())
        text += QStringLiteral("Path=") + EscapeValue(link.WorkingFolder) + u'\n';
    if (!link.IconFile.isEmpty())
        text += QStringLiteral("Icon=") + EscapeValue(link.IconFile) + u'\n';
    text += QStringLiteral("Terminal=false\n");

    if (int rc = WriteFileAtomically(linkFile, text.toUtf8(), TFileAccess::Shared))
        return rc;
    // Desktops only start entries that are marked executable.
    if (!QFile::setPermissions(linkFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther))
        return errno ? errno : EPERM;
    return 0;
}

} // namespace platform
