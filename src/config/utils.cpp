#include "config/utils.h"

#include "config/error_words.h"

#include <QFile>
#include <QFileInfo>

#include "config/log_writer.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/shell_link.h"
#include "platform/system_error.h"

#include <cstring>

QString ComputerName() {
    return platform::HostName();
}

QString DesktopFolder() {
    return platform::DesktopFolder();
}

QString StartupFolder() {
    return platform::AutostartFolder();
}

void CreateShortcut(const QString& target, const QString& linkFile, const QString& description,
                    const QString& arguments, const QString& workingFolder,
                    const QString& iconFile) {
    int rc = platform::WriteShellLink({target, arguments, description, workingFolder, iconFile},
                                      linkFile);
    if (rc != 0)
        throw EShortcut(
            QStringLiteral("创建快捷方式%1失败：%2").arg(linkFile, OperatorSystemError(rc)), rc);
}

QString BytesToHex(const void* data, int count) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    QString out(qsizetype(2) * qMax(count, 0), Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        out[2 * i] = QLatin1Char(digits[bytes[i] >> 4]);
        out[2 * i + 1] = QLatin1Char(digits[bytes[i] & 0x0F]);
    }
    return out;
}

QString FormatCount(int value, int width, bool leadingZeros) {
    QString s;
    if (width < 1)
        s = QString::number(value);
    else if (leadingZeros)
        s = QString::asprintf("%*.*d", width, width, value);
    else
        s = QString::asprintf("%*d", width, value);
    // A comma before every group of three digits counted from the right; the blanks of
    // the padding get none. n is the 1-based position of the digit a comma goes before.
    qsizetype n = s.size() - 2;
    while (n > 1 && s.at(n - 2) != u' ') {
        s.insert(n - 1, u',');
        n -= 3;
    }
    return s;
}

static void InitConfigImages() {
    Q_INIT_RESOURCE(config_images);
}

QString AppIconResource(int size) {
    static const bool initialised = (InitConfigImages(), true);
    (void)initialised;
    if (size == 72 || size == 256)
        return QStringLiteral(":/app/app_icon_%1.png").arg(size);
    return QStringLiteral(":/app/app_icon.svg");
}

QString SetFileAside(const QString& path) {
    QString aside = path + QStringLiteral(".damaged");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".damaged.%1").arg(n);
    return QFile::rename(path, aside) ? aside : QString();
}

void RemoveCutShortWrites(const QString& folder,
                          const std::function<bool(const QString& file)>& isOurs,
                          bool madeBeforeBoot) {
    const QStringList removed = platform::RemoveWriteLeftovers(folder, isOurs, madeBeforeBoot);
    if (!removed.isEmpty())
        LogInfo(QStringLiteral("%1中中断的写入留下的临时文件已删除：%2")
                    .arg(folder, removed.join(QStringLiteral("，"))));
}
