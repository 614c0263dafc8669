// What went wrong, in the operator's words. The system's and the database client's own texts
// are English; the operator reads Chinese words with the code kept for whoever looks into it,
// and the original text goes to the log.
#pragma once

#include <QString>

// The words for an errno value, empty when there are none of the program's own.
QString SystemErrorWords(int code);
// "输入/输出错误，错误代码：5": the words (or "系统错误") and the code; the system's own
// text is logged.
QString OperatorSystemError(int code);

class QFileDevice;
// A file Qt could not open, read or write: the system's error `err` (errno read right after
// the failing call) when it gives one, else the kind of failure in words; Qt's own text
// (English) is logged.
QString OperatorFileError(const QFileDevice& file, int err);

// The words for an error code of the MySQL client library or the server, empty when there
// are none of the program's own.
QString DatabaseErrorWords(int code);
// A database failure as the operator reads it: the words and the code
// ("无法连接数据库服务器（错误代码：2003）"). A text of the server's own that is not English
// (a message a stored routine raises) is kept with the code. The original text is logged
// whenever the operator does not read it as it came.
QString OperatorDatabaseError(int code, const QString& original);
