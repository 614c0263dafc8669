// Starting programs that outlive this one, and handing a secret to them without putting it
// on their command line (any local user can read another process's arguments).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace platform {

// The environment variable that names the inherited descriptor of a handed-over secret.
inline constexpr char kSecretFdVariable[] = "SHW_SECRET_FD";

// Starts `program` with `arguments` (each one argument as it stands, no quoting) as a
// process of its own that this one does not wait for. A non-empty `secret` travels through
// an inherited pipe that the new process takes with TakeHandedSecret. Returns 0 once the
// program runs, otherwise the system error code (errno), for example ENOENT when there is
// no program at that path; *pid (when given) is the new process's id.
int StartDetachedProcess(const QString& program, const QStringList& arguments,
                         const QByteArray& secret = {}, qint64* pid = nullptr);

// Waits up to `timeoutMs` for the process `pid` (not necessarily a child) to end. True once
// it has ended or when there is no such process.
bool WaitProcessEnd(qint64 pid, int timeoutMs);

// The secret handed to this process by StartDetachedProcess; empty when none. The first call
// reads and closes the pipe and removes the variable, so children never inherit either.
QByteArray TakeHandedSecret();

} // namespace platform
