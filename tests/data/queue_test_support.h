// The background writer's progress record, as the queue tests write it by hand.
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <zlib.h>

// `done` head lines of the queue file content `forFile` are sent.
inline QByteArray ProgressRecord(const QByteArray& forFile, quint32 done) {
    char rec[24];
    auto crc = [](const char* p, int n) {
        return quint32(crc32(0L, reinterpret_cast<const Bytef*>(p), uInt(n)));
    };
    qToLittleEndian<quint32>(0x51574853, rec);
    qToLittleEndian<qint64>(forFile.size(), rec + 4);
    qToLittleEndian<quint32>(crc(forFile.constData(), int(forFile.size())), rec + 12);
    qToLittleEndian<quint32>(done, rec + 16);
    qToLittleEndian<quint32>(crc(rec, 20), rec + 20);
    return QByteArray(rec, 24);
}
