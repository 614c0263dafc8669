// A fake input device tree (sys/class/input + dev/input) whose device nodes are named
// pipes, so a test can type on a "device" by writing key records into its pipe.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <string>

class TFakeInputTree {
public:
    TFakeInputTree();
    QString Root() const { return dir_.path(); }

    // Adds eventN with its name, ids and key capability; `node` false leaves the device
    // node out (a device that cannot be opened); `byId` adds a by-id link when not empty.
    void AddDevice(int n, const QString& name, uint16_t vendor, uint16_t product, bool keys = true,
                   bool node = true, const QString& byId = {});
    // Opens eventN's pipe for writing (the reader must have opened it first).
    int OpenWriter(int n);
    // Writes press and release records for each character of `text` ('\r' for Enter).
    static void TypeKeys(int fd, const std::string& text);
    static void WriteKey(int fd, uint16_t code, int32_t value);

private:
    QTemporaryDir dir_;
};
