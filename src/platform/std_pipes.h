// The process's standard input and output as the two ends of a link to the program that
// started it (the suite's launcher).
#pragma once

#include <QByteArray>

namespace platform {

int StdInHandle();
int StdOutHandle();

// Bytes waiting on a pipe; 0 when none or the descriptor is no pipe.
int PipeBytesAvailable(int fd);
// Reads up to maxCount bytes that are waiting (never blocks on a pipe that announced them).
QByteArray ReadPipe(int fd, int maxCount);
// Writes all of `data`; false on failure (no reader left: the launcher is gone). The
// process ignores SIGPIPE for this, so a vanished reader is an answer, not a crash.
bool WritePipe(int fd, const QByteArray& data);

enum class TPipeWait { Input, HangUp, Woken, Timeout };
// Waits until the pipe has input, its writer has gone with nothing left to read, `wakeFd`
// (ignored when < 0) is readable, or timeoutMs passed (-1: no limit).
TPipeWait WaitForPipe(int fd, int wakeFd, int timeoutMs);

// Ends the link from this side: standard input and output are let go (and point at
// nothing from then on), so the other end sees the link closed while this process runs on.
void CloseStdPipes();

} // namespace platform
