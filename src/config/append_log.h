// The durable-append mechanism of the program's record files. A record file (a weight
// group, the partition journal, the statement queue) is kept complete in its documented
// format and rewritten whole (atomically) only now and then; every change in between is one
// entry appended to a side log beside it and synced before the change counts as made.
//
// Side log layout (little-endian):
//   header  "SHWALOG1", u64 size and u32 CRC-32 of the complete file the log continues,
//           u32 CRC-32 of the 20 bytes before it
//   entry   u32 payload length, u32 CRC-32 of the payload, payload
// A crash in the middle of an append leaves a torn or corrupt last entry: reading stops at
// the first entry that is not whole, and everything before it is kept.
//
// Compaction: MarkFold() with the new complete file, write it atomically, then Restart() the
// log on it. A power cut between the rewrite and the new log leaves a log whose header names
// the old file and whose last entry is the fold mark naming the file now there: its entries
// are all in that file, so it is simply started again. A log that no longer applies without
// such a mark (the file was restored or edited, or changes came after a fold that failed)
// holds something the file does not.
//
// The fold mark is an entry of its own, "\0SHWFOLD", u64 size and u32 CRC-32 of the complete
// file it names; it never comes back among the entries.
#pragma once

#include "platform/app_error.h"
#include "platform/synced_append.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class EAppendLog : public EAppError {
public:
    using EAppError::EAppError;
};

// Which complete file a side log continues: its size and CRC-32 (size -1: no file).
struct TLogBase {
    int64_t Size = -1;
    uint32_t Crc = 0;
    static TLogBase Of(const QByteArray& completeFile);
    static TLogBase Absent() { return {}; }
    bool operator==(const TLogBase&) const = default;
};

struct TLogContents {
    bool Exists = false;             // the log file is there
    bool Applies = false;            // ... and continues the given complete file
    std::vector<QByteArray> Entries; // whole entries, in order (empty unless Applies)
    int64_t ValidBytes = 0;          // header and whole entries
    int64_t DroppedBytes = 0;        // a torn or corrupt tail after them
    // The complete file the log's last whole entry says all its entries were folded into;
    // none when the last whole entry is not a fold mark.
    std::optional<TLogBase> FoldedInto;
};

class TAppendLog {
public:
    explicit TAppendLog(const QString& path);
    TAppendLog(const TAppendLog&) = delete;
    TAppendLog& operator=(const TAppendLog&) = delete;

    QString Path() const { return path_; }
    // "<file>.log": the side log of a record file.
    static QString SideLogOf(const QString& completeFile);

    // Reads the log without changing it (tools, and Open). A header that does not read
    // throws EAppendLog: the log is damaged, not torn, since it is created atomically.
    static TLogContents Read(const QString& path, const TLogBase& base);

    // Reads the log against `base` (the complete file as just loaded) and opens it for
    // appending: a torn tail is cut off, a log that does not apply or is missing is
    // restarted on `base`. Returns the entries to replay. Throws EAppendLog.
    // `setAsideStale`: a log that does not apply but holds entries is first renamed to
    // "<log>.damaged" and logged, unless its last entry is the fold mark of `base` (logged
    // as information). For files whose log may hold records the complete file lacks (it was
    // restored or edited); a file that is only ever rewritten with all its log's entries
    // (the queue) needs no copy of a log it has outgrown.
    std::vector<QByteArray> Open(const TLogBase& base, bool setAsideStale = false);
    bool IsOpen() const { return opened_; }
    // Where the last Open set a log aside ("" when it did not); asking clears it.
    QString TakeSetAside() { return std::exchange(setAside_, QString()); }
    // One entry, durable when the call returns. Throws EAppendLog (the entry is not in the
    // log then). Unsynced, the entry survives a killed process but may be lost in a power
    // cut (with nothing after it: the next synced entry carries it to the disk).
    void Append(const QByteArray& entry, bool sync = true);
    // Every entry so far made durable. Throws EAppendLog.
    void Sync();
    // Before the complete file is rewritten as `into`: a synced fold mark says that every
    // entry so far is in that content. Nothing is written when no log is on the disk, or
    // the log is not open. Throws EAppendLog (the file must not be rewritten then).
    void MarkFold(const TLogBase& into);
    // After the complete file was rewritten: the log starts again on the new file. The old
    // log no longer applies to it, so the new one is written (atomically replacing it) with
    // the first entry, and a load or a save costs no sync of its own.
    void Restart(const TLogBase& base);
    // The restarted log written now (its header alone), so that the next entry costs one
    // sync wherever it is written. Nothing when it was written already. Throws EAppendLog.
    void Begin() {
        if (restartPending_)
            StartAfresh();
    }
    // After a clean end, when the complete file alone holds everything: the log goes.
    void Remove();
    void Close() {
        file_.Close();
        opened_ = false;
    }

    int EntryCount() const { return entries_; }
    // The complete file the log continues (as last opened or restarted).
    const TLogBase& Base() const { return base_; }
    int64_t Size() const { return file_.Size(); }

    static QByteArray Header(const TLogBase& base);
    static QByteArray Frame(const QByteArray& entry);
    static QByteArray FoldMark(const TLogBase& into);

private:
    // The log written anew for base_, `first` (whole frames) after its header, and opened.
    void StartAfresh(const QByteArray& first = {});

    QString path_;
    platform::TSyncedAppendFile file_;
    bool opened_ = false;
    bool restartPending_ = false;
    TLogBase base_;
    int entries_ = 0;
    QString setAside_;
};
