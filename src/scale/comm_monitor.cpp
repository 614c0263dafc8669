#include "scale/comm_monitor.h"

#include "config/currency.h"
#include "scale/scale_source.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>

namespace {

// Bytes per line of the raw view.
constexpr int kBytesPerLine = 16;

// "02 2B 30 ..  .+0." : hex, then the printable characters with a dot for the others.
QString RawLine(const QByteArray& bytes) {
    QString hex = QString::fromLatin1(bytes.toHex(' ').toUpper());
    hex = hex.leftJustified(kBytesPerLine * 3, QLatin1Char(' '));
    QString text;
    for (char c : bytes)
        text += c >= 0x20 && c < 0x7F ? QLatin1Char(c) : QLatin1Char('.');
    return hex + QLatin1Char(' ') + text;
}

QPlainTextEdit* MakeView(QWidget* parent, const QString& name, int lines) {
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(name);
    view->setReadOnly(true);
    view->setMaximumBlockCount(lines);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setMinimumHeight(110);
    return view;
}

} // namespace

TCommMonitorBox::TCommMonitorBox(QWidget* parent)
    : QGroupBox(QStringLiteral("通信监视"), parent), lbMonitorState_(new QLabel(this)),
      lbMonitorCounts_(new QLabel(this)),
      mmRawBytes_(MakeView(this, QStringLiteral("mmRawBytes"), kRawLines)),
      mmReadings_(MakeView(this, QStringLiteral("mmReadings"), kReadingLines)) {
    setObjectName(QStringLiteral("gbMonitor"));
    lbMonitorState_->setObjectName(QStringLiteral("lbMonitorState"));
    lbMonitorCounts_->setObjectName(QStringLiteral("lbMonitorCounts"));
    mmRawBytes_->setMinimumWidth(
        QFontMetrics(mmRawBytes_->font())
            .horizontalAdvance(QString(kBytesPerLine * 4 + 2, QLatin1Char('0'))) +
        24);
    auto* grid = new QGridLayout(this);
    grid->addWidget(lbMonitorState_, 0, 0, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("收到的字节"), this), 1, 0);
    grid->addWidget(new QLabel(QStringLiteral("读出的重量"), this), 1, 1);
    grid->addWidget(mmRawBytes_, 2, 0);
    grid->addWidget(mmReadings_, 2, 1);
    grid->addWidget(lbMonitorCounts_, 3, 0, 1, 2);
    Stop();
}

TCommMonitorBox::~TCommMonitorBox() = default;

void TCommMonitorBox::Watch(const TCommParams& params) {
    Stop();
    params_ = params;
    if (params.Port.isEmpty())
        return;
    // A source of the box's own, decoding as the screens would but outside their tracking.
    source_ = std::make_unique<TScaleSource>();
    source_->SetMonitoring(true);
    connect(source_.get(), &TScaleSource::StateChanged, this, &TCommMonitorBox::ShowState);
    connect(source_.get(), &TScaleSource::DataArrived, this, &TCommMonitorBox::ShowBytes);
    connect(source_.get(), &TScaleSource::ReadingReceived, this, &TCommMonitorBox::ShowReading);
    connect(source_.get(), &TScaleSource::ProtocolDetected, this, [this](const TCommParams& c) {
        mmReadings_->appendPlainText(DetectedText(c));
        lbMonitorState_->setText(QStringLiteral("正在监视%1，%2").arg(c.Port, DetectedText(c)));
    });
    source_->Open(params);
    ShowState(source_->Port());
}

void TCommMonitorBox::Stop() {
    source_.reset(); // closes the port: the screens may have it again
    mmRawBytes_->clear();
    mmReadings_->clear();
    pendingLine_.clear();
    bytes_ = 0;
    readings_ = 0;
    lbMonitorState_->setText(QStringLiteral("未监视"));
    ShowCounts();
}

bool TCommMonitorBox::Watching() const {
    return source_ && source_->Port()->State() == csOpened;
}

void TCommMonitorBox::ShowState(TCommPort* port) {
    switch (port->State()) {
    case csOpened:
        lbMonitorState_->setText(
            source_->Detecting()
                ? QStringLiteral("正在监视%1，自动识别中...").arg(port->Description())
                : QStringLiteral("正在监视%1，协议%2")
                      .arg(port->Description(),
                           ScaleProtocolTitle(ScaleProtocolName(source_->Protocol()))));
        break;
    case csClosed:
        lbMonitorState_->setText(QStringLiteral("未监视"));
        break;
    case csOpenFailed:
        lbMonitorState_->setText(
            QStringLiteral("打开串口%1失败：%2").arg(port->PortName(), port->LastError()));
        break;
    case csReadFailed:
        lbMonitorState_->setText(
            QStringLiteral("读串口%1出错：%2").arg(port->PortName(), port->LastError()));
        break;
    }
}

void TCommMonitorBox::ShowBytes() {
    if (!source_)
        return;
    const QByteArray bytes = source_->TakeRawBytes();
    bytes_ += bytes.size();
    // The last line grows until it holds a full line of bytes.
    const bool rewriteLast = !pendingLine_.isEmpty();
    QByteArray line = pendingLine_ + bytes;
    QStringList lines;
    while (line.size() >= kBytesPerLine) {
        lines << RawLine(line.first(kBytesPerLine));
        line.remove(0, kBytesPerLine);
    }
    if (!line.isEmpty())
        lines << RawLine(line);
    pendingLine_ = line;
    if (rewriteLast && !lines.isEmpty()) {
        QTextCursor cursor(mmRawBytes_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(lines.takeFirst());
    }
    if (!lines.isEmpty())
        mmRawBytes_->appendPlainText(lines.join(QLatin1Char('\n')));
    ShowCounts();
}

void TCommMonitorBox::ShowReading(const TScaleReading& reading) {
    ++readings_;
    mmReadings_->appendPlainText(
        QStringLiteral("%1 g  %2")
            .arg(FormatCurrency(reading.Weight, 4), ScaleFlagsWords(reading.Flags)));
    ShowCounts();
}

void TCommMonitorBox::ShowCounts() {
    lbMonitorCounts_->setText(QStringLiteral("收到%1字节，读出%2个重量，无法识别%3")
                                  .arg(bytes_)
                                  .arg(readings_)
                                  .arg(source_ ? source_->BadCount() : 0));
}
