// The pieces of the power-cut runs: the file system that loses what was not synced, a home
// for the program on it, children that each run in a boot of their own, and the tally that
// each run prints.
#pragma once

#include "test_support.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>

// The power-cut file system program: $SHW_POWERCUT_FS, else the one this build made; "" when
// there is none.
QString PowerCutFsProgram();
// Why power cuts cannot be made here (no program, no /dev/fuse, not root); "" when they can.
QString PowerCutsUnavailable();

// Cuts per run ($SHW_POWER_CUTS, else `fallback`) and the seed ($SHW_POWER_CUT_SEED, else a
// random one; printed by the runs so that a run can be made again).
int PowerCutsPerRun(int fallback);
unsigned PowerCutSeed();

// One mount of the power-cut file system, unmounted when it goes.
class TPowerCutFs {
public:
    TPowerCutFs();
    ~TPowerCutFs();
    TPowerCutFs(const TPowerCutFs&) = delete;
    TPowerCutFs& operator=(const TPowerCutFs&) = delete;

    // Mounts an empty file system on a fresh folder; waits for "ready".
    bool Mount(QString* error);
    // The power goes: what was not synced is lost. Only with nothing running on the mount.
    // Returns what the file system said ("cut N"), empty with `error` set on failure.
    QByteArray Cut(QString* error);
    QString Root() const { return root_; }

private:
    bool ReadLine(QByteArray* line, int ms);
    void Unmount();

    QTemporaryDir dir_;
    QString root_;
    QProcess fs_;
    QByteArray out_;
};

// HOME and the XDG folders of this process (and so of the children it starts) on the mount,
// put back when it goes. The program folders are created and synced.
class TPowerCutHome {
public:
    explicit TPowerCutHome(const QString& root);
    QString Path() const { return path_; }

private:
    QString path_;
    THomeVariables variables_;
};

// Every folder and file below `root` (`root` included) synced, so that what a test set up
// itself survives every cut.
void SyncTree(const QString& root);
// A whole file written and synced, with its folder; false on failure.
bool WriteDurably(const QString& path, const QByteArray& data);
// global.cfg in the program's global folder naming that server and database, durably.
bool WriteDurableGlobalCfg(int port, const QString& database);

// The tree below `from` copied to a fresh folder `to` (on the normal disk): the checks read
// what a cut left without writing to the mount, and without the program's loads changing it.
bool CopyTree(const QString& from, const QString& to);
// Files a run leaves behind below `root`: temporary files of whole-file writes, and files set
// aside as damaged.
QStringList TemporaryFiles(const QString& root);
QStringList SetAsideFiles(const QString& root);

// The machine as each child sees it after a power cut: a boot id of its own (the program
// trusts what was written unsynced in the same boot) and clocks since boot that start
// `downtime` after the cut (the program tells files of an earlier boot by their time; a real
// machine is down for a while).
class TBoots {
public:
    explicit TBoots(std::mt19937& rng, std::chrono::milliseconds downtime = {});
    void NextBoot(); // after a cut
    QString File() const { return file_; }
    // The lines for /proc/self/timens_offsets of a child started now; waits first until the
    // downtime since the cut is over.
    QByteArray ClockOffsets() const;

private:
    std::mt19937& rng_;
    std::chrono::nanoseconds downtime_;
    QTemporaryDir dir_;
    QString file_;
    int64_t bootedAt_ = 0;    // CLOCK_BOOTTIME of this machine at the last cut, ns
    int64_t monotonicAt_ = 0; // CLOCK_MONOTONIC then
};

// A program under test, started in the boot of `boots` (mount and time namespaces of its
// own), its standard output read as it runs.
class TCutChild {
public:
    TCutChild(const TBoots& boots, const QString& program, const QStringList& args);
    ~TCutChild();
    TCutChild(const TCutChild&) = delete;
    TCutChild& operator=(const TCutChild&) = delete;

    bool Started() const { return started_; }
    // Runs it for `ms` milliseconds (less when it ends).
    void RunFor(int ms);
    // Until a whole line starting with `prefix` came, at most `ms` milliseconds; false when
    // it ended or the time ran out first.
    bool WaitForLine(const QByteArray& prefix, int ms);
    // SIGKILL, reaped.
    void Kill();
    // Until it ends by itself; false when it was still running after `ms` milliseconds.
    bool WaitForEnd(int ms);
    bool Running() const { return process_.state() == QProcess::Running; }
    int ExitCode() const { return process_.exitCode(); }
    bool ExitedNormally() const { return process_.exitStatus() == QProcess::NormalExit; }

    // The whole lines it wrote (a torn last line does not count), and those starting with
    // `prefix` without it.
    QList<QByteArray> Lines() const;
    QList<QByteArray> LinesAfter(const QByteArray& prefix) const;
    QByteArray Errors();

private:
    void Read();

    QProcess process_;
    QByteArray bootFile_;
    QByteArray clockOffsets_;
    QByteArray out_;
    bool started_ = false;
};

// What one run of cuts found on one path. Lost: acknowledged records, statements or saves
// that a later check did not find (in the file, or in the database after the last drain).
// Sent twice: rows or statements that reached the server more than once. Unreadable: checks
// at which a file did not load, or held less than a whole old or new content. Misplaced:
// records twice in their file or out of order. Miscounted: counter steps that did not follow
// the journal. Left over: temporary files of whole-file writes after the last clean start;
// set aside: files set aside as damaged by then; unnamed: group files the index does not
// name by then (a group being made or removed at the cut).
struct TCutTally {
    QString Path;
    int Cuts = 0;
    int64_t Acknowledged = 0;
    int64_t Lost = 0;
    int64_t SentTwice = 0;
    int64_t Unreadable = 0;
    int64_t Misplaced = 0;
    int64_t Miscounted = 0;
    int64_t LeftOver = 0;
    int64_t SetAside = 0;
    int64_t Unnamed = 0;

    // "power cuts PATH: N cuts, N acknowledged, N lost, ..." (scripts/power-cuts.sh reads it)
    QByteArray Summary() const;
    void Print() const;
};

// A line of the run's own, straight to standard output.
void Report(const QByteArray& line);
