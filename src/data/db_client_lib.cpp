/*
 * Loads the client library on demand and unloads it again; Enable returns at once while it is
 * loaded, and after a failed load the next call tries afresh.
 */
#include "data/db_client_lib.h"

#include <QFileInfo>

void TDBClientLibrary::Enable(const QString& path) {
    if (Enabled())
        return;
    if (path.isEmpty() || !QFileInfo::exists(path))
        throw EDBClientLibrary(
            QStringLiteral("加载数据库连接动态库失败，文件不存在：%1").arg(path));
    lib_.setFileName(QFileInfo(path).absoluteFilePath());
    lib_.setLoadHints(QLibrary::ExportExternalSymbolsHint);
    if (!lib_.load())
        throw EDBClientLibrary(
            QStringLiteral("加载数据库连接动态库失败：%1").arg(lib_.errorString()));
}

void TDBClientLibrary::Disable() {
    if (Enabled())
        lib_.unload();
}
