// The dialog in which the scale's serial port and line parameters are chosen.
#pragma once

#include "scale/comm_utils.h"

#include <QComboBox>
#include <QDialog>
#include <QStyledItemDelegate>

#include <memory>

class QButtonGroup;
class TCommMonitorBox;

namespace Ui {
class TdlgCommSettings;
}

// Item data role holding a port's probe result (1 free, 2 in use).
constexpr int kPortProbeRole = Qt::UserRole + 1;
inline const QString kPortInUseSuffix = QStringLiteral(" - 被占用");

// Draws a port item with " - 被占用" in grey behind the name when the port is in use.
class TPortItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// The port list; the closed box marks a port in use the same way as its list.
class TPortComboBox : public QComboBox {
public:
    explicit TPortComboBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TdlgCommSettings : public QDialog {
    Q_OBJECT
public:
    explicit TdlgCommSettings(QWidget* parent = nullptr);
    ~TdlgCommSettings() override;

    // Shows the dialog modally with a copy of `params`; only on OK the copy goes back.
    // An unexpected failure of the port probe (ECommError) reaches the caller.
    bool EditParams(TCommParams& params);

private:
    void FormShow();
    void bbtOKClick();
    void Fail(const QString& text, QWidget* focus);
    // The monitor follows the fields as they stand.
    void WatchFields();

    std::unique_ptr<Ui::TdlgCommSettings> ui;
    QButtonGroup* parityButtons_;
    TCommMonitorBox* monitor_;
    TCommParams params_;
};

// The settings dialog over the active window; on OK `params` takes the choice and is saved.
bool EditCommParams(TCommParams& params);
