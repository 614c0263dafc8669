// One program per data folder. The first start holds the program configuration folder for
// its whole run; a later start on the same folder reads and writes none of its files (nor
// the log): it asks the running program to bring its window to the front, tells the
// operator and ends.
#pragma once

#include "platform/instance_lock.h"
#include "platform/instance_signal.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

inline const QString kAlreadyRunningText =
    QStringLiteral("纱衡通已经在运行，已切换到正在运行的窗口。");
inline const QString kAlreadyRunningNoAnswerText =
    QStringLiteral("纱衡通已经在运行，但它没有回应，请切换到正在运行的窗口。");
// How long the programs of an upgrade wait for the one before them to let go of the folder.
inline constexpr int kHandOverWaitMs = 60000;

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // Takes `folder` before anything reads or writes a file in it: at once, or within
    // handOverWaitMs for a program an upgrade hands over to (--upgrading=, --upgraded=).
    // A start that does not get it discards its log at once.
    TSingleInstance(const QString& folder, const QStringList& arguments,
                    int handOverWaitMs = kHandOverWaitMs);
    ~TSingleInstance() override;

    // This start may use the folder: it holds it, or the lock could not be had at all (a
    // folder that cannot be written; then the program runs unchecked, as it always did).
    bool Owner() const { return owner_; }
    // For a start that is not the owner: asks the running program for the front; started by
    // the launcher, closes the link at once and stays silent when the request got through,
    // otherwise tells the operator. Returns the program's exit code.
    int DeferToRunning();

signals:
    // A later start asked for the window; on the owner's thread.
    void FrontRequested();

private:
    void TakeRequests();

    QString folder_;
    QStringList arguments_;
    bool owner_ = false;
    bool waitedForHandOver_ = false;
    platform::TInstanceLock lock_;
    platform::TInstanceListener listener_; // closed before the lock goes
    QSocketNotifier* notifier_ = nullptr;
};
