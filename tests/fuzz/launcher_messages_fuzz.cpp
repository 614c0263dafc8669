// The launcher link on any bytes from the launcher: a message reaches the program's handler
// whole, "Pipes Closed" ends the link, and nothing hangs.
#include "shell/pipes_manager.h"

#include "fuzz_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFolder();
    // One read takes what a single write of the launcher sent, as long as a pipe writes it
    // at once.
    if (size == 0 || size > 4096)
        return 0;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return 0;
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);
    QStringList received;
    {
        TPipesManager link({kPipesOption}, in[0], out[1]);
        link.SetOnMessage([&received](const QString& message) { received << message; });
        FUZZ_CHECK(::write(in[1], bytes.constData(), size_t(size)) == ssize_t(size), text);
        const QDeadlineTimer deadline(10000);
        while (received.isEmpty() && !link.Closed() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        FUZZ_CHECK(!deadline.hasExpired(), QStringLiteral("no message: ") + text);
        if (text == kMsgPipesClosed) {
            FUZZ_CHECK(link.Closed() && received.isEmpty(), text);
        } else {
            FUZZ_CHECK(!link.Closed() && received == QStringList{text},
                       text + u'\n' + received.join(u'\n'));
            link.SendText(text); // the answer path writes what it is given
        }
    }
    ::close(in[1]);
    ::close(in[0]);
    QByteArray answered(8192, '\0');
    const ssize_t n = ::read(out[0], answered.data(), size_t(answered.size()));
    if (text != kMsgPipesClosed)
        FUZZ_CHECK(n >= 0 && QString::fromUtf8(answered.left(n)) == text, text);
    ::close(out[0]);
    ::close(out[1]);
    return 0;
}
