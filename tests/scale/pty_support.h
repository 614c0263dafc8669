// A kernel pseudo-terminal standing in for the scale, and small helpers of the serial tests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class TPty {
public:
    TPty(); // the slave side stays closed until the port under test opens it
    ~TPty();
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;

    QString SlavePath() const { return path_; }
    int Master() const { return master_; }
    void Write(const QByteArray& bytes);
    void CloseMaster(); // what a pulled USB adapter looks like to the reader

private:
    int master_ = -1;
    QString path_;
};

// A scale that answers only when asked: a thread on `pty`'s master that answers each
// `command` received with answer(n), n counting the questions from 0.
class TPolledScale {
public:
    TPolledScale(TPty& pty, const QByteArray& command, std::function<QByteArray(int n)> answer);
    ~TPolledScale();
    int Asked() const { return asked_.load(); }
    QByteArray Received() const; // all the program sent

private:
    void Run();

    mutable std::mutex lock_;
    QByteArray received_;
    TPty& pty_;
    QByteArray command_;
    std::function<QByteArray(int)> answer_;
    std::atomic<int> asked_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Processes events until cond() holds or timeoutMs passed; returns cond().
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

class TScaleSource;
enum class TScaleProtocol;
// How many readings of one weight, each sent marked stable, a scale of `protocol` needs before
// the tracking calls the weight stable: `marked` where the protocol carries the scale's own
// mark, the tracking's own count of repeats where it carries none.
int ReadingsToSettle(TScaleProtocol protocol, int marked);
// One frame or line of `protocol` a reading: a bobbin settles at 1850.0 g, settles again
// 0.4 g heavier for two readings as the scale marks them (as many as the tracking needs
// where it marks none) and is lifted; the empty scale settles, and a bobbin of 1620.0 g
// comes and goes. Moving readings lie between the stable ones.
QList<QByteArray> SettlesAgainReadings(TScaleProtocol protocol);
// The ways of WriteInChunks that the tests of a whole reading script go through: readings a
// chunk, and how long the GUI thread stays away (0: it serves its events).
struct TChunking {
    int PerChunk;
    int BusyMs;
};
inline constexpr TChunking kChunkings[] = {{1, 0}, {4, 0}, {20, 0}, {1, 400}, {4, 400}, {20, 400}};
// Writes `readings` (each one frame or line) on `pty`, `perChunk` of them at a time, each
// chunk taken by `source`'s reader before the next is written, so that the reader decodes
// chunks of that size. With `busyMs` 0 the GUI thread serves its events after each chunk
// until the source has delivered it; otherwise it serves none while the chunks go and stays
// blocked for `busyMs` in all, as a GUI thread held up by a long piece of work. False when
// the reader did not take the bytes within a few seconds.
bool WriteInChunks(TPty& pty, const TScaleSource& source, const QList<QByteArray>& readings,
                   int perChunk, int busyMs);

// A log file of its own for the test; Text() reads it back.
class TTestLog {
public:
    TTestLog();
    ~TTestLog();
    QString Text() const;
    int CountOf(const QString& text) const;

private:
    QString path_;
};
