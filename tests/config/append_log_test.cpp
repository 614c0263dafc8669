// The side log of the record files: entries survive reopening, a torn or corrupt tail is
// dropped without losing what came before, and a log that a finished compaction left
// behind is not replayed.
#include "config/append_log.h"

#include "config/log_writer.h"
#include "platform/synced_append.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray ReadAllBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAllBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

class AppendLog : public ::testing::Test {
protected:
    QString Path() const { return home.Path() + QStringLiteral("/journal.xml.log"); }
    TScratchHome home;
    const TLogBase base = TLogBase::Of("<WEIGHTS/>");
    const std::vector<QByteArray> entries{"first", QByteArray(300, 'x'), "3", "记录四"};
};

TEST_F(AppendLog, EntriesComeBackInOrderAfterReopening) {
    {
        TAppendLog log(Path());
        EXPECT_TRUE(log.Open(base).empty());
        for (const QByteArray& e : entries)
            log.Append(e);
        EXPECT_EQ(log.EntryCount(), 4);
    }
    TAppendLog log(Path());
    EXPECT_EQ(log.Open(base), entries);
    log.Append("five");
    const TLogContents c = TAppendLog::Read(Path(), base);
    ASSERT_EQ(c.Entries.size(), 5u);
    EXPECT_EQ(c.Entries.back(), "five");
    EXPECT_EQ(c.DroppedBytes, 0);
}

TEST_F(AppendLog, ATornLastEntryIsDroppedAtEveryBytePosition) {
    {
        TAppendLog log(Path());
        log.Open(base);
        for (const QByteArray& e : entries)
            log.Append(e);
    }
    const QByteArray whole = ReadAllBytes(Path());
    const qsizetype lastFrame = whole.size() - TAppendLog::Frame(entries.back()).size();
    const std::vector<QByteArray> kept(entries.begin(), entries.end() - 1);
    for (qsizetype cut = lastFrame; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        WriteAllBytes(Path(), whole.left(cut));
        const TLogContents c = TAppendLog::Read(Path(), base);
        EXPECT_EQ(c.Entries, kept);
        EXPECT_EQ(c.ValidBytes, lastFrame);
        EXPECT_EQ(c.DroppedBytes, cut - lastFrame);

        // Opening cuts the torn tail, so the next entry follows the whole ones.
        TAppendLog log(Path());
        EXPECT_EQ(log.Open(base), kept);
        log.Append("again");
        std::vector<QByteArray> expected = kept;
        expected.push_back("again");
        EXPECT_EQ(TAppendLog::Read(Path(), base).Entries, expected);
    }
}

TEST_F(AppendLog, ACorruptLastEntryIsDropped) {
    {
        TAppendLog log(Path());
        log.Open(base);
        for (const QByteArray& e : entries)
            log.Append(e);
    }
    QByteArray data = ReadAllBytes(Path());
    const qsizetype lastFrame = data.size() - TAppendLog::Frame(entries.back()).size();
    struct Case {
        const char* what;
        qsizetype at;
    } cases[] = {{"length", lastFrame}, {"checksum", lastFrame + 5}, {"payload", data.size() - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray spoilt = data;
        spoilt[c.at] = char(spoilt[c.at] ^ 0x5a);
        WriteAllBytes(Path(), spoilt);
        EXPECT_EQ(TAppendLog::Read(Path(), base).Entries,
                  std::vector<QByteArray>(entries.begin(), entries.end() - 1));
    }
}

TEST_F(AppendLog, ALogOfAnotherCompleteFileIsNotReplayedAndStartsAgain) {
    {
        TAppendLog log(Path());
        log.Open(base);
        log.Append("old");
    }
    // The complete file was rewritten (with "old" in it) but the crash came before Restart.
    const TLogBase rewritten = TLogBase::Of("<WEIGHTS><W/></WEIGHTS>");
    TLogContents c = TAppendLog::Read(Path(), rewritten);
    EXPECT_TRUE(c.Exists);
    EXPECT_FALSE(c.Applies);
    EXPECT_TRUE(c.Entries.empty());

    // Its entries are not overwritten by the next one: the log is set aside, and said so.
    const QByteArray oldLog = ReadAllBytes(Path());
    const QString logFile = home.Path() + QStringLiteral("/run.log");
    ASSERT_TRUE(OpenLogFile(logFile));
    TAppendLog log(Path());
    EXPECT_TRUE(log.Open(rewritten, true).empty());
    log.Append("new");
    c = TAppendLog::Read(Path(), rewritten);
    EXPECT_EQ(c.Entries, std::vector<QByteArray>{"new"});
    EXPECT_EQ(ReadAllBytes(Path() + QStringLiteral(".damaged")), oldLog);
    CloseLog();
    EXPECT_TRUE(
        QString::fromUtf8(ReadAllBytes(logFile)).contains(Path() + QStringLiteral(".damaged")));

    // A restart writes nothing until the next entry: the old log just no longer applies.
    log.Restart(TLogBase::Absent());
    EXPECT_FALSE(TAppendLog::Read(Path(), TLogBase::Absent()).Applies);
    EXPECT_EQ(TAppendLog::Read(Path(), rewritten).Entries, std::vector<QByteArray>{"new"});
    log.Append("after");
    c = TAppendLog::Read(Path(), TLogBase::Absent());
    EXPECT_TRUE(c.Applies);
    EXPECT_EQ(c.Entries, std::vector<QByteArray>{"after"});
    log.Remove();
    EXPECT_FALSE(QFile::exists(Path()));
    EXPECT_FALSE(TAppendLog::Read(Path(), base).Exists);
}

TEST_F(AppendLog, ADamagedHeaderIsAnErrorAndTheFileIsKept) {
    const QByteArray junk = "not a side log at all, but long enough";
    WriteAllBytes(Path(), junk);
    TAppendLog log(Path());
    try {
        log.Open(base);
        FAIL() << "no error";
    } catch (const EAppendLog& e) {
        EXPECT_TRUE(e.Message().contains(Path()));
    }
    EXPECT_EQ(ReadAllBytes(Path()), junk);
    EXPECT_THROW(log.Append("x"), EAppendLog);
}

TEST_F(AppendLog, ALogWithoutEntriesOfAnotherFileIsJustReplaced) {
    // Nor a log of entries where the caller's file always holds them (the queue).
    {
        TAppendLog log(Path());
        log.Open(base);
        log.Append("folded");
    }
    TAppendLog log(Path());
    EXPECT_TRUE(log.Open(TLogBase::Absent()).empty());
    log.Append("x");
    WriteAllBytes(Path(), TAppendLog::Header(base));
    EXPECT_TRUE(log.Open(TLogBase::Absent(), true).empty());
    log.Append("y");
    EXPECT_FALSE(QFile::exists(Path() + QStringLiteral(".damaged")));
}

// A fold writes its mark before the complete file: a log the power left between a fold and
// the new log is started again; one that holds more than the file now there is kept aside.
TEST_F(AppendLog, ALogFoldedIntoItsFileIsStartedAgainAndOnlyAnotherIsKeptAside) {
    const TLogBase folded = TLogBase::Of("<WEIGHTS><W/><W/></WEIGHTS>");
    const TLogBase restored = TLogBase::Of("<WEIGHTS><OLD/></WEIGHTS>");
    const struct {
        const char* what;
        TLogBase onDisk;       // the complete file found at the next start
        bool changesAfterFold; // the fold failed after the mark, changes went on
        std::vector<QByteArray> replayed;
        bool keptAside;
    } cases[] = {
        {"the fold landed, the new log did not", folded, false, {}, false},
        {"the fold never landed", base, false, {"a", "b"}, false},
        {"the fold never landed, changes went on", base, true, {"a", "b", "c"}, false},
        {"changes after the mark", folded, true, {}, true},
        {"an older copy put in the file's place", restored, false, {}, true},
    };
    const QString logFile = home.Path() + QStringLiteral("/run.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path());
        QFile::remove(Path() + QStringLiteral(".damaged"));
        {
            TAppendLog log(Path());
            log.Open(base);
            log.Append("a");
            log.Append("b");
            log.MarkFold(folded);
            EXPECT_EQ(log.EntryCount(), 2);
            if (c.changesAfterFold)
                log.Append("c");
        }
        const QByteArray before = ReadAllBytes(Path());
        ASSERT_TRUE(OpenLogFile(logFile));
        TAppendLog log(Path());
        EXPECT_EQ(log.Open(c.onDisk, true), c.replayed);
        const QString aside = log.TakeSetAside();
        CloseLog();
        const QString told = QString::fromUtf8(ReadAllBytes(logFile));
        if (c.keptAside) {
            EXPECT_EQ(aside, Path() + QStringLiteral(".damaged"));
            EXPECT_EQ(ReadAllBytes(aside), before);
            EXPECT_TRUE(told.contains(aside)) << told.toStdString();
        } else {
            EXPECT_TRUE(aside.isEmpty()) << aside.toStdString();
            EXPECT_FALSE(QFile::exists(Path() + QStringLiteral(".damaged")));
        }
        EXPECT_TRUE(log.TakeSetAside().isEmpty());
        log.Append("next");
        std::vector<QByteArray> expected = c.replayed;
        expected.push_back("next");
        EXPECT_EQ(TAppendLog::Read(Path(), c.onDisk).Entries, expected);
    }
}

// Two folds with no change between them: the outgrown log still on the disk is replaced
// with the second mark, so that after the second rewrite it is not taken for a stranger.
TEST_F(AppendLog, ASecondFoldBeforeAnyChangeRenewsTheOutgrownLog) {
    const TLogBase first = TLogBase::Of("<WEIGHTS><W/></WEIGHTS>");
    const TLogBase second = TLogBase::Of("<WEIGHTS/>");
    TAppendLog log(Path());
    log.Open(base);
    log.Append("a");
    log.MarkFold(first);
    log.Restart(first);
    log.MarkFold(second);
    {
        TAppendLog next(Path());
        EXPECT_TRUE(next.Open(second, true).empty());
        EXPECT_TRUE(next.TakeSetAside().isEmpty());
    }
    EXPECT_FALSE(QFile::exists(Path() + QStringLiteral(".damaged")));

    // Without a log on the disk a fold writes none.
    QFile::remove(Path());
    TAppendLog fresh(Path());
    fresh.Open(base);
    fresh.MarkFold(first);
    EXPECT_FALSE(QFile::exists(Path()));
}

// A link planted where the log belongs is refused by name; neither the file it points to
// (another log of the same content, or any file) nor the link is written.
TEST_F(AppendLog, ALinkInTheLogsPlaceIsAnErrorThatNamesIt) {
    const QString validLog = home.Path() + QStringLiteral("/elsewhere.log");
    {
        TAppendLog other(validLog);
        other.Open(base);
        other.Append("theirs");
    }
    const QString plainFile = home.Path() + QStringLiteral("/notes.txt");
    WriteAllBytes(plainFile, "keep me");
    for (const QString& target : {validLog, plainFile}) {
        SCOPED_TRACE(target.toStdString());
        const QByteArray before = ReadAllBytes(target);
        QFile::remove(Path());
        ASSERT_TRUE(QFile::link(target, Path()));
        TAppendLog log(Path());
        try {
            log.Open(base);
            log.Append("mine");
            ADD_FAILURE() << "written through the link";
        } catch (const EAppendLog& e) {
            EXPECT_TRUE(e.Message().contains(Path())) << e.Message().toStdString();
        }
        EXPECT_THROW(TAppendLog::Read(Path(), base), EAppendLog);
        platform::TSyncedAppendFile file;
        EXPECT_EQ(file.Open(Path()), ELOOP);
        EXPECT_EQ(ReadAllBytes(target), before);
        EXPECT_TRUE(QFileInfo(Path()).isSymLink());
    }
}

TEST_F(AppendLog, ZeroLengthEntriesAreATornTailAndAreNeverWritten) {
    {
        TAppendLog log(Path());
        log.Open(base);
        log.Append("one");
        EXPECT_THROW(log.Append(QByteArray()), EAppendLog);
        log.Append("two");
    }
    const qint64 whole = QFileInfo(Path()).size();
    // A crash can leave the file longer than what was written, the rest zeros (sparse here,
    // so the test costs no disk). Reading must neither take the zeros for entries nor hold
    // the file in memory.
    const qint64 zeros = qint64(96) << 20;
    ASSERT_EQ(::truncate(QFile::encodeName(Path()).constData(), whole + zeros), 0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const TLogContents c = TAppendLog::Read(Path(), base);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(c.Entries, (std::vector<QByteArray>{"one", "two"}));
    EXPECT_EQ(c.ValidBytes, whole);
    EXPECT_EQ(c.DroppedBytes, zeros);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB more at the peak";

    TAppendLog log(Path());
    EXPECT_EQ(log.Open(base), (std::vector<QByteArray>{"one", "two"}));
    EXPECT_EQ(QFileInfo(Path()).size(), whole);
}

TEST_F(AppendLog, ALogBeyondTheBoundIsAnErrorNotAnAllocation) {
    // Whole entries, each valid, more of them than any record file holds before its fold.
    QFile f(Path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(TAppendLog::Header(base));
    const QByteArray frame = TAppendLog::Frame(QByteArray(1 << 20, 'w'));
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(f.write(frame), frame.size());
    f.close();
    try {
        TAppendLog::Read(Path(), base);
        FAIL() << "read whole";
    } catch (const EAppendLog& e) {
        EXPECT_TRUE(e.Message().contains(Path()));
    }
}

} // namespace
