/*
 * Shows a small borderless window and the wait cursor while the database module connects, and an
 * error box when that fails. InstallConnectingSplash registers the indicator, whose Begin and End
 * must come in pairs because override cursors stack.
 */
#include "data/splash_connecting.h"

#include "config/msg_dlg.h"
#include "data/dm.h"
#include "ui_splash_connecting.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

TfmConnecting::TfmConnecting(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      ui_(std::make_unique<Ui::TfmConnecting>()) {
    ui_->setupUi(this);
    setFixedSize(324, 75);
    setBackgroundRole(QPalette::ToolTipBase);
    setWindowOpacity(192.0 / 255.0);
    QFont font = ui_->lbMessage->font();
    font.setPixelSize(21);
    ui_->lbMessage->setFont(font);
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        ui_->imgLogo->setPixmap(icon.pixmap(32, 32));
    else
        ui_->imgLogo->hide();
    // Centres the window: on a 1920x1080 screen at the origin, (959, 539) less (161, 37) puts its
    // corner at (798, 502).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

// Defined here because unique_ptr needs the complete Ui type to delete it.
TfmConnecting::~TfmConnecting() = default;

namespace {

class TSplashIndicator : public TConnectingIndicator {
public:
    void Begin(bool showSplash) override {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (showSplash) {
            splash_ = std::make_unique<TfmConnecting>();
            splash_->show();
            // Painted at once, since a connect that blocks the event loop would leave the window
            // blank.
            splash_->repaint();
        }
    }
    void End() override {
        splash_.reset();
        QApplication::restoreOverrideCursor();
    }
    void Failed(const QString& text) override { MsgError(text, kErrorCaption); }

private:
    std::unique_ptr<TfmConnecting> splash_;
};

} // namespace

void InstallConnectingSplash() {
    // Static, so the pointer handed over stays valid after this function returns.
    static TSplashIndicator indicator;
    SetConnectingIndicator(&indicator);
}
