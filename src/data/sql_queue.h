// The background writer's queue on disk: "pending.sql" holds one finished statement a line
// (line breaks escaped), "pending.progress" counts the head lines done since the file was
// last rewritten, and "pending.failed.sql" keeps the statements the server refused for good.
// Not thread-safe: the writer serialises every call.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>

class TSqlQueueFile {
public:
    explicit TSqlQueueFile(const QString& pendingFile);

    QString PendingFile() const { return pendingFile_; }
    QString FailedFile() const;   // "pending.failed.sql" beside the queue
    QString ProgressFile() const; // "pending.progress" beside the queue

    // The queue the previous run left: the file without the head lines its progress record
    // counts, when the record is whole and was written for exactly this file content.
    void Load();

    const QStringList& Lines() const { return lines_; } // as stored (escaped)
    bool IsEmpty() const { return lines_.isEmpty(); }
    QString Head() const { return Unescape(lines_.first()); }

    // Appends and rewrites the file; false (the statement kept in memory) with `error` set
    // when the file cannot be written.
    bool Append(const QString& sql, QString* error);
    // The head is done: one small write of the progress record; the file itself is
    // rewritten when the queue runs empty and every few seconds (failures go to the log).
    void HeadDone();
    // The file still holds head lines that are done (the progress record counts them).
    bool Lags() const { return headDone_ > 0; }
    // The file rewritten to hold exactly the queue.
    bool Rewrite(QString* error);
    // Adds the statement with a comment line (time and `note`) to the failed file.
    bool SetAside(const QString& sql, const QString& note, QString* error);

    // A statement on one line and back: CR LF becomes "$#13#10"; a "$" that starts a "$#"
    // becomes "$#36#", so a statement that holds such a text itself comes back unchanged.
    static QString Escape(const QString& sql);
    static QString Unescape(const QString& line);

private:
    void WriteProgress();

    const QString pendingFile_;
    QStringList lines_;
    // The file lags behind the queue while it drains: its first headDone_ lines are done,
    // as the progress record says.
    int headDone_ = 0;
    quint32 fileCrc_ = 0;
    qint64 fileSize_ = 0;
    QElapsedTimer sinceRewrite_;
    QFile progress_;
};
