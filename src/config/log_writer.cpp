#include "config/log_writer.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "platform/folders.h"
#include "platform/log_file.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace {

struct TLogWriter {
    QMutex lock;
    platform::TLogFile file;
    QString path;
    bool tried = false; // the lazy open is attempted once per run
};

TLogWriter& Writer() {
    static TLogWriter writer;
    return writer;
}

// Lock held.
bool OpenLocked(TLogWriter& w, const QString& path) {
    w.file.Close();
    w.path.clear();
    if (!w.file.Open(path))
        return false;
    w.path = path;
    return true;
}

bool OpenDefaultLocked(TLogWriter& w) {
    w.tried = true;
    const QString primary = DefaultLogFilePath();
    // A read-only install folder (or a second instance holding the log): the program's
    // own folder instead.
    if (OpenLocked(w, primary))
        return true;
    const QString folder = TAppConfig::ProgramConfigDir();
    platform::MakePrivateFolder(folder);
    return OpenLocked(w, folder + QFileInfo(primary).fileName());
}

void WriteLine(const char* level, const QString& text) {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    if (!w.file.IsOpen() && (w.tried || !OpenDefaultLocked(w)))
        return;
    QString line = QStringLiteral(" [") + FormatDateTimeMs(Clock().Now()) + u' ' +
                   QLatin1String(level) + QStringLiteral("] ") + text + QStringLiteral("\r\n");
    w.file.Write(line.toUtf8()); // a failed write is ignored, as callers expect
}

} // namespace

void LogInfo(const QString& text) {
    WriteLine("Info", text);
}

void LogError(const QString& text) {
    WriteLine("Error", text);
}

QString DefaultLogFilePath() {
    return DefaultLogFilePath(platform::ExecutablePath());
}

QString DefaultLogFilePath(const QString& exePath) {
    QFileInfo exe(exePath);
    QString base = exe.suffix().isEmpty() ? exe.fileName() : exe.completeBaseName();
    const QString folder = platform::IsSystemInstalled(exePath) ? TAppConfig::ProgramConfigDir()
                                                                : exe.absolutePath() + u'/';
    return folder + base + QStringLiteral(".log");
}

bool OpenLogFile(const QString& path) {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    w.tried = true;
    return OpenLocked(w, path);
}

bool OpenDefaultLogFile() {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    return OpenDefaultLocked(w);
}

QString LogFilePath() {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    return w.path;
}

void CloseLog() {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    w.file.Close();
    w.path.clear();
}

void DiscardLog() {
    TLogWriter& w = Writer();
    QMutexLocker locker(&w.lock);
    w.file.Close();
    w.path.clear();
    w.tried = true; // no lazy open either
}
