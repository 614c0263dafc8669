// The base of every function frame the navigator shows: the tie to the navigator button
// that opens it, the active state, and the hooks through which the navigator enters and
// leaves a function. Weighing frames add the supervision of their scale port; functions
// that need a logged-in, authorized user add the entry conditions.
#pragma once

#include "data/recording_step.h"
#include "scale/comm_port.h"
#include "scale/scale_frame.h"
#include "scale/scale_source.h"

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QTimer;

// A navigator speed button: a picture from an image list (the list holds each button's
// active picture right after its normal one) and a pressed state that only the program
// changes, never a click.
class TNavButton : public QToolButton {
    Q_OBJECT
public:
    explicit TNavButton(QWidget* parent = nullptr);

    void SetImageList(const QList<QIcon>* images); // not owned
    int32_t ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int32_t index); // negative: no picture

protected:
    void nextCheckState() override {}

private:
    const QList<QIcon>* images_ = nullptr;
    int32_t imageIndex_ = -1;
};

class TfraFunctionBase;
// The class operation GetInstance of a frame class: its single instance for the container
// and the button that opens it.
using TFrameClass = TfraFunctionBase* (*)(QWidget* container, TNavButton* navButton);

class TfraFunctionBase : public QFrame {
    Q_OBJECT
public:
    // Placed in `container`, filling it; hidden and inactive until SetState(1).
    TfraFunctionBase(QWidget* container, TNavButton* navButton);

    int32_t FrameState() const { return frameState_; }
    TNavButton* NavButton() const { return navButton_; }
    int32_t NavImageIndex() const { return navImageIndex_; }

    // 1 shows the frame, opens its devices and refreshes its data; 0 closes the devices
    // and hides it. False when the frame refuses and keeps its state.
    virtual bool SetState(int32_t state);
    virtual void RefreshData() {}
    virtual void OpenDevices() {}
    virtual void CloseDevices() {}
    virtual bool CanLeave() { return true; }
    // Whether what the frame was last asked for has come about (a function waiting for the
    // scale or for a query says when); the demo's screenshot tour waits for it.
    virtual bool ReadyForScreenshot() const { return true; }

    // Moves the frame into `container` (a later GetInstance of the frames that re-place).
    void PlaceIn(QWidget* container);

protected:
    // The GetInstance of a frame class T whose single instance lives in `instance`.
    template <class T>
    static TfraFunctionBase* InstanceOf(QPointer<T>& instance, QWidget* container,
                                        TNavButton* navButton, bool replace) {
        if (!instance)
            instance = new T(container, navButton);
        else if (replace)
            instance->PlaceIn(container);
        return instance;
    }

private:
    int32_t frameState_ = 0;
    TNavButton* navButton_;
    int32_t navImageIndex_ = -1;
};

inline const QString kNeedLoginText = QStringLiteral("对不起，此功能需要登录后才能使用");
inline const QString kNotAuthorizedText = QStringLiteral("对不起，你没被授权使用此功能");

// Both databases connected (connecting them when either is closed), a logged-in user (the
// login is asked for when there is none), and the privilege; each failure is told to the
// operator and answers false.
bool CheckEntryConditions(int privilegeId);

// A function that only an authorized user may open and that may hold unsaved changes.
class TfraGuardedFunction : public TfraFunctionBase {
    Q_OBJECT
public:
    using TfraFunctionBase::TfraFunctionBase;
    bool SetState(int32_t state) override;

protected:
    virtual int GuardPrivilege() const = 0;
};

// A weighing function: opens its scale while active and watches it. A failed port is
// reopened every second; a port that gives no valid reading for a second is reported once.
// Readings are decoded and tracked by the frame's scale source off the GUI thread.
inline constexpr int kCommGuardIntervalMs = 1000;
class TfraWeighingFunction : public TfraFunctionBase, protected TRecordingScreen {
    Q_OBJECT
public:
    TfraWeighingFunction(QWidget* container, TNavButton* navButton);
    ~TfraWeighingFunction() override;

    void OpenDevices() override;
    void CloseDevices() override;

    TScaleSource* ScaleSource() const { return ScaleSource_.get(); }
    TCommPort* ScalePort() const { return ScaleSource_->Port(); }
    bool RetryOpen() const { return RetryOpen_; }
    QTimer* CommGuard() const { return tmCommGuard; }
    // The guard's pace, one second unless a test wants a quicker one.
    void SetCommGuardInterval(int ms);
    // How long bytes may arrive without making a reading before the operator is told that
    // the scale is not understood: three seconds unless a test wants a quicker one.
    QTimer* UnreadableGuard() const { return tmUnreadable_; }

protected:
    // The frame's display of what the port and the scale say.
    virtual void ShowPortState(TCommPort* port) = 0; // RetryOpen still tells the previous state
    virtual void ShowScaleError(const QString& text) = 0;
    virtual void ShowNoData() = 0;
    // News of the scale link that is no failure ("已识别：…"); the error display by default.
    virtual void ShowScaleNotice(const QString& text) { ShowScaleError(text); }
    // A reading with a valid weight (neither mode nor over-range frames).
    virtual void HandleReading(const TScaleReading& reading) = 0;

    // The texts of the port states: "串口已关闭", "串口已打开: %s，等待重量数据...", ...
    static QString PortStateText(TCommPort* port);
    // The port state in the weighing frames' title label, in their colours.
    void ShowPortStateIn(QLabel* title, TCommPort* port);
    // A reading's gross weight in the title: white on green when stable, black on red when
    // not; a pound reading through ShowScaleError.
    void ShowReadingIn(QLabel* title, const TScaleReading& reading);

    // Runs what records a reading (files written, rows queued). A failure is logged each
    // time and shown to the operator once for a run of failures (the next success ends the
    // run), with `what` before the error's own text. The box comes after the reading's
    // hand-over has returned: the scale goes on being read while it is up. True when
    // `record` returned normally.
    bool RecordReading(const QString& what, const std::function<void()>& record);
    // The same for a failure found otherwise: each kind of failure (its `what`) is shown once
    // until that kind succeeds again.
    void ReportRecordingFailure(const QString& what, const QString& error);
    void RecordingSucceeded(const QString& what) { failingRecords_.remove(what); }
    // The recording step's word to the operator: after the hand-over that brought it.
    void TellRecordingFailure(const QString& text) override;
    void BobbinRecorded(const TBobbinOutcome&) override {}
    void BobbinNotRecorded(const TBobbinOutcome&) override {}

    // The scale source's events: a new port state, bytes arrived, a reading.
    void PortStateChanged(TCommPort* port);
    void ScaleDataArrived();
    void ScaleReadingReceived(const TScaleReading& reading);
    // comm.protocol "auto": what was decided is shown, and kept in comm.* once confirmed.
    void ScaleProtocolDetected(const TCommParams& chosen);
    void ScaleProtocolConfirmed(const TCommParams& chosen);
    void tmCommGuardTimer();

    std::unique_ptr<TScaleSource> ScaleSource_;
    bool RetryOpen_ = false;
    QTimer* tmCommGuard;

private:
    void OpenPort();
    void tmUnreadableTimer();

    bool destroying_ = false;
    QTimer* tmUnreadable_;
    bool unreadableShown_ = false; // for the run of bytes since the last reading
    QSet<QString> failingRecords_; // the kinds of recording failure the operator was shown
};

// The colours the weighing frames show their states in. Shades chosen so that every pairing
// the frames use reads from a step away (contrast ratio 4.5 or more): red letters on lime,
// yellow or white letters on red, blue or black letters on grey.
inline const QColor kStateRed(192, 0, 0);
inline const QColor kStateGreen(0, 128, 0);
inline const QColor kStateLime(0, 255, 0);
inline const QColor kStateBlue(0, 0, 255);
inline const QColor kStateGrey(192, 192, 192);
inline const QColor kStateYellow(255, 255, 0);

// How high the digits of a weight or a verdict are drawn on a scale screen in `frame`'s
// window: 30 pixels in the smallest window (1125 x 596), which read from the scale 2 m away,
// and more in step with a higher window.
int ScaleDigitPixels(const QWidget* frame);
// `base` at the pixel size whose digits are `digitPixels` high.
QFont FontWithDigitHeight(QFont base, int digitPixels);

// Letters, and a background of the label's own when `background` is valid.
void SetLabelColours(QLabel* label, const QColor& letters, const QColor& background = {});

// The letters the frames write straight onto the navigator's dark-blue picture (labels,
// group titles, radio and check box captions, status bars); greyed ones stay legible too.
inline const QColor kFrameLetters(245, 248, 255);
inline const QColor kFrameDisabledLetters(165, 180, 210);
inline const QColor kLockedLetters(72, 72, 72);

inline const QString kNotWeighingModeText = QStringLiteral("电子秤不是称重模式");
inline const QString kOverRangeText = QStringLiteral("重量超过电子秤的量程");
inline const QString kNoDataText = QStringLiteral("没收到数据");
inline const QString kUnreadableText =
    QStringLiteral("收到的数据无法识别，请在串口设置中检查协议和通信参数");
inline constexpr int kUnreadableIntervalMs = 3000;
