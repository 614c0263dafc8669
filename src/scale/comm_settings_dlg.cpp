#include "scale/comm_settings_dlg.h"

#include "ui_comm_settings_dlg.h"

#include "config/msg_dlg.h"
#include "scale/comm_monitor.h"
#include "scale/scale_auto.h"
#include "scale/scale_protocols.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHash>
#include <QPainter>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace {

const QColor kInUseColor(128, 128, 128);

// What the drop-downs offer; other values are refused with the value named.
constexpr int32_t kStandardRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int32_t kMinDataBits = 5, kMaxDataBits = 8;
const QColor kInUseHighlightedColor(192, 192, 192);

void DrawInUseSuffix(QPainter* painter, const QRect& textRect, const QFont& font,
                     const QString& name, bool highlighted) {
    const QFontMetrics metrics(font);
    QRect rect = textRect;
    rect.setLeft(textRect.left() + metrics.horizontalAdvance(name) + 2);
    painter->save();
    painter->setFont(font);
    painter->setPen(highlighted ? kInUseHighlightedColor : kInUseColor);
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      kPortInUseSuffix);
    painter->restore();
}

} // namespace

void TPortItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (index.data(kPortProbeRole).toInt() != 2)
        return;
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    const bool highlighted = opt.state & (QStyle::State_Selected | QStyle::State_HasFocus);
    // The text is drawn with the item's margin; the suffix follows it.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    QRect area = opt.rect;
    area.setLeft(textRect.left() + margin);
    DrawInUseSuffix(painter, area, opt.font, opt.text, highlighted);
}

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new TPortItemDelegate(this));
}

void TPortComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    if (currentIndex() >= 0 && currentData(kPortProbeRole).toInt() == 2) {
        const QRect field =
            style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
        DrawInUseSuffix(&painter, field, font(), currentText(), hasFocus());
    }
}

TdlgCommSettings::TdlgCommSettings(QWidget* parent)
    : QDialog(parent), ui(new Ui::TdlgCommSettings), parityButtons_(new QButtonGroup(this)),
      monitor_(new TCommMonitorBox(this)) {
    ui->setupUi(this);
    // Beside the fields, over all their rows.
    ui->mainLayout->addWidget(monitor_, 0, ui->mainLayout->columnCount(),
                              ui->mainLayout->rowCount(), 1);
    setWindowFlags((windowFlags() | Qt::MSWindowsFixedSizeDialogHint) &
                   ~Qt::WindowContextHelpButtonHint);
    QPalette palette = ui->leStartBits->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    ui->leStartBits->setPalette(palette);
    for (int32_t rate : kStandardRates)
        ui->edBPS->addItem(QString::number(rate));
    for (int32_t bits = kMinDataBits; bits <= kMaxDataBits; ++bits)
        ui->leDataBits->addItem(QString::number(bits));
    for (QComboBox* box : {ui->edBPS, ui->leDataBits})
        box->setInsertPolicy(QComboBox::NoInsert);
    // How the scale talks, in the operator's words; the item's data is the value of
    // comm.protocol.
    for (const QString& name : ScaleProtocolNames())
        ui->cbxProtocol->addItem(ScaleProtocolTitle(name), name);
    ui->cbxProtocol->addItem(ScaleProtocolTitle(kAutoScaleProtocol), kAutoScaleProtocol);
    ui->cbxFlow->addItem(QStringLiteral("无"), QStringLiteral("none"));
    ui->cbxFlow->addItem(QStringLiteral("RTS/CTS硬件握手"), QStringLiteral("rtscts"));
    parityButtons_->addButton(ui->rbParityNone, 0);
    parityButtons_->addButton(ui->rbParityOdd, 1);
    parityButtons_->addButton(ui->rbParityEven, 2);
    connect(ui->bbtOK, &QPushButton::clicked, this, &TdlgCommSettings::bbtOKClick);
    connect(ui->bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Whenever a field changes while the dialog is up.
    connect(ui->cbxPortName, &QComboBox::currentIndexChanged, this, &TdlgCommSettings::WatchFields);
    connect(ui->cbxProtocol, &QComboBox::currentIndexChanged, this, &TdlgCommSettings::WatchFields);
    for (QComboBox* box : {ui->edBPS, ui->leDataBits})
        connect(box, &QComboBox::currentTextChanged, this, &TdlgCommSettings::WatchFields);
    for (QLineEdit* edit : {ui->leStopBits, ui->edPoll, ui->edPollMs})
        connect(edit, &QLineEdit::textChanged, this, &TdlgCommSettings::WatchFields);
    connect(ui->cbxFlow, &QComboBox::currentIndexChanged, this, &TdlgCommSettings::WatchFields);
    connect(parityButtons_, &QButtonGroup::idClicked, this, &TdlgCommSettings::WatchFields);
}

void TdlgCommSettings::WatchFields() {
    if (!isVisible())
        return;
    TCommParams p = params_;
    const int port = ui->cbxPortName->currentIndex();
    p.Port = port < 0 ? QString() : ui->cbxPortName->itemText(port);
    // A field that is not a number yet keeps what the monitor had.
    ParseCommInteger(ui->edBPS->currentText(), p.Bps);
    ParseCommInteger(ui->leDataBits->currentText(), p.Data);
    ParseCommInteger(ui->leStopBits->text(), p.Stop);
    p.Parity = std::max(parityButtons_->checkedId(), 0);
    p.Protocol = ui->cbxProtocol->currentData().toString();
    p.Flow = ui->cbxFlow->currentData().toString();
    // A question the scale is asked only once it reads as one, at a pace within bounds.
    QByteArray command;
    p.Poll = ParsePollCommand(ui->edPoll->text(), command) ? ui->edPoll->text() : QString();
    int32_t pollMs = 0;
    if (ParseCommInteger(ui->edPollMs->text(), pollMs) && pollMs >= kMinPollMs &&
        pollMs <= kMaxPollMs)
        p.PollMs = pollMs;
    if (p == monitor_->Watched() && monitor_->Watching())
        return;
    monitor_->Watch(p);
}

TdlgCommSettings::~TdlgCommSettings() = default;

bool TdlgCommSettings::EditParams(TCommParams& params) {
    params_ = params;
    // Probing here rather than in the show event lets a probe failure reach the caller.
    FormShow();
    if (QWidget* owner = parentWidget())
        move(owner->window()->frameGeometry().center() - rect().center());
    // The monitor watches once the dialog is up; the port is let go when it closes, before
    // the screen that had it opens it again.
    QTimer::singleShot(0, this, &TdlgCommSettings::WatchFields);
    const int result = exec();
    monitor_->Stop();
    if (result != QDialog::Accepted)
        return false;
    params = params_;
    return true;
}

void TdlgCommSettings::FormShow() {
    QList<TPortEntry> ports;
    ListPorts(ports, params_.Port);
    ui->cbxPortName->clear();
    for (const TPortEntry& port : ports)
        ui->cbxPortName->addItem(port.Name);
    for (int i = 0; i < ports.size(); ++i)
        ui->cbxPortName->setItemData(i, ports[i].Probe, kPortProbeRole);
    ui->cbxPortName->setCurrentIndex(ui->cbxPortName->findText(params_.Port, Qt::MatchExactly));
    ui->edBPS->setEditText(QString::number(params_.Bps));
    ui->leStartBits->setText(QString::number(params_.Start));
    ui->leDataBits->setEditText(QString::number(params_.Data));
    ui->leStopBits->setText(QString::number(params_.Stop));
    QAbstractButton* parity = parityButtons_->button(params_.Parity);
    (parity ? parity : ui->rbParityNone)->setChecked(true);
    const int protocol = ui->cbxProtocol->findData(params_.Protocol);
    ui->cbxProtocol->setCurrentIndex(protocol < 0 ? 0 : protocol);
    ui->edPoll->setText(params_.Poll);
    ui->edPollMs->setText(QString::number(params_.PollMs));
    const int flow = ui->cbxFlow->findData(params_.Flow);
    ui->cbxFlow->setCurrentIndex(flow < 0 ? 0 : flow);
}

void TdlgCommSettings::Fail(const QString& text, QWidget* focus) {
    MsgError(text);
    focus->setFocus();
}

void TdlgCommSettings::bbtOKClick() {
    const int index = ui->cbxPortName->currentIndex();
    if (index < 0)
        return Fail(QStringLiteral("没选择串口"), ui->cbxPortName);
    if (ui->cbxPortName->itemData(index, kPortProbeRole).toInt() == 2)
        return Fail(QStringLiteral("串口已经被占用"), ui->cbxPortName);
    if (!ParseCommInteger(ui->edBPS->currentText(), params_.Bps))
        return Fail(QStringLiteral("通信速率不是整数"), ui->edBPS);
    if (std::find(std::begin(kStandardRates), std::end(kStandardRates), params_.Bps) ==
        std::end(kStandardRates))
        return Fail(QStringLiteral("通信速率%1不是标准速率，请从列表中选择").arg(params_.Bps),
                    ui->edBPS);
    if (!ParseCommInteger(ui->leStartBits->text(), params_.Start))
        return Fail(QStringLiteral("起始位不是整数"), ui->leStartBits);
    if (!ParseCommInteger(ui->leDataBits->currentText(), params_.Data))
        return Fail(QStringLiteral("数据位不是整数"), ui->leDataBits);
    if (params_.Data < kMinDataBits || params_.Data > kMaxDataBits)
        return Fail(QStringLiteral("数据位%1不在%2到%3之间")
                        .arg(params_.Data)
                        .arg(kMinDataBits)
                        .arg(kMaxDataBits),
                    ui->leDataBits);
    const int parity = parityButtons_->checkedId();
    if (parity < 0)
        return Fail(QStringLiteral("没选择校验位"), ui->rbParityNone);
    if (!ParseCommInteger(ui->leStopBits->text(), params_.Stop))
        return Fail(QStringLiteral("停止位不是整数"), ui->leStopBits);
    if (params_.Stop != 1 && params_.Stop != 2)
        return Fail(QStringLiteral("停止位%1只能是1或2").arg(params_.Stop), ui->leStopBits);
    // The interval matters only to a scale that is asked: with a command, or by its
    // protocol's own question.
    const QString poll = ui->edPoll->text();
    TScaleProtocol protocol;
    const bool asked = !poll.isEmpty() ||
                       (ParseScaleProtocol(ui->cbxProtocol->currentData().toString(), protocol) &&
                        !MakeScaleDecoder(protocol)->PollCommand().isEmpty());
    QByteArray command;
    if (!poll.isEmpty() && !ParsePollCommand(poll, command))
        return Fail(QStringLiteral("轮询命令%1写法不对：特殊字符只能写成\\r、\\n、\\t、\\\\或"
                                   "\\x加两位十六进制数")
                        .arg(poll),
                    ui->edPoll);
    int32_t pollMs = params_.PollMs;
    if (asked) {
        if (!ParseCommInteger(ui->edPollMs->text(), pollMs))
            return Fail(QStringLiteral("轮询间隔不是整数"), ui->edPollMs);
        if (pollMs < kMinPollMs || pollMs > kMaxPollMs)
            return Fail(QStringLiteral("轮询间隔%1不在%2到%3毫秒之间")
                            .arg(pollMs)
                            .arg(kMinPollMs)
                            .arg(kMaxPollMs),
                        ui->edPollMs);
    }
    params_.Port = ui->cbxPortName->itemText(index);
    params_.Parity = parity;
    params_.Protocol = ui->cbxProtocol->currentData().toString();
    params_.Poll = poll;
    params_.PollMs = pollMs;
    params_.Flow = ui->cbxFlow->currentData().toString();
    accept();
}

bool EditCommParams(TCommParams& params) {
    TdlgCommSettings dialog(QApplication::activeWindow());
    TCommParams edited = params;
    if (!dialog.EditParams(edited))
        return false;
    params = edited;
    params.Save();
    return true;
}
