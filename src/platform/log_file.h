// The log file: created anew by the first writer and held so that a second instance of
// the program does not write into it at the same time (it logs elsewhere instead).
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

class TLogFile {
public:
    TLogFile() = default;
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;
    ~TLogFile() { Close(); }

    // Creates or empties the file; false when it cannot be created, another process
    // holds it or a symbolic link stands in its place.
    bool Open(const QString& path);
    bool IsOpen() const { return fd_ >= 0; }
    bool Write(const QByteArray& bytes); // whole or not at all as far as we can tell
    void Close();

private:
    int fd_ = -1;
};

} // namespace platform
