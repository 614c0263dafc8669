#include "frames/fra_function_base.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "data/dm.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include <algorithm>

TNavButton::TNavButton(QWidget* parent) : QToolButton(parent) {
    setCheckable(true);
}

void TNavButton::SetImageList(const QList<QIcon>* images) {
    images_ = images;
    SetImageIndex(imageIndex_);
}

void TNavButton::SetImageIndex(int32_t index) {
    imageIndex_ = index;
    if (images_ && index >= 0 && index < images_->size())
        setIcon(images_->at(index));
    else
        setIcon(QIcon());
}

TfraFunctionBase::TfraFunctionBase(QWidget* container, TNavButton* navButton)
    : QFrame(container), navButton_(navButton) {
    // Set before the derived frame builds its controls, so that every one inherits it;
    // edits, grids and buttons draw with other roles and keep their light faces.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, kFrameLetters);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, kFrameDisabledLetters);
    // Locked inputs are read while weighing: their letters stay dark enough to read on the
    // greyed faces of edits and buttons.
    pal.setColor(QPalette::Disabled, QPalette::Text, kLockedLetters);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, kLockedLetters);
    setPalette(pal);
    // The navigator's larger font is for its own buttons; the frames are laid out for the
    // application's.
    setFont(QApplication::font());
    hide();
    PlaceIn(container);
    if (navButton_)
        navImageIndex_ = navButton_->ImageIndex();
}

void TfraFunctionBase::PlaceIn(QWidget* container) {
    if (!container)
        return;
    bool visible = frameState_ == 1;
    if (parentWidget() != container)
        setParent(container);
    // Every frame of a container shares one cell; only the active one is visible.
    auto* grid = qobject_cast<QGridLayout*>(container->layout());
    if (!grid && !container->layout()) {
        grid = new QGridLayout(container);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
    }
    if (grid && grid->indexOf(this) < 0)
        grid->addWidget(this, 0, 0);
    setVisible(visible);
}

bool TfraFunctionBase::SetState(int32_t state) {
    if (state == frameState_)
        return true;
    frameState_ = state;
    if (navButton_) {
        navButton_->setChecked(frameState_ == 1);
        if (navImageIndex_ >= 0)
            navButton_->SetImageIndex(navImageIndex_ + frameState_);
        navButton_->update();
    }
    setVisible(frameState_ == 1);
    if (frameState_ == 1) {
        OpenDevices();
        RefreshData();
    } else {
        CloseDevices();
    }
    return true;
}

bool CheckEntryConditions(int privilegeId) {
    if (!fmDM().ConnectDatabasesOnNeed(true, false))
        return false;
    if (!CurrentSession() && !EnsureLogin(false)) {
        ShowMessage(kNeedLoginText);
        return false;
    }
    const TUserSession* session = CurrentSession();
    if (!session || !session->Employee->HasPrivilege(privilegeId)) {
        ShowMessage(kNotAuthorizedText);
        return false;
    }
    return true;
}

bool TfraGuardedFunction::SetState(int32_t state) {
    if (state == FrameState())
        return true;
    if (state == 1 && !CheckEntryConditions(GuardPrivilege()))
        return false;
    if (state == 0 && !CanLeave())
        return false;
    return TfraFunctionBase::SetState(state);
}

TfraWeighingFunction::TfraWeighingFunction(QWidget* container, TNavButton* navButton)
    : TfraFunctionBase(container, navButton), ScaleSource_(std::make_unique<TScaleSource>()),
      tmCommGuard(new QTimer(this)) {
    connect(ScaleSource_.get(), &TScaleSource::StateChanged, this,
            &TfraWeighingFunction::PortStateChanged);
    connect(ScaleSource_.get(), &TScaleSource::DataArrived, this,
            &TfraWeighingFunction::ScaleDataArrived);
    connect(ScaleSource_.get(), &TScaleSource::ReadingReceived, this,
            &TfraWeighingFunction::ScaleReadingReceived);
    connect(ScaleSource_.get(), &TScaleSource::ProtocolDetected, this,
            &TfraWeighingFunction::ScaleProtocolDetected);
    connect(ScaleSource_.get(), &TScaleSource::ProtocolConfirmed, this,
            &TfraWeighingFunction::ScaleProtocolConfirmed);
    tmCommGuard->setObjectName(QStringLiteral("tmCommGuard"));
    tmCommGuard->setInterval(kCommGuardIntervalMs);
    connect(tmCommGuard, &QTimer::timeout, this, &TfraWeighingFunction::tmCommGuardTimer);
    tmUnreadable_ = new QTimer(this);
    tmUnreadable_->setObjectName(QStringLiteral("tmUnreadable"));
    tmUnreadable_->setSingleShot(true);
    tmUnreadable_->setInterval(kUnreadableIntervalMs);
    connect(tmUnreadable_, &QTimer::timeout, this, &TfraWeighingFunction::tmUnreadableTimer);
}

TfraWeighingFunction::~TfraWeighingFunction() {
    // The derived frame is gone already: the port's last events must not reach its display.
    destroying_ = true;
    tmCommGuard->stop();
    tmUnreadable_->stop();
    ScaleSource_.reset();
}

void TfraWeighingFunction::SetCommGuardInterval(int ms) {
    tmCommGuard->setInterval(ms);
}

void TfraWeighingFunction::OpenDevices() {
    if (ScaleSource_)
        OpenPort();
}

void TfraWeighingFunction::OpenPort() {
    ScaleSource_->OpenConfigured();
}

void TfraWeighingFunction::CloseDevices() {
    if (ScaleSource_)
        ScaleSource_->Close();
}

QString TfraWeighingFunction::PortStateText(TCommPort* port) {
    switch (port->State()) {
    case csClosed:
        return QStringLiteral("串口已关闭");
    case csOpened:
        return QStringLiteral("串口已打开: %1，等待重量数据...").arg(port->Description());
    case csOpenFailed:
        return QStringLiteral("打开串口%1失败：%2").arg(port->PortName(), port->LastError());
    case csReadFailed:
        return QStringLiteral("读串口%1出错：%2").arg(port->PortName(), port->LastError());
    }
    return QString();
}

int ScaleDigitPixels(const QWidget* frame) {
    const int height = frame->window() ? frame->window()->height() : frame->height();
    return std::max(30, 30 * height / 596);
}

QFont FontWithDigitHeight(QFont base, int digitPixels) {
    int size = std::max(1, digitPixels);
    for (;; ++size) {
        base.setPixelSize(size);
        if (QFontMetrics(base).tightBoundingRect(QStringLiteral("0123456789")).height() >=
                digitPixels ||
            size > 4 * digitPixels)
            return base;
    }
}

void SetLabelColours(QLabel* label, const QColor& letters, const QColor& background) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, letters);
    if (background.isValid())
        pal.setColor(QPalette::Window, background);
    label->setAutoFillBackground(background.isValid());
    label->setPalette(pal);
}

void TfraWeighingFunction::ShowPortStateIn(QLabel* title, TCommPort* port) {
    switch (port->State()) {
    case csClosed:
        SetLabelColours(title, palette().color(QPalette::Disabled, QPalette::WindowText));
        break;
    case csOpened:
        SetLabelColours(title, kStateLime);
        break;
    case csOpenFailed:
        // During the retries after a failure, the first report stays on screen.
        if (RetryOpen())
            return;
        SetLabelColours(title, kStateYellow, kStateRed);
        break;
    case csReadFailed:
        SetLabelColours(title, kStateYellow, kStateRed);
        break;
    }
    title->setText(PortStateText(port));
}

void TfraWeighingFunction::ShowReadingIn(QLabel* title, const TScaleReading& reading) {
    if (reading.Flags & srPound) {
        ShowScaleError(QStringLiteral("电子秤的重量单位是Lb，已自动转换为克：%1")
                           .arg(FormatCurrency(reading.Weight, 1)));
        return;
    }
    if (IsReadingStable(reading))
        SetLabelColours(title, Qt::white, kStateGreen);
    else
        SetLabelColours(title, Qt::white, kStateRed);
    title->setText(FormatCurrencyThousands(reading.Weight, 1));
}

void TfraWeighingFunction::PortStateChanged(TCommPort* port) {
    if (destroying_)
        return;
    tmCommGuard->stop();
    tmUnreadable_->stop();
    unreadableShown_ = false;
    ShowPortState(port);
    TCommState state = port->State();
    RetryOpen_ = state == csOpenFailed || state == csReadFailed;
    tmCommGuard->start();
}

bool TfraWeighingFunction::RecordReading(const QString& what, const std::function<void()>& record) {
    QString error;
    try {
        record();
        RecordingSucceeded(what);
        return true;
    } catch (const EAppError& e) {
        error = e.Message();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    ReportRecordingFailure(what, error);
    return false;
}

void TfraWeighingFunction::ReportRecordingFailure(const QString& what, const QString& error) {
    const QString text = what + error;
    LogError(text);
    if (failingRecords_.contains(what))
        return;
    failingRecords_.insert(what);
    QTimer::singleShot(0, this, [text] { MsgError(text); });
}

void TfraWeighingFunction::TellRecordingFailure(const QString& text) {
    QTimer::singleShot(0, this, [text] { MsgError(text); });
}

void TfraWeighingFunction::ScaleDataArrived() {
    if (destroying_)
        return;
    // Bytes that make no valid reading keep the guard quiet too (a scale in another mode).
    tmCommGuard->stop();
    // The run of bytes without a reading is timed from its first bytes.
    if (!unreadableShown_ && !tmUnreadable_->isActive())
        tmUnreadable_->start();
}

void TfraWeighingFunction::tmUnreadableTimer() {
    if (destroying_ || !ScaleSource_ || ScalePort()->State() != csOpened)
        return;
    const TScaleSource::TUnread unread = ScaleSource_->UnreadSinceReading();
    if (unread.Bytes == 0)
        return;
    unreadableShown_ = true;
    ShowScaleError(kUnreadableText);
    // Once for the run: it lasts until a reading or another open.
    LogError(QStringLiteral("串口[%1]收到的数据无法识别（协议%2）：自上一个读数以来收到%3字节，"
                            "其中%4个帧或行无法读出，开头的字节是：%5")
                 .arg(ScalePort()->PortName(), ScaleSource_->Detecting()
                                                   ? kAutoScaleProtocol
                                                   : ScaleProtocolName(ScaleSource_->Protocol()))
                 .arg(unread.Bytes)
                 .arg(unread.Bad)
                 .arg(QString::fromLatin1(unread.First.toHex(' ').toUpper())));
}

void TfraWeighingFunction::ScaleReadingReceived(const TScaleReading& reading) {
    if (destroying_)
        return;
    tmCommGuard->stop();
    tmUnreadable_->stop();
    unreadableShown_ = false;
    if (reading.Flags & srNotWeighing) {
        ShowScaleError(kNotWeighingModeText);
        return;
    }
    if (reading.Flags & srOverRange) {
        ShowScaleError(kOverRangeText);
        return;
    }
    // The guard watches the scale again however the reading's handling ends.
    struct TRestartGuard {
        QTimer* timer;
        ~TRestartGuard() { timer->start(); }
    } restart{tmCommGuard};
    HandleReading(reading);
}

void TfraWeighingFunction::ScaleProtocolDetected(const TCommParams& chosen) {
    if (destroying_)
        return;
    ShowScaleNotice(DetectedText(chosen));
}

void TfraWeighingFunction::ScaleProtocolConfirmed(const TCommParams& chosen) {
    if (destroying_)
        return;
    // Only over a setting that still asks for detection on this port: one chosen meanwhile
    // in the settings dialog stays.
    TCommParams configured;
    configured.LoadOrDefault();
    if (!IsAutoScaleProtocol(configured.Protocol) || configured.Port != chosen.Port)
        return;
    configured.Protocol = chosen.Protocol;
    configured.Bps = chosen.Bps;
    configured.Data = chosen.Data;
    configured.Parity = chosen.Parity;
    configured.Stop = chosen.Stop;
    configured.Save();
}

void TfraWeighingFunction::tmCommGuardTimer() {
    if (RetryOpen_) {
        OpenPort();
    } else if (ScaleSource_ && ScalePort()->State() == csOpened) {
        ShowNoData();
        tmCommGuard->stop();
    }
}
