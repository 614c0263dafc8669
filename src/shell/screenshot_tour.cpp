#include "shell/screenshot_tour.h"

#include "config/log_writer.h"
#include "shell/contrast_check.h"
#include "shell/fm_main.h"
#include "shell/fra_main.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"
#include "weighing/dlg_lcy_weight_group_editor.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextStream>
#include <QTimer>

namespace {

// Each function button, the group it sits in ("" for none), and how long the function is
// given to settle (scale frames arriving, data loaded) before its picture is taken.
struct TFunctionStop {
    const char* Button;
    const char* Group;
};
const TFunctionStop kFunctions[] = {
    {"sbtPaperTubeWeightMantaince", ""},
    {"sbtWLWeightPartitions", "WL"},
    {"sbtWLWeighting", "WL"},
    {"sbtLCYWeighting", "LCY"},
    {"sbtLCYWeightSorting", "LCY"},
    {"sbtWeightQualityAnalysis", ""},
};
constexpr int kSettleMs = 2500;
constexpr int kDialogPollMs = 50;
// A function waiting for the scale (a bobbin put on) is given one round of the demo's
// simulated scale at most.
constexpr int kReadyPollMs = 200;
constexpr int kMaxWaitMs = 40000;

} // namespace

TScreenshotTour::TScreenshotTour(TfmMain& window, QString folder)
    : QObject(&window), window_(window), folder_(std::move(folder)) {
    connect(&window_, &TfmMain::NavigatorShown, this, &TScreenshotTour::Start);
}

TScreenshotTour* TScreenshotTour::ArmFromEnvironment(TfmMain& window) {
    const QString folder = qEnvironmentVariable("SHW_SCREENSHOTS");
    if (folder.isEmpty())
        return nullptr;
    QDir().mkpath(folder);
    QFile::remove(folder + QStringLiteral("/contrast.txt"));
    return new TScreenshotTour(window, folder);
}

void TScreenshotTour::Start() {
    TfrmMain* nav = window_.Navigator();
    steps_.push_back({1500, [this] {
                          Save(&window_, QStringLiteral("navigator.png"));
                      }});
    steps_.push_back({100, [this] {
                          TdlgUserLogin dialog(&window_);
                          dialog.show();
                          QTimer::singleShot(600, &dialog, [this, &dialog] {
                              Save(&dialog, QStringLiteral("login.png"));
                              dialog.reject();
                          });
                          dialog.exec();
                      }});
    steps_.push_back({100, [this, nav] {
                          SaveModal([nav] { nav->sbtSettingsClick(); },
                                    QStringLiteral("serial-settings.png"));
                      }});
    for (const TFunctionStop& stop : kFunctions) {
        TNavButton* button = nav->ButtonOf(QString::fromLatin1(stop.Button));
        if (!button || !button->isVisibleTo(nav))
            continue;
        steps_.push_back({100, [nav, stop, button] {
                              const QByteArray group(stop.Group);
                              if (group == "WL")
                                  nav->sbtWLClick();
                              else if (group == "LCY")
                                  nav->sbtLCYClick();
                              nav->FunctionBtnClick(button);
                              if (TfraFunctionBase* frame = nav->CurrentFrame())
                                  frame->PrepareScreenshot();
                          }});
        steps_.push_back({kSettleMs,
                          [this, nav] {
                              TfraFunctionBase* frame = nav->CurrentFrame();
                              if (frame && frame->isVisible())
                                  Save(&window_, frame->objectName() + QStringLiteral(".png"));
                          },
                          [nav] {
                              TfraFunctionBase* frame = nav->CurrentFrame();
                              return !frame || frame->ReadyForScreenshot();
                          }});
    }
    // The group editor as an operator fills it in for a new lot; closed without a group.
    steps_.push_back(
        {100, [this] {
             TdlgLCYWeightGroupEditor dialog(&window_);
             dialog.StartGroup();
             dialog.findChild<QLineEdit*>(QStringLiteral("leCyNo"))
                 ->setText(QStringLiteral("CY2406F"));
             dialog.findChild<QRadioButton*>(QStringLiteral("rbDirZ"))->setChecked(true);
             dialog.findChild<QLineEdit*>(QStringLiteral("leNetWLowLimit"))
                 ->setText(QStringLiteral("1650"));
             dialog.show();
             QTimer::singleShot(600, &dialog, [this, &dialog] {
                 Save(&dialog, dialog.objectName() + QStringLiteral(".png"));
                 dialog.reject();
             });
             dialog.exec();
         }});
    // The password change needs somebody logged in: a guarded function above did that.
    steps_.push_back({100, [this, nav] {
                          if (CurrentSession())
                              SaveModal([nav] { nav->sbtChangePasswdClick(); },
                                        QStringLiteral("change-password.png"));
                      }});
    steps_.push_back({100, [this] {
                          window_.close();
                      }});
    RunNext();
}

void TScreenshotTour::RunNext() {
    if (next_ >= steps_.size())
        return;
    const TStep& step = steps_[next_++];
    QTimer::singleShot(step.DelayMs, this, [this, &step] { RunWhenReady(step, 0); });
}

void TScreenshotTour::RunWhenReady(const TStep& step, int waitedMs) {
    if (step.Ready && waitedMs < kMaxWaitMs && !step.Ready()) {
        QTimer::singleShot(kReadyPollMs, this, [this, &step, waitedMs] {
            RunWhenReady(step, waitedMs + kReadyPollMs);
        });
        return;
    }
    step.Act();
    RunNext();
}

void TScreenshotTour::Save(QWidget* widget, const QString& name) {
    const QString file = folder_ + u'/' + name;
    const QImage picture = widget->grab().toImage();
    const bool ok = picture.save(file);
    LogInfo(QStringLiteral("保存截图%1：%2")
                .arg(file, ok ? QStringLiteral("成功") : QStringLiteral("失败")));
    // Every text of the picture against its background, for demo.sh to check: one line each,
    // "FAIL" where it is too faint to read from a step away.
    QFile report(folder_ + QStringLiteral("/contrast.txt"));
    if (!report.open(QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&report);
    for (const TContrastReading& r : MeasureContrast(widget, picture))
        out << (r.Ratio < kMinContrast ? "FAIL" : "ok") << '\t' << name << '\t' << r.Widget << '\t'
            << QString::number(r.Ratio, 'f', 2) << '\t' << r.Letters.name() << " on "
            << r.Background.name() << '\t' << QString(r.Text).replace(u'\n', u' ') << '\n';
}

void TScreenshotTour::SaveModal(const std::function<void()>& open, const QString& name) {
    // The dialog runs its own event loop inside `open`: watch for it from a timer.
    auto* poll = new QTimer(this);
    int waited = 0;
    connect(poll, &QTimer::timeout, this, [this, poll, name, waited]() mutable {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        waited += kDialogPollMs;
        if (!dialog && waited < 5000)
            return;
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        QTimer::singleShot(500, dialog, [this, dialog, name] {
            Save(dialog, name);
            dialog->reject();
        });
    });
    poll->start(kDialogPollMs);
    open();
}
