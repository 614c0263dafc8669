// The program's log: one file per run, lines " [yyyy-mm-dd hh:nn:ss.zzz Level] text" CR LF.
// Safe from any thread.
#pragma once

#include <QString>

void LogInfo(const QString& text);
void LogError(const QString& text);
// Debug output is discarded; callers may leave their trace calls in place.
inline void LogDebug(const QString&) {}

// Where the log goes: the executable's path with its extension replaced by ".log" (or
// ".log" appended), or the program configuration folder when that cannot be created. A
// packaged program (in the system's program folder) always logs in the program
// configuration folder: the system's folder is no place for a log, even for root.
QString DefaultLogFilePath();
QString DefaultLogFilePath(const QString& exe); // for the executable at `exe`
// Opens (and empties) the log at `path` now, closing any open one. Used by tests and
// tools that want their log elsewhere; the program itself opens the log lazily.
bool OpenLogFile(const QString& path);
// Opens (and empties) the log at DefaultLogFilePath(), or in the program configuration
// folder when that cannot be had; what the first log line of a run does.
bool OpenDefaultLogFile();
QString LogFilePath(); // empty until the log is open
void CloseLog();
// From now on lines go nowhere, and no log file is opened or emptied: a program that found
// its data folder held by another leaves the log to that one.
void DiscardLog();
