// Text in the code pages of the factory's other programs (spreadsheets on Chinese Windows
// read GBK, code page 936).
#pragma once

#include <QByteArray>
#include <QString>

#include "platform/app_error.h"

namespace platform {

// An encoding the system does not know.
class EUnknownEncoding : public EAppError {
public:
    explicit EUnknownEncoding(const QString& encoding)
        : EAppError(QStringLiteral("unknown encoding: ") + encoding), encoding_(encoding) {}
    QString Encoding() const { return encoding_; }

private:
    QString encoding_;
};

// The text in `encoding` (an iconv name such as "GBK", "GB18030", "UTF-8"); every character
// that the encoding cannot hold becomes "?". Throws EUnknownEncoding.
QByteArray EncodeText(const QString& text, const QString& encoding);

// Whether EncodeText knows the encoding.
bool IsKnownEncoding(const QString& encoding);

} // namespace platform
