// What a power cut leaves of a set of files, followed through the platform's write seam: a
// file's bytes count once it is synced (appends, in-place records, a cut-back), a file put
// in place by a rename or created, and a removal, once its folder is synced. A cut freezes
// that picture; Restore() puts exactly it on the disk, losing every write that was not
// durable, so that the program can be started again on what the power left.
#pragma once

#include "platform/write_faults.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

class TPowerCut {
public:
    // `files`: the files to follow; as they are now (written by the test) they count as
    // durable.
    explicit TPowerCut(const QStringList& files);
    ~TPowerCut();
    TPowerCut(const TPowerCut&) = delete;
    TPowerCut& operator=(const TPowerCut&) = delete;

    // The power goes now: nothing written from here on counts, and every later write step
    // fails (EIO), as nothing more reaches a disk that has lost its power.
    void Cut();
    // The power goes just before the first write step for which `when` is true (that step
    // and all after it fail).
    void CutWhen(std::function<bool(const QString& path, platform::TWriteStep step)> when);
    bool IsCut() const;

    // Every followed file as the cut left it (missing when it was not durably there); then
    // the power is back: what is on the disk counts as durable, and the seam lets writes
    // through again. `newBoot`: marks that name the boot in the side logs are rewritten to
    // name an earlier boot, as the program started after a real cut finds them.
    void Restore(bool newBoot = true);

    // The durable bytes of `file` right now (empty when missing).
    QByteArray Durable(const QString& file) const;

private:
    struct TState {
        bool Exists = false;
        QByteArray Bytes;
        quint64 Inode = 0;
    };
    int Step(const QString& path, platform::TWriteStep step);
    static TState Current(const QString& file);
    static bool HasTempFile(const QString& file);
    void FreezeLocked();

    mutable QMutex mutex_;
    std::map<QString, TState> durable_;
    QSet<QString> renamed_; // put in place by a rename, its folder not yet synced
    bool cut_ = false;
    std::function<bool(const QString&, platform::TWriteStep)> when_;
    platform::TWriteFaultHook previous_;
};
