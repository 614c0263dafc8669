// The mark a weighing row's statement carries in the queue: "/*row:<32 lowercase hex>*/"
// before the insert. A leading comment, so that a server (and an older build reading the
// queue) runs the statement unchanged; the writer commits the mark with the row in
// `desktop_sql_batches` and leaves out a row whose mark is already there. The mark follows
// from the record itself, so that a row queued again after a crash carries the mark of its
// first copy.
#pragma once

#include "config/append_log.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

// The 16-byte mark of the row `sql` of record `seq` of the side log `logPath` (continuing
// the complete file `base`) on this computer.
QByteArray RowMark(const QString& computer, const QString& logPath, const TLogBase& base, int seq,
                   const QString& sql);
// The statement as it is queued with its mark.
QString RowMarkedSQL(const QByteArray& mark, const QString& sql);
// The mark a queued statement starts with, as its 32 hex digits; empty when it starts with
// anything else than exactly the form above (the queue file is outside input: such a
// statement is sent as it stands, and nothing of it reaches the marks).
QString RowMarkOf(QStringView statement);
