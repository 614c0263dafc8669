// The dialog in which the operator names the file a group is exported to.
#pragma once

#include <QFileDialog>

// A file's size as the dialog shows it: "512 字节", "13 KB", "2.4 MB".
QString FileSizeText(qint64 bytes);

// Qt's own file dialog, in Chinese where Qt's translation leaves it English (the size, type
// and date columns), opening in the user's documents folder with the proposed file name.
class TExportFileDialog : public QFileDialog {
    Q_OBJECT
public:
    TExportFileDialog(QWidget* parent, const QString& proposed);
};
