#include "weighing/export_file_dialog.h"

#include "platform/folders.h"

#include <QDir>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>

#include <cmath>

namespace {

enum { colName = 0, colSize = 1, colType = 2, colDate = 3 };

} // namespace

QString FileSizeText(qint64 bytes) {
    // As a Chinese desktop writes them: whole units, a started kilobyte counted as one.
    if (bytes < 1024)
        return QStringLiteral("%1 字节").arg(bytes);
    const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = bytes / 1024.0;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    const QString number =
        unit == 0 ? QString::number(qint64(std::ceil(value))) : QString::number(value, 'f', 1);
    return number + u' ' + QLatin1String(units[unit]);
}

namespace {

// Qt's translation has no words for the file types, sizes come in "KiB" and the dates follow
// the system's locale (English on a system set up in English): all three are written here.
class TChineseColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files && role == Qt::DisplayRole &&
            (index.column() == colType || index.column() == colDate || index.column() == colSize)) {
            const QModelIndex source = mapToSource(index);
            if (index.column() == colSize)
                return files->isDir(source) ? QVariant(QString())
                                            : FileSizeText(files->size(source));
            if (index.column() == colDate)
                return files->lastModified(source).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            const QFileInfo info = files->fileInfo(source);
            if (info.isDir())
                return QStringLiteral("文件夹");
            return info.suffix().isEmpty() ? QStringLiteral("文件")
                                           : QStringLiteral("%1 文件").arg(info.suffix());
        }
        return QIdentityProxyModel::data(index, role);
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
            switch (section) {
            case colName:
                return QStringLiteral("名称");
            case colSize:
                return QStringLiteral("大小");
            case colType:
                return QStringLiteral("类型");
            case colDate:
                return QStringLiteral("修改日期");
            }
        }
        return QIdentityProxyModel::headerData(section, orientation, role);
    }
};

} // namespace

TExportFileDialog::TExportFileDialog(QWidget* parent, const QString& proposed)
    : QFileDialog(parent, QStringLiteral("将当前数据导出到")) {
    // Qt's own dialog, whose columns the proxy can reach; a desktop's dialog could not.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile); // the folder must exist
    setDefaultSuffix(QStringLiteral("csv"));
    setNameFilter(QStringLiteral("导出的称重记录文件 (*.csv)"));
    setProxyModel(new TChineseColumns(this));
    // Not the program's folder, where the operator would neither look nor be let to write.
    const QString documents = platform::DocumentsFolder();
    if (!documents.isEmpty() && QDir(documents).exists())
        setDirectory(documents);
    selectFile(proposed);
}
