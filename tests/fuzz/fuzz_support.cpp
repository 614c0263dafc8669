/*
 * Gives each fuzz input an empty folder below a per-process root, and supplies the file, splitting
 * and failure helpers around it. The first FuzzFolder call builds the root, points HOME and
 * XDG_DATA_HOME into it and then creates the Qt application if none exists. Each later call
 * empties the input folder, so paths from an earlier input no longer hold.
 */
#include "fuzz_support.h"

#include "config/date_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// The process's own folder, removed at exit.
struct TRoot {
    QString Dir;
    TRoot() {
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm")
                                 : QDir::tempPath();
        Dir = QStringLiteral("%1/shw-fuzz-%2").arg(base).arg(::getpid());
        // FuzzFail aborts, which skips the destructor, so a folder left by an earlier process with
        // the same id is cleared here.
        QDir(Dir).removeRecursively();
        QDir().mkpath(Dir + QStringLiteral("/home"));
        qputenv("HOME", QFile::encodeName(Dir + QStringLiteral("/home")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(Dir + QStringLiteral("/home/.local/share")));
    }
    ~TRoot() { QDir(Dir).removeRecursively(); }
};

QString Root() {
    static const TRoot root;
    return root.Dir;
}

} // namespace

QString FuzzFolder() {
    // Some units post to the event loop or read the program's arguments.
    static int argc = 1;
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        // Called for its side effect: the environment is set before the application exists.
        Root();
        // Kept to the end: destroyed among the static objects, after Qt's own, it would crash.
        static QCoreApplication* app = new QCoreApplication(argc, argv);
        (void)app;
    }
    const QString dir = Root() + QStringLiteral("/input");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir + u'/';
}

bool FuzzWriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

void FuzzSplit(const uint8_t* data, size_t size, QByteArray& first, QByteArray& second) {
    first.clear();
    second.clear();
    if (size < 2)
        return;
    const size_t rest = size - 2;
    // Clamped to what is left: with 5 bytes after the prefix, 03 00 gives 3 and 2, while 00 01
    // (256) gives 5 and 0.
    const size_t cut = std::min<size_t>(rest, size_t(data[0]) | size_t(data[1]) << 8);
    first = QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(cut));
    second = QByteArray(reinterpret_cast<const char*>(data + 2 + cut), qsizetype(rest - cut));
}

QString FuzzMoment(const QDateTime& t) {
    return FormatDateTimeMs(t) + u'@' + QString::number(t.toMSecsSinceEpoch());
}

void FuzzFail(const char* what, const QString& detail) {
    std::fprintf(stderr, "check failed: %s\n%s\n", what, detail.toUtf8().constData());
    std::abort();
}
