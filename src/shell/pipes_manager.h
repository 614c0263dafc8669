// The link to the suite's launcher over the process's standard input (launcher → program)
// and standard output (program → launcher), used only when the program was started with
// "enable_pipes". A message is the bytes that are waiting at one read, as UTF-8 text.
#pragma once

#include "platform/wake_signal.h"
#include "scale/hand_over.h"
#include "users/user_session.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

inline const QString kPipesOption = QStringLiteral("enable_pipes");
inline const QString kMsgBringToFront = QStringLiteral("Bring Module To Front");
inline const QString kMsgPipesClosed = QStringLiteral("Pipes Closed");
inline const QString kMsgLoginIDRequired = QStringLiteral("LoginID Required");
inline const QString kMsgUpgrade = QStringLiteral("Upgrade");

class TPipesManager : public QThread, public TLauncherLink {
    Q_OBJECT
public:
    using TMessageEvent = std::function<void(const QString& text)>;

    // Watches `inFd` for unsolicited messages when `arguments` hold "enable_pipes";
    // otherwise the link is inactive from the start and reads nothing.
    TPipesManager(const QStringList& arguments, int inFd, int outFd, QObject* parent = nullptr);
    ~TPipesManager() override;

    bool IsActive() const override { return !stopping_; }
    bool Closed() const { return closed_; }
    QString LastMessage() const;

    void SendText(const QString& text);
    // "%s" in `format` takes the arguments in order; arguments without a place are left out.
    void SendFmt(const QString& format, const QStringList& args);
    // Writes `text` and waits up to timeoutMs for the reply, holding the link meanwhile so
    // that the watching thread cannot take the reply.
    bool Query(const QString& text, int timeoutMs, QString& reply);
    bool GetLoginID(QString& loginId) override { return Query(kMsgLoginIDRequired, 1000, loginId); }

    // Called on the GUI thread (the owner's) for every unsolicited message except
    // "Pipes Closed".
    void SetOnMessage(TMessageEvent handler);

protected:
    void run() override;

private:
    bool ReadMessage(QString& text); // lock_ held

    const int inFd_;
    const int outFd_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> closed_{false};
    platform::TWakeSignal wake_;
    TGuiHandOver handOver_;
    mutable QMutex lock_; // one reader or writer of the link at a time
    QString lastMessage_;
    QMutex handlerLock_;
    TMessageEvent onMessage_;
};

// The program's link on the standard handles, created on first use from the process's
// command line; it becomes the session's launcher link.
TPipesManager& PipesManager();
void FinalizePipesManager();
