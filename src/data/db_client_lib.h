// The MySQL client library, loaded from a file of the deployment before the Qt MySQL
// driver is first created, so that the driver binds to that copy.
#pragma once

#include "platform/app_error.h"

#include <QLibrary>
#include <QString>

class EDBClientLibrary : public EAppError {
public:
    using EAppError::EAppError;
};

class TDBClientLibrary {
public:
    bool Enabled() const { return lib_.isLoaded(); }
    // Loads the file (symbols made global for the driver). A missing file throws
    // "加载数据库连接动态库失败，文件不存在：<path>"; nothing is loaded then, and a later call
    // finds a file placed there meanwhile.
    void Enable(const QString& path);
    void Disable();

private:
    QLibrary lib_;
};
