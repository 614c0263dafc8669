#include "pty_support.h"

#include "config/log_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

TPty::TPty() {
    int slave = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
    }
    ::close(slave);
    path_ = QString::fromLocal8Bit(name);
}

TPty::~TPty() {
    CloseMaster();
}

void TPty::Write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            ADD_FAILURE() << "write to the pty master failed";
            return;
        }
        done += n;
    }
}

void TPty::CloseMaster() {
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

TTestLog::TTestLog() {
    path_ = QDir::tempPath() + QStringLiteral("/shw-scale-test-%1.log").arg(::getpid());
    OpenLogFile(path_);
}

TTestLog::~TTestLog() {
    CloseLog();
    QFile::remove(path_);
}

QString TTestLog::Text() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

int TTestLog::CountOf(const QString& text) const {
    return int(Text().count(text));
}
