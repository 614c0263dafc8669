// What every fuzz target shares: a private data folder and a check that ends the run with a
// message, so that the fuzzer keeps the input and the replay test fails on it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>

// A fresh folder for the files of one input (on tmpfs where there is one, so that syncing a
// file costs little). The program's data folders point below it.
QString FuzzFolder();
// Writes `data` to `path`; false when it cannot.
bool FuzzWriteFile(const QString& path, const QByteArray& data);
// The input after its first two bytes, cut in two: the first part as long as those two bytes
// say (little-endian), the second the rest.
void FuzzSplit(const uint8_t* data, size_t size, QByteArray& first, QByteArray& second);
// A time as the program writes it, and the moment it stands for: a record read from a file
// may carry its hour's UTC offset instead of the local zone, which is the same time.
QString FuzzMoment(const QDateTime& t);
[[noreturn]] void FuzzFail(const char* what, const QString& detail);

#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition))                                                                          \
            FuzzFail(#condition, detail);                                                          \
    } while (false)
