#include "data/row_mark.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace {

constexpr QStringView kOpen = u"/*row:";
constexpr QStringView kClose = u"*/";
constexpr int kMarkSize = 16;
constexpr int kHexDigits = 2 * kMarkSize;

void AddField(QCryptographicHash& hash, const QByteArray& field) {
    // Each field after its length: no two different sets of fields hash the same bytes.
    char size[8];
    qToLittleEndian<qint64>(field.size(), size);
    hash.addData(QByteArrayView(size, 8));
    hash.addData(field);
}

} // namespace

QByteArray RowMark(const QString& computer, const QString& logPath, const TLogBase& base, int seq,
                   const QString& sql) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char numbers[20];
    qToLittleEndian<qint64>(base.Size, numbers);
    qToLittleEndian<quint32>(base.Crc, numbers + 8);
    qToLittleEndian<qint64>(seq, numbers + 12);
    AddField(hash, computer.toUtf8());
    AddField(hash, logPath.toUtf8());
    AddField(hash, QByteArray(numbers, sizeof numbers));
    AddField(hash, sql.toUtf8());
    return hash.result().left(kMarkSize);
}

QString RowMarkedSQL(const QByteArray& mark, const QString& sql) {
    QString out;
    out.reserve(kOpen.size() + kHexDigits + kClose.size() + sql.size());
    out.append(kOpen).append(QString::fromLatin1(mark.toHex())).append(kClose).append(sql);
    return out;
}

QString RowMarkOf(QStringView statement) {
    const qsizetype end = kOpen.size() + kHexDigits;
    if (!statement.startsWith(kOpen) || statement.size() < end + kClose.size() ||
        statement.mid(end, kClose.size()) != kClose)
        return {};
    const QStringView digits = statement.mid(kOpen.size(), kHexDigits);
    for (const QChar c : digits)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return {};
    return digits.toString();
}
