// Attributes of the program's XML record files, written straight into the file's bytes
// (the files are large and written often, so no DOM is built for them).
#pragma once

#include <QByteArray>
#include <QString>

// ` name="value"` with the XML escapes. Characters that XML 1.0 cannot carry at all (control
// characters other than tab and line breaks, U+FFFE, U+FFFF, lone surrogates) are left out,
// so the file always reads back.
void AppendXmlAttr(QByteArray& out, const char* name, const QString& value);
// A text read from such a file, without the characters AppendXmlAttr leaves out (a file in
// another encoding can decode to them): what is held is what will be written.
QString XmlWritable(QStringView value);
