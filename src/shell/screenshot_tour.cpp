#include "shell/screenshot_tour.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "shell/contrast_check.h"
#include "shell/fm_main.h"
#include "shell/fra_main.h"
#include "sorting/wl_weight_partitions.h"
#include "tube_register/mcgrid.h"
#include "users/dlg_user_login.h"
#include "users/user_session.h"
#include "weighing/dlg_lcy_weight_group_editor.h"
#include "weighing/lcy_weight_groups.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTableWidget>
#include <QTextStream>
#include <QTimer>

namespace {

constexpr int kSettleMs = 2500;
constexpr int kDialogPollMs = 50;
// A function waiting for the scale (a bobbin put on) is given one round of the demo's
// simulated scale at most.
constexpr int kReadyPollMs = 200;
constexpr int kMaxWaitMs = 40000;

template <class W> W* Child(QWidget* frame, const char* name) {
    return frame->findChild<W*>(QString::fromLatin1(name));
}

// An operator's left click on a widget that reacts to the button's release.
void ClickOn(QWidget* widget) {
    const QPointF at = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

// Typed and confirmed with Enter.
void Enter(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    emit edit->editingFinished();
}

// The row of the weight group with the most records; -1 for an empty list.
int RowWithMostRecords(QListWidget* list) {
    int best = -1, most = -1;
    for (int i = 0; i < list->count(); ++i) {
        const TLCYWeightGroup* group = WeightGroups().Find(list->item(i)->text());
        if (group && group->Count() > most) {
            most = group->Count();
            best = i;
        }
    }
    return best;
}

// The row of the partition rule with the most bands; -1 when no rule has any.
int RowWithMostBands(QListWidget* list) {
    int best = -1, bands = 0;
    for (int i = 0; i < list->count(); ++i) {
        const TWLWeightPartitionRule* rule =
            WeightPartitionRules().FindRule(list->item(i)->text(), false);
        if (rule && rule->RangeCount > bands) {
            best = i;
            bands = rule->RangeCount;
        }
    }
    return best;
}

// The demo values each function is shown with: the state an operator would see at work.
void PrepareTubeRegister(QWidget* frame) {
    // Yesterday's register of the first workshop, whose tubes were weighed already.
    Child<QDateEdit>(frame, "DateTimePicker1")->setDate(Clock().Today().addDays(-1));
    auto* grid = Child<TMCStringGrid>(frame, "Grid");
    grid->SetCurrent(6, 1); // the first tube's lowest weight
    grid->setFocus();
}

void PrepareWeightQualityAnalysis(QWidget* frame) {
    // The 60 days the screen opens with: one machine of the demo factory drifts in the second
    // half, against the limits of the first two weeks.
    if (auto* min = Child<QLineEdit>(frame, "leWindowMin"); min->text().isEmpty()) {
        min->setText(QStringLiteral("985.0"));
        Child<QLineEdit>(frame, "leWindowMax")->setText(QStringLiteral("1015.0"));
    }
    // The drifting machine's lot: the bobbins the tour's weighing screens have just recorded
    // belong to other lots and stay out of the table.
    auto* lot = Child<QComboBox>(frame, "cbLot");
    if (const int at = lot->findText(QStringLiteral("CY2406C")); at >= 0)
        lot->setCurrentIndex(at);
    Child<QAbstractButton>(frame, "sbtQuery")->click();
}

void PreparePartitionRules(QWidget* frame) {
    // The rule with the most bands, its first band selected.
    auto* list = Child<QListWidget>(frame, "lbxRules");
    const int best = RowWithMostBands(list);
    if (best < 0)
        return;
    list->setCurrentRow(best);
    Child<QTableWidget>(frame, "sgRanges")->setCurrentCell(0, 1);
}

void PrepareWLWeighting(QWidget* frame) {
    // The demo's rules come from its database when the list holds none with bands.
    auto* list = Child<QListWidget>(frame, "lbxRules");
    if (RowWithMostBands(list) < 0)
        Child<QAbstractButton>(frame, "sbtDownloadRules")->click();
    const int row = RowWithMostBands(list);
    if (row < 0)
        return;
    list->setCurrentRow(row);
    // Class B with a 120 g tube puts the demo scale's bobbins of about 1.85 kg into the last
    // bands of the demo's five-band rule.
    Child<QAbstractButton>(frame, "rbClassB")->click();
    Child<QDateEdit>(frame, "dtpProductDate")->setDate(Clock().Today());
    Child<QLineEdit>(frame, "leMachineNum")->setText(QStringLiteral("101"));
    Child<QLineEdit>(frame, "leTubeWeight")->setText(QStringLiteral("120.0"));
    Child<QLineEdit>(frame, "leWeighter")->setText(QStringLiteral("张三"));
    auto* lock = Child<QAbstractButton>(frame, "tbxLockInfo");
    lock->click();
    if (lock->isChecked())
        ClickOn(Child<QWidget>(frame, "pb"));
}

void PrepareLCYWeighting(QWidget* frame) {
    // The group with the most records, at work on the machine of the demo's tube weights.
    auto* groups = Child<QListWidget>(frame, "lbxWeightGroups");
    const int best = RowWithMostRecords(groups);
    if (best < 0)
        return;
    groups->setCurrentRow(best);
    // The machine and the day of the group's last bobbin, whose tube weights the demo has.
    const TLCYWeightGroup* group = WeightGroups().Find(groups->item(best)->text());
    if (!group || group->Records().empty())
        return;
    const TLCYWeightRec& last = group->Records().back();
    QString machine = last.MachineNum;
    if (machine.startsWith(QStringLiteral("BF")))
        machine = machine.mid(2);
    Child<QLineEdit>(frame, "leMachineNum")->setText(machine);
    Child<QDateEdit>(frame, "dtpProductDate")->setDate(last.ProductDate);
    Child<QAbstractButton>(frame, "getDataFromDB")->click();
    if (Child<QLineEdit>(frame, "leTubeW")->text().isEmpty())
        return;
    Child<QLineEdit>(frame, "leWeighter")->setText(QStringLiteral("张伟"));
    ClickOn(Child<QWidget>(frame, "lbNetWeight")); // weighing on
}

void PrepareLCYSorting(QWidget* frame) {
    // The group with the most bobbins, its tube, and a window of 50 g around its bobbins
    // (about 1.775 kg net), which the demo scale's bobbins pass.
    auto* groups = Child<QListWidget>(frame, "lbxWeightGroups");
    const int best = RowWithMostRecords(groups);
    if (best < 0)
        return;
    groups->setCurrentRow(best);
    // Confirmed as the operator's Enter does: the expected count is that window's.
    Enter(Child<QLineEdit>(frame, "leFilterMin"), QStringLiteral("1750.0"));
    Enter(Child<QLineEdit>(frame, "leFilterMax"), QStringLiteral("1800.0"));
    // The demo group's tube typed: a fetch that finds other lots would stop the tour at
    // its error box.
    Child<QLineEdit>(frame, "leTubeW")->setText(QStringLiteral("85.6"));
    ClickOn(Child<QWidget>(frame, "lbNetWeight")); // sorting on
}

struct TFunctionStop {
    const char* Button;
    void (*Prepare)(QWidget* frame);
    // When set, the demo values wait until the function answers true (data still loading).
    bool (*ReadyToPrepare)(QWidget* frame) = nullptr;
};
// In the tour's order: the analysis comes last, over what the weighing screens recorded.
const TFunctionStop kFunctionStops[] = {
    {"sbtPaperTubeWeightMantaince", &PrepareTubeRegister},
    {"sbtWLWeightPartitions", &PreparePartitionRules},
    {"sbtWLWeighting", &PrepareWLWeighting},
    {"sbtLCYWeighting", &PrepareLCYWeighting},
    {"sbtLCYWeightSorting", &PrepareLCYSorting},
    {"sbtWeightQualityAnalysis", &PrepareWeightQualityAnalysis,
     [](QWidget* frame) {
         return Child<QAbstractButton>(frame, "sbtQuery")->isEnabled();
     }},
};

const TFunctionStop* StopOf(const QString& button) {
    for (const TFunctionStop& stop : kFunctionStops)
        if (button == QLatin1String(stop.Button))
            return &stop;
    return nullptr;
}

// The registered functions: those with demo values in their order, then the others in the
// navigator's.
std::vector<TFunctionEntry> TourOrder() {
    std::vector<TFunctionEntry> order;
    const std::vector<TFunctionEntry> registered = RegisteredFunctions();
    for (const TFunctionStop& stop : kFunctionStops)
        for (const TFunctionEntry& e : registered)
            if (e.Button == QLatin1String(stop.Button))
                order.push_back(e);
    for (const TFunctionEntry& e : registered)
        if (!StopOf(e.Button))
            order.push_back(e);
    return order;
}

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
    // The window at the size of a given screen ("1366x768"), as an operator's desktop has it.
    const QStringList size = qEnvironmentVariable("SHW_SCREENSHOT_SIZE").split(u'x');
    if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0)
        window.resize(size[0].toInt(), size[1].toInt());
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
    for (const TFunctionEntry& function : TourOrder()) {
        TNavButton* button = nav->ButtonOf(function.Button);
        if (!button || !button->isVisibleTo(nav))
            continue;
        const TFunctionStop* stop = StopOf(function.Button);
        steps_.push_back({100, [nav, place = function.Place, button] {
                              if (place == TFunctionPlace::WL)
                                  nav->sbtWLClick();
                              else if (place == TFunctionPlace::LCY)
                                  nav->sbtLCYClick();
                              nav->FunctionBtnClick(button);
                          }});
        // The demo values go to this function's frame only: one that stayed closed (refused
        // or not authorized) is photographed as it is.
        auto frameOf = [nav, button]() -> TfraFunctionBase* {
            TfraFunctionBase* frame = nav->CurrentFrame();
            return frame && frame->NavButton() == button ? frame : nullptr;
        };
        if (stop)
            steps_.push_back({100,
                              [frameOf, stop] {
                                  if (TfraFunctionBase* frame = frameOf())
                                      stop->Prepare(frame);
                              },
                              [frameOf, stop] {
                                  TfraFunctionBase* frame = frameOf();
                                  return !frame || !stop->ReadyToPrepare ||
                                         stop->ReadyToPrepare(frame);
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
