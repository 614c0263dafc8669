// The dialog in which the operator names the file a group is exported to.
#pragma once

#include <QFileDialog>

// Qt's own file dialog, in Chinese where Qt's translation leaves it English (the type and
// date columns), opening in the user's documents folder with the proposed file name.
class TExportFileDialog : public QFileDialog {
    Q_OBJECT
public:
    TExportFileDialog(QWidget* parent, const QString& proposed);
};
