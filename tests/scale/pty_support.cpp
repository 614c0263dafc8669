#include "pty_support.h"

#include "config/log_writer.h"
#include "scale/scale_protocols.h"
#include "scale/scale_source.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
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

TPolledScale::TPolledScale(TPty& pty, const QByteArray& command,
                           std::function<QByteArray(int n)> answer)
    : pty_(pty), command_(command), answer_(std::move(answer)), thread_([this] { Run(); }) {}

TPolledScale::~TPolledScale() {
    stop_ = true;
    thread_.join();
}

void TPolledScale::Run() {
    QByteArray in;
    while (!stop_) {
        pollfd pfd{pty_.Master(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
            continue;
        char c[256];
        const ssize_t k = (pfd.revents & POLLIN) ? ::read(pty_.Master(), c, sizeof c) : -1;
        if (k <= 0) {
            // Nobody on the slave side yet: the master reports a hang-up until it opens.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        in.append(c, k);
        {
            std::lock_guard<std::mutex> locker(lock_);
            received_.append(c, k);
        }
        qsizetype at;
        while ((at = in.indexOf(command_)) >= 0) {
            in.remove(0, at + command_.size());
            pty_.Write(answer_(asked_.load()));
            ++asked_;
        }
    }
}

QByteArray TPolledScale::Received() const {
    std::lock_guard<std::mutex> locker(lock_);
    return received_;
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

bool WriteInChunks(TPty& pty, const TScaleSource& source, const QList<QByteArray>& readings,
                   int perChunk, int busyMs) {
    QElapsedTimer busy;
    busy.start();
    // Polls without serving events: the reader must not need the GUI thread to go on.
    auto waitBlocked = [](const std::function<bool()>& cond) {
        QElapsedTimer timer;
        timer.start();
        while (!cond() && timer.elapsed() < 5000)
            QThread::msleep(1);
        return cond();
    };
    int64_t written = source.BytesReceived();
    for (qsizetype i = 0; i < readings.size(); i += perChunk) {
        QByteArray chunk;
        for (qsizetype k = i; k < std::min(readings.size(), i + perChunk); ++k)
            chunk += readings[k];
        pty.Write(chunk);
        written += chunk.size();
        auto taken = [&] {
            return source.BytesReceived() >= written;
        };
        auto delivered = [&] {
            return taken() && source.Delivered() + source.Coalesced() == source.Decoded();
        };
        if (!(busyMs > 0 ? waitBlocked(taken) : WaitUntil(delivered)))
            return false;
    }
    while (busyMs > 0 && busy.elapsed() < busyMs)
        QThread::msleep(1);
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

int ReadingsToSettle(TScaleProtocol protocol, int marked) {
    // A moving reading first: some decoders take a mark for one only once they have seen
    // the scale tell motion apart.
    const Currency grams = Currency::FromGrams(1000);
    const QByteArray bytes =
        EncodeScaleWeight(protocol, grams, false) + EncodeScaleWeight(protocol, grams, true);
    std::unique_ptr<TScaleDecoder> decoder = MakeScaleDecoder(protocol);
    decoder->Feed(reinterpret_cast<const uint8_t*>(bytes.constData()), int32_t(bytes.size()));
    TScaleReading reading;
    bool marks = false;
    while (decoder->Next(reading))
        marks = (reading.Flags & srScaleStable) != 0;
    return marks ? marked : STABLE_REPEATS;
}

QList<QByteArray> SettlesAgainReadings(TScaleProtocol protocol) {
    QList<QByteArray> readings;
    auto add = [&](int64_t tenths, bool stable, int times) {
        for (int i = 0; i < times; ++i)
            readings << EncodeScaleWeight(protocol, Currency::FromRaw(tenths * 1000), stable);
    };
    add(0, true, 4);
    add(18530, false, 1);
    add(18500, true, 4);
    add(18504, true, ReadingsToSettle(protocol, 2));
    add(9000, false, 1);
    add(30, false, 1);
    add(0, true, 6);
    add(16200, false, 1);
    add(16200, true, 4);
    add(0, true, 8);
    return readings;
}
