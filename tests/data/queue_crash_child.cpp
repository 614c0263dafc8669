// Test helper: the real background writer on the queue file PENDING, its log in LOG.
//   run START   queues "insert into q(n) values(N)" for N = START, START+1, ... and prints
//               each N once its AddSQL has returned; runs until it is killed.
//   drain       waits until the queue is empty, then ends cleanly (exit 0; 1 on timeout).
#include "config/log_writer.h"
#include "data/background_db.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    OpenLogFile(args[2]);
    TBackgroundDBOptions options;
    options.RetryDelayMs = 100;
    // Small batches: a drain of a few thousand statements then has many batch ends for a kill
    // or a power cut to fall between.
    options.BatchSize = 50;
    TBackgroundDBThread writer(args[1], options);
    if (args[3] == QStringLiteral("drain")) {
        QElapsedTimer t;
        t.start();
        while (!writer.Pending().isEmpty()) {
            if (t.elapsed() > 120000)
                return 1;
            QThread::msleep(10);
        }
        return 0;
    }
    if (args[3] != QStringLiteral("run") || args.size() != 5)
        return 2;
    for (qint64 n = args[4].toLongLong();; ++n) {
        writer.AddSQL(QStringLiteral("insert into q(n) values(%1)").arg(n));
        std::printf("%lld\n", static_cast<long long>(n));
        std::fflush(stdout);
        QThread::usleep(300); // leaves the writer room to drain between statements
    }
}
