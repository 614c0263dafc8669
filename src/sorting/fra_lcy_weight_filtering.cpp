#include "sorting/fra_lcy_weight_filtering.h"

#include "ui_fra_lcy_weight_filtering.h"

#include "config/date_time.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "scale/scale_frame.h"

#include <QMouseEvent>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace {

const QString kIdleText = QStringLiteral("点击开始分拣");
const QString kWaitText = QStringLiteral("等待新数据");
const QString kUnstableText = QStringLiteral("等待数据稳定");

// The smallest verdict size; larger when the label has the room.
constexpr int kMinVerdictPixels = 43;
// The widest texts the verdict label shows: its font is fitted to them once per resize,
// never per reading, so the letters do not jump between verdicts.
const QString kVerdictSamples[] = {QStringLiteral("净重：9,999.9克\n太轻，剔除"), kIdleText};

// A bound the database's columns cannot hold is an input error too: stored, it would part the
// group file from its copy there for good.
std::optional<Currency> ReadWeight(const QLineEdit* edit) {
    const auto value = ParseCurrency(edit->text().trimmed());
    return value && StorableWeight(*value) ? value : std::nullopt;
}

// The bound an edit holds, with the words the operator is told when it reads wrong.
struct TWindowBound {
    QString EditError, StartError;
};
const TWindowBound kMinBound = {QStringLiteral("最小克重输入错误"),
                                QStringLiteral("最小克重输入不正确")};
const TWindowBound kMaxBound = {QStringLiteral("最大克重输入错误"),
                                QStringLiteral("最大克重输入不正确")};

// The bound's value, or its edit focused and selected after the operator was told.
std::optional<Currency> CheckedBound(QLineEdit* edit, const QString& error) {
    const auto value = ReadWeight(edit);
    if (!value) {
        MsgError(error);
        edit->setFocus();
        edit->selectAll();
    }
    return value;
}

QString PickedText(int32_t n) {
    return QStringLiteral("已拣出%1筒").arg(FormatCount(n, 4, false));
}

} // namespace

TfraFunctionBase* TfraLCYWeightFiltering::GetInstance(QWidget* container, TNavButton* navButton) {
    return InstanceOf(instance_, container, navButton, false);
}

TfraLCYWeightFiltering::TfraLCYWeightFiltering(QWidget* container, TNavButton* navButton)
    : TfraLCYFunction(container, navButton), ui(new Ui::TfraLCYWeightFiltering),
      recording_(*this, this, {}) {
    ui->setupUi(this);
    QFont title = font();
    title.setPixelSize(32);
    title.setBold(true);
    ui->Label2->setFont(title);
    ui->lbTitle->setFont(title);
    SetLabelColours(ui->lbTitle, kStateYellow, kStateRed);
    // The picked count is read from where the verdict is read.
    QFont picked = title;
    picked.setPixelSize(40);
    ui->lbNbPassed->setFont(picked);
    // Its box is disabled while sorting, when the count matters most: no greyed letters.
    QPalette pickedPalette = ui->lbNbPassed->palette();
    pickedPalette.setColor(QPalette::Disabled, QPalette::WindowText,
                           pickedPalette.color(QPalette::Active, QPalette::WindowText));
    ui->lbNbPassed->setPalette(pickedPalette);
    // Qt paints through the window's back buffer, so the verdict repaints without flicker;
    // its font changes only with the label's size, never with a reading.
    QFont verdict = title;
    verdict.setPixelSize(kMinVerdictPixels);
    ui->lbNetWeight->setFont(verdict);
    ui->lbNetWeight->setCursor(Qt::PointingHandCursor);
    ui->lbNetWeight->installEventFilter(this);
    ui->lbTubeColor->setVisible(false);

    ui->dtpProductDate->setDate(Clock().Today().addDays(-1));

    BindLCYControls({ui->lbxWeightGroups, ui->sbtDownloadGroupDef, ui->leMachineNum,
                     ui->dtpProductDate, ui->getDataFromDB, ui->leTubeW, ui->lbTubeColor,
                     ui->lbTitle, ui->gbxTubeInfo});
    for (QLineEdit* bound : {ui->leFilterMin, ui->leFilterMax})
        connect(bound, &QLineEdit::editingFinished, this,
                [this, bound] { WindowBoundEdited(bound); });
    connect(ui->sbtZeroCount, &QPushButton::clicked, this,
            &TfraLCYWeightFiltering::sbtZeroCountClick);

    SetVerdict(kIdleText, kStateGrey, kStateBlue);
    ShowGroup();
    ui->gbxFilterInfo->setEnabled(false);
}

TfraLCYWeightFiltering::~TfraLCYWeightFiltering() = default;

void TfraLCYWeightFiltering::RefreshData() {
    RefreshGroups();
    Sorting_ = true; // so that stopping shows the idle display whatever the state was
    SetSorting(false);
    SetTubeLocked(false);
}

void TfraLCYWeightFiltering::resizeEvent(QResizeEvent* event) {
    TfraLCYFunction::resizeEvent(event);
    ui->lbTitle->setFont(FontWithDigitHeight(ui->lbTitle->font(), ScaleDigitPixels(this)));
}

bool TfraLCYWeightFiltering::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->lbNetWeight) {
        if (event->type() == QEvent::Resize) {
            FitVerdictFont();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::LeftButton &&
                ui->lbNetWeight->rect().contains(e->position().toPoint())) {
                SetSorting(!Sorting_);
                return true;
            }
        }
    }
    return TfraLCYFunction::eventFilter(watched, event);
}

// ---- the group list and the group on screen

void TfraLCYWeightFiltering::GroupSelected() {
    ShowGroup();
    // While sorting, the window is the one the group has stored and stays as it is.
    ui->gbxFilterInfo->setEnabled(CurrentGroup_ && !Sorting_);
    SetTubeLocked(false);
}

void TfraLCYWeightFiltering::ShowGroup() {
    const TLCYWeightGroup* g = CurrentGroup_;
    if (g) {
        ui->leFilterMin->setText(FormatCurrency(g->FilterMinWeight(), 1));
        ui->leFilterMax->setText(FormatCurrency(g->FilterMaxWeight(), 1));
        ui->lePossibleNbPassed->setText(FormatCount(g->CountInFilter(), 0, false));
        ShowPicked();
    } else {
        ui->leFilterMin->clear();
        ui->leFilterMax->clear();
        ui->lePossibleNbPassed->clear();
    }
    ui->lbNbPassed->setVisible(g != nullptr);
    ui->sbtZeroCount->setVisible(g != nullptr);
}

void TfraLCYWeightFiltering::ShowPicked() {
    ui->lbNbPassed->setText(PickedText(CurrentGroup_->NbOfFiltered()));
}

void TfraLCYWeightFiltering::sbtZeroCountClick() {
    if (!CurrentGroup_)
        return;
    CurrentGroup_->ResetNbOfFiltered();
    ShowPicked();
}

// ---- the window

void TfraLCYWeightFiltering::WindowBoundEdited(QLineEdit* edit) {
    if (!CurrentGroup_ || editingWindow_)
        return;
    const bool isMin = edit == ui->leFilterMin;
    const TWindowBound& bound = isMin ? kMinBound : kMaxBound;
    const auto value = ReadWeight(edit);
    if (!value) {
        editingWindow_ = true;
        MsgError(bound.EditError);
        editingWindow_ = false;
        edit->setFocus();
        edit->selectAll();
        return;
    }
    const Currency weight = *value;
    if (weight != (isMin ? CurrentGroup_->FilterMinWeight() : CurrentGroup_->FilterMaxWeight())) {
        if (isMin)
            CurrentGroup_->SetFilterMinWeight(weight);
        else
            CurrentGroup_->SetFilterMaxWeight(weight);
        ui->lePossibleNbPassed->setText(FormatCount(CurrentGroup_->CountInFilter(), 0, false));
    }
}

// ---- sorting

bool TfraLCYWeightFiltering::CheckBeforeStart() {
    if (!CheckGroupChosen())
        return false;
    const auto minimum = CheckedBound(ui->leFilterMin, kMinBound.StartError);
    if (!minimum)
        return false;
    const auto maximum = CheckedBound(ui->leFilterMax, kMaxBound.StartError);
    if (!maximum)
        return false;
    const auto tube = CheckedTubeWeight();
    if (!tube)
        return false;
    CurrentGroup_->SetFilterMinWeight(*minimum); // each stores only a changed bound
    CurrentGroup_->SetFilterMaxWeight(*maximum);
    TubeWeight_ = *tube;
    return true;
}

void TfraLCYWeightFiltering::SetSorting(bool on) {
    if (on == Sorting_)
        return;
    Sorting_ = on && CheckBeforeStart();
    ui->gbxFilterInfo->setEnabled(!Sorting_ && CurrentGroup_);
    ui->gbxTubeInfo->setEnabled(!Sorting_);
    if (Sorting_)
        SetVerdict(kWaitText, kStateLime, kStateBlue);
    else
        SetVerdict(kIdleText, kStateGrey, kStateBlue);
}

void TfraLCYWeightFiltering::HandleReading(const TScaleReading& reading) {
    ShowReadingIn(ui->lbTitle, reading);
    if (!Sorting_ || !CurrentGroup_)
        return;
    if (!IsReadingStable(reading)) {
        SetVerdict(kUnstableText, kStateLime, kStateRed);
        return;
    }
    if (IsNewLoad(reading))
        recording_.NewLoad();
    const Currency net = reading.Weight - TubeWeight_;
    const QString netText = QStringLiteral("净重：%1克\n").arg(FormatCurrencyThousands(net, 1));
    if (net < Currency()) {
        SetVerdict(kWaitText, kStateLime, kStateBlue);
    } else if (net < CurrentGroup_->FilterMinWeight()) {
        SetVerdict(netText + QStringLiteral("太轻，剔除"), kStateLime, kStateRed);
    } else if (net < CurrentGroup_->FilterMaxWeight()) {
        // Counted once, when the bobbin settles after being placed; its verdict and the count
        // are shown once the count is stored.
        if (IsNewLoad(reading)) {
            TLCYWeightGroup* group = CurrentGroup_;
            recording_.SetTexts(
                {QStringLiteral("拣出的筒数没有保存（%1）：").arg(group->GroupName()), {}, {}});
            recording_.Record([group] { return group->FilteredBobbinJob(); });
        }
        if (recording_.CurrentFailed())
            SetVerdict(netText + QStringLiteral("通过，没有计数"), kStateLime, kStateRed);
        else if (!recording_.CurrentInFlight())
            SetVerdict(netText + QStringLiteral("通过"), kStateLime, Qt::black);
        passedText_ = netText;
    } else {
        SetVerdict(netText + QStringLiteral("太重，剔除"), kStateLime, kStateRed);
    }
}

void TfraLCYWeightFiltering::BobbinRecorded(const TBobbinOutcome& bobbin) {
    if (CurrentGroup_)
        ShowPicked();
    // Not over a later reading's verdict (the bobbin taken off meanwhile, say).
    if (bobbin.OnScale && !passedText_.isEmpty())
        SetVerdict(QString(passedText_) + QStringLiteral("通过"), kStateLime, Qt::black);
}

void TfraLCYWeightFiltering::BobbinNotRecorded(const TBobbinOutcome& bobbin) {
    if (bobbin.OnScale && !passedText_.isEmpty())
        SetVerdict(QString(passedText_) + QStringLiteral("通过，没有计数"), kStateLime, kStateRed);
}

int TfraLCYWeightFiltering::VerdictPixelSize() const {
    return ui->lbNetWeight->font().pixelSize();
}

void TfraLCYWeightFiltering::FitVerdictFont() {
    QLabel* label = ui->lbNetWeight;
    const QRect area = label->contentsRect().adjusted(8, 8, -8, -8);
    QFont probe = label->font();
    probe.setPixelSize(100);
    const QFontMetrics fm(probe);
    int width = 1, height = 1;
    for (const QString& sample : kVerdictSamples) {
        const QRect r = fm.boundingRect(QRect(), Qt::AlignCenter, sample);
        width = std::max(width, r.width());
        height = std::max(height, r.height());
    }
    const double scale =
        std::min(double(area.width()) / double(width), double(area.height()) / double(height));
    const int pixels = std::max(kMinVerdictPixels, int(std::floor(100.0 * scale)));
    if (pixels == label->font().pixelSize())
        return;
    QFont f = label->font();
    f.setPixelSize(pixels);
    label->setFont(f);
}

void TfraLCYWeightFiltering::SetVerdict(const QString& text, const QColor& background,
                                        const QColor& letters) {
    passedText_.clear(); // a stored count's verdict comes only over the reading that awaits it
    ui->lbNetWeight->setText(text);
    SetLabelColours(ui->lbNetWeight, letters, background);
}
