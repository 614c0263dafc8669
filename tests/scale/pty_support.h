// A kernel pseudo-terminal standing in for the scale, and small helpers of the serial tests.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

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

// Processes events until cond() holds or timeoutMs passed; returns cond().
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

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
