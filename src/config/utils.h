// Small stateless helpers shared by several functions of the program.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include "platform/app_error.h"

class EShortcut : public EAppError {
public:
    EShortcut(const QString& message, int code) : EAppError(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

QString ComputerName();  // host name; "" on failure
QString DesktopFolder(); // the user's desktop folder; "" when unknown
QString StartupFolder(); // the user's autostart folder; "" when unknown
// Writes a launcher entry at linkFile (replaced atomically when it exists). Throws
// EShortcut with the system error code on failure.
void CreateShortcut(const QString& target, const QString& linkFile, const QString& description,
                    const QString& arguments, const QString& workingFolder,
                    const QString& iconFile = {});
// The program's icon in the resources: the PNG of 72 or 256 pixels, else the SVG.
QString AppIconResource(int size = 0);
QString BytesToHex(const void* data, int count); // upper-case, two digits a byte
// Renames a damaged file to "<path>.damaged" (".damaged.2", ... when taken), so that nothing
// overwrites it and a technician can look at it. The new name, or "" when the rename failed.
QString SetFileAside(const QString& path);
// At start: removes the temporary files that whole-file writes of `folder`'s files, cut short,
// left beside them (those whose file `isOurs` accepts; see platform::RemoveWriteLeftovers)
// and logs what went.
void RemoveCutShortWrites(const QString& folder,
                          const std::function<bool(const QString& file)>& isOurs,
                          bool madeBeforeBoot = false);
inline QString BytesToHex(const QByteArray& data) {
    return BytesToHex(data.constData(), int(data.size()));
}
QString FormatCount(int value, int width, bool leadingZeros);
