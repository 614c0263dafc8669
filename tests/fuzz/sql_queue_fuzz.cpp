// The store-and-forward queue on any queue file and progress record: it loads, drains to
// empty, and what is appended and rewritten loads back as it was; the line escape is exact.
#include "data/sql_queue.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString dir = FuzzFolder();
    QByteArray pending, progress;
    FuzzSplit(data, size, pending, progress);
    const QString path = dir + QStringLiteral("pending.sql");
    FuzzWriteFile(path, pending);
    if (!progress.isEmpty())
        FuzzWriteFile(dir + QStringLiteral("pending.progress"), progress);

    const QString text = QString::fromUtf8(progress);
    FUZZ_CHECK(TSqlQueueFile::Unescape(TSqlQueueFile::Escape(text)) == text, text);
    FUZZ_CHECK(!TSqlQueueFile::Escape(text).contains(QStringLiteral("\r\n")), text);

    QStringList loaded;
    {
        TSqlQueueFile queue(path);
        queue.Load();
        loaded = queue.Lines();
        FUZZ_CHECK(loaded.size() <= pending.count('\n') + 1, QString::number(loaded.size()));
        QString error;
        FUZZ_CHECK(queue.Append(text, &error), error);
        FUZZ_CHECK(queue.Lines().size() == loaded.size() + 1, text);
        FUZZ_CHECK(queue.Rewrite(&error), error);
    }
    {
        // What was left, and the new statement after it.
        TSqlQueueFile queue(path);
        queue.Load();
        FUZZ_CHECK(queue.Lines().size() >= 1, path);
        FUZZ_CHECK(TSqlQueueFile::Unescape(queue.Lines().last()) == text,
                   queue.Lines().last() + u'\n' + text);
        int left = int(queue.Lines().size());
        while (!queue.IsEmpty()) {
            queue.Head();
            queue.HeadDone();
            FUZZ_CHECK(--left == queue.Lines().size(), QString::number(left));
        }
    }
    {
        TSqlQueueFile queue(path);
        queue.Load();
        FUZZ_CHECK(queue.IsEmpty(), queue.Lines().join(u'\n'));
    }
    return 0;
}
