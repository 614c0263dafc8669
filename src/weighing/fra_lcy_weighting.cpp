#include "weighing/fra_lcy_weighting.h"

#include "ui_fra_lcy_weighting.h"

#include "config/application_ui.h"
#include "config/date_time.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"
#include "frames/input_rules.h"
#include "weighing/dlg_lcy_weight_group_editor.h"
#include "weighing/export_file_dialog.h"
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_groups.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

#include <utility>
#include <vector>

namespace {

const QColor& kRed = kStateRed;
const QColor& kLime = kStateLime;

const QString kNotRecordedText = QStringLiteral("，没有记录");
const QString kRecordFailedText = QStringLiteral("称重记录没有保存，请排除故障后重新称这一筒：");
const QString kRowNotQueuedText =
    QStringLiteral("称重记录已保存，但没能排入数据库的发送队列（以后会自动重试）：");
const QString kWindowNotSavedText = QStringLiteral("分拣评测的克重范围没有保存：");
const QColor& kBlue = kStateBlue;
const QColor& kGrey = kStateGrey;

QString ExportFileDialogPath(QWidget* parent, const QString& proposed) {
    TExportFileDialog dialog(parent, proposed);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

TExportPathChooser& ExportPathChooser() {
    static TExportPathChooser chooser = ExportFileDialogPath;
    return chooser;
}

// The trimmed text as a weight above 0.
std::optional<Currency> PositiveWeight(const QString& text) {
    const auto value = ParseCurrency(text.trimmed());
    if (!value || *value <= Currency())
        return std::nullopt;
    return value;
}

} // namespace

TExportPathChooser SetExportPathChooser(TExportPathChooser chooser) {
    return std::exchange(ExportPathChooser(), chooser ? std::move(chooser) : ExportFileDialogPath);
}

QString ChooseExportPath(QWidget* parent, const QString& proposed) {
    return ExportPathChooser()(parent, proposed);
}

// ---------------------------------------------------------------------------------------
// TLCYWeightsModel

void TLCYWeightsModel::SetGroup(const TLCYWeightGroup* group) {
    beginResetModel();
    group_ = group;
    rows_ = std::max(1, Records());
    endResetModel();
}

void TLCYWeightsModel::RecordAppended() {
    const int n = Records();
    if (n <= rows_) { // the first record takes the empty row
        emit dataChanged(index(n - 1, 0), index(n - 1, columnCount() - 1));
        return;
    }
    beginInsertRows({}, rows_, n - 1);
    rows_ = n;
    endInsertRows();
}

void TLCYWeightsModel::RecordChanged(int index) {
    emit dataChanged(this->index(index, 0), this->index(index, columnCount() - 1));
}

void TLCYWeightsModel::LastRecordRemoved() {
    const int n = Records();
    if (rows_ <= 1) {
        RecordChanged(0);
        return;
    }
    beginRemoveRows({}, std::max(n, 1), rows_ - 1);
    rows_ = std::max(n, 1);
    endRemoveRows();
    if (n == 0)
        RecordChanged(0);
}

int TLCYWeightsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int TLCYWeightsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 7;
}

QVariant TLCYWeightsModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
        case 0:
        case 1:
        case 2:
        case 3:
            return int(Qt::AlignRight | Qt::AlignVCenter);
        case 4:
        case 5:
            return int(Qt::AlignCenter);
        default:
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    if (role != Qt::DisplayRole || row >= Records())
        return {};
    const TLCYWeightRec& r = group_->Records()[size_t(row)];
    switch (index.column()) {
    case 0:
        return row + 1;
    case 1:
        return FormatCurrency(r.GrossWeight, 1);
    case 2:
        return FormatCurrency(r.TubeWeight, 1);
    case 3:
        return FormatCurrency(r.NetWeight(), 1);
    case 4:
        return r.MachineNum;
    case 5:
        return FormatDate(r.ProductDate);
    case 6:
        return r.Weighter;
    }
    return {};
}

QVariant TLCYWeightsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    if (role != Qt::DisplayRole)
        return {};
    static const char* const titles[] = {"序号",   "毛重",     "管重",  "净重",
                                         "机台号", "生产日期", "称重人"};
    return section >= 0 && section < 7 ? QString::fromUtf8(titles[section]) : QVariant();
}

// ---------------------------------------------------------------------------------------
// TfraLCYWeighting

TfraFunctionBase* TfraLCYWeighting::GetInstance(QWidget* container, TNavButton* navButton) {
    return InstanceOf(instance_, container, navButton, false);
}

TfraLCYWeighting::TfraLCYWeighting(QWidget* container, TNavButton* navButton)
    : TfraLCYFunction(container, navButton), ui(new Ui::TfraLCYWeighting),
      weights_(new TLCYWeightsModel(this)),
      recording_(*this, this, {kRecordFailedText, QString(), kRowNotQueuedText}) {
    ui->setupUi(this);
    QFont big = font();
    big.setPixelSize(24);
    big.setBold(true);
    ui->Label2->setFont(big);
    ui->lbTitle->setFont(big);
    QFont status = big;
    status.setPixelSize(28);
    ui->lbNetWeight->setFont(status);
    ui->lbNetWeight->setCursor(Qt::PointingHandCursor);
    // Its large letters wrap within the right column rather than widen it at the records'
    // expense.
    ui->lbNetWeight->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->lbNetWeight->installEventFilter(this);
    ui->lbWeightsCount->setFont(big);
    ui->lbOffsetIllegal->setStyleSheet(QStringLiteral("color: red;"));
    ui->lbTubeColor->setVisible(false);
    ui->middleColumn->setStretch(1, 1); // the records take the height the others leave
    // In a small window the buttons give up their spare width before the records' columns
    // are cut.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 16);

    // The latest selectable day stays the day the frame was made, also past midnight.
    const QDate today = Clock().Today();
    ui->dtpProductDate->setMaximumDate(today);
    ui->dtpProductDate->setDate(today);
    ui->dtpProductDate->setDate(today.addDays(-1));

    QTableView* grid = ui->sgWeights;
    grid->setModel(weights_);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setAlternatingRowColors(true);
    grid->verticalHeader()->setVisible(false);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->horizontalHeader()->setStretchLastSection(true);
    // The design's widths, widened where this font needs more room for a weight or a date.
    const QFontMetrics fm = grid->fontMetrics();
    const int pad = 8;
    const int widths[] = {48, 42, 42, 42, 56, 70, 56};
    const QString samples[] = {QStringLiteral("99999"), QStringLiteral("9999.9"),
                               QStringLiteral("999.9"), QStringLiteral("9999.9"),
                               QStringLiteral("BF999"), QStringLiteral("2000-00-00"),
                               QStringLiteral("称重人")};
    for (int c = 0; c < 7; ++c)
        grid->setColumnWidth(c, std::max(widths[c], fm.horizontalAdvance(samples[c]) + pad));
    // Every column in sight without a scroll bar across, whatever the other columns want.
    int columns = 0;
    for (int c = 0; c < 7; ++c)
        columns += grid->columnWidth(c);
    grid->setMinimumWidth(columns + grid->verticalScrollBar()->sizeHint().width() +
                          2 * grid->frameWidth());

    // A group's whole name in sight: the list is as wide as a name of today's lot numbers
    // (with its box's margins and a scroll bar).
    ui->gbxWeightGroups->setMinimumWidth(ui->lbxWeightGroups->fontMetrics().horizontalAdvance(
                                             QStringLiteral("W20260101T000000_CY2406E_S捻")) +
                                         2 * ui->lbxWeightGroups->frameWidth() + 60);
    // The records get the height a small window leaves, eight rows at least; the
    // distribution makes do with what it needs to be read.
    ui->middleColumn->setStretch(ui->middleColumn->indexOf(ui->gbxWeights), 1);
    ui->middleColumn->setStretch(ui->middleColumn->indexOf(ui->gbxHistogram), 0);
    // A wider window widens the status as much as the records: the records' columns have
    // their width already, the status' letters grow.
    ui->bodyLayout->setStretch(ui->bodyLayout->indexOf(ui->middleColumn), 1);
    ui->bodyLayout->setStretch(ui->bodyLayout->indexOf(ui->pnRight), 1);
    ui->pbHistogram->setMinimumHeight(90);
    ui->gbxHistogram->setMaximumHeight(125);
    ui->sgWeights->setMinimumHeight(ui->sgWeights->horizontalHeader()->sizeHint().height() +
                                    8 * (ui->sgWeights->fontMetrics().height() + 6) + 4);
    // The right column gives up a little width so that every column of the records shows.
    ui->pnRight->setMinimumWidth(270);

    BindLCYControls({ui->lbxWeightGroups, ui->sbtDownloadGroupDef, ui->leMachineNum,
                     ui->dtpProductDate, ui->getDataFromDB, ui->leTubeW, ui->lbTubeColor,
                     ui->lbTitle, ui->gbxWeightingInfo, ui->leWeighter});
    connect(ui->lePreFilterOffset, &QLineEdit::textChanged, this,
            &TfraLCYWeighting::lePreFilterOffsetChange);
    connect(ui->sbtNewWeightGroup, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtNewWeightGroupClick);
    connect(ui->sbtDelWeightGroup, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtDelWeightGroupClick);
    connect(ui->sbtDelGroupWeights, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtDelGroupWeightsClick);
    connect(ui->sbtDelLastWeight, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtDelLastWeightClick);
    connect(ui->sbtUploadData, &QPushButton::clicked, this, &TfraLCYWeighting::sbtUploadDataClick);
    connect(ui->sbtDownloadData, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtDownloadDataClick);
    connect(ui->sbtExportGroupData, &QPushButton::clicked, this,
            &TfraLCYWeighting::sbtExportGroupDataClick);

    SetStatus(QStringLiteral("点击开始称重"), kGrey, Qt::black);
    ui->sbtDelWeightGroup->setEnabled(false);
    ShowGroup();
}

TfraLCYWeighting::~TfraLCYWeighting() {
    SetWeighing(false);
}

void TfraLCYWeighting::RefreshData() {
    // An operator who comes back goes on with the group they were weighing: a newer group
    // taking its place unnoticed would collect bobbins of another lot.
    const QList<QListWidgetItem*> selected = ui->lbxWeightGroups->selectedItems();
    RefreshGroups(selected.isEmpty() ? QString() : selected.constFirst()->text());
    SetWeighing(false);
    SetTubeLocked(false);
}

void TfraLCYWeighting::resizeEvent(QResizeEvent* event) {
    TfraLCYFunction::resizeEvent(event);
    const int digits = ScaleDigitPixels(this);
    ui->lbTitle->setFont(FontWithDigitHeight(ui->lbTitle->font(), digits));
    FitStatusFont();
}

void TfraLCYWeighting::FitStatusFont() {
    // As large as the weight, but on one line where its column allows (30-pixel digits at
    // least, wrapped when even those do not fit).
    const int digits = ScaleDigitPixels(this);
    const int room = ui->lbNetWeight->contentsRect().width() - 12;
    QFont status = FontWithDigitHeight(ui->lbNetWeight->font(), digits);
    for (int d = digits;; --d) {
        status = FontWithDigitHeight(status, d);
        if (d <= 30 ||
            QFontMetrics(status).horizontalAdvance(QStringLiteral("净重：9,999.9克")) <= room)
            break;
    }
    if (status != ui->lbNetWeight->font())
        ui->lbNetWeight->setFont(status);
}

bool TfraLCYWeighting::eventFilter(QObject* watched, QEvent* event) {
    // The column settles its width after the frame's resize.
    if (watched == ui->lbNetWeight && event->type() == QEvent::Resize)
        FitStatusFont();
    if (watched == ui->lbNetWeight && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        ui->lbNetWeight->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        lbNetWeightClick();
        return true;
    }
    return TfraLCYFunction::eventFilter(watched, event);
}

// ---- the group list and the group on screen

void TfraLCYWeighting::GroupSelected() {
    ui->sbtDelWeightGroup->setEnabled(!ui->lbxWeightGroups->selectedItems().isEmpty());
    ShowGroup();
}

void TfraLCYWeighting::ShowGroup() {
    TLCYWeightGroup* g = CurrentGroup_;
    // Exclusive radio buttons cannot all be switched off otherwise.
    for (QRadioButton* rb : {ui->rbDirN, ui->rbDirS, ui->rbDirZ})
        rb->setAutoExclusive(false);
    if (g) {
        ui->gbxGroupInfo->setTitle(QStringLiteral("称重组 - %1").arg(g->GroupName()));
        ui->leCyNo->setText(g->CyNo().toUpper());
        ui->rbDirN->setChecked(g->CyDir() == QStringLiteral("无"));
        ui->rbDirS->setChecked(g->CyDir() == QStringLiteral("S"));
        ui->rbDirZ->setChecked(g->CyDir() == QStringLiteral("Z"));
        ui->leNetWLowLimit->setText(FormatCurrency(g->NetWeightLowLimit(), 1));
    } else {
        ui->gbxGroupInfo->setTitle(QStringLiteral("称重组信息"));
        ui->leCyNo->clear();
        ui->leNetWLowLimit->clear();
        for (QRadioButton* rb : {ui->rbDirN, ui->rbDirS, ui->rbDirZ})
            rb->setChecked(false);
    }
    for (QRadioButton* rb : {ui->rbDirN, ui->rbDirS, ui->rbDirZ})
        rb->setAutoExclusive(true);

    weights_->SetGroup(g);
    const int n = g ? g->Count() : 0;
    if (n > 0) {
        ShowRow(n - 1);
        ShowCount(QStringLiteral("已称重%1筒").arg(FormatCount(n, 4, false)));
    } else {
        ShowCount(QStringLiteral("已称重    0筒"));
    }
    UpdatePreFilter();
}

void TfraLCYWeighting::ShowRow(int row) {
    weights_->RecordChanged(row);
    const QModelIndex index = weights_->index(row, 0);
    ui->sgWeights->setCurrentIndex(index);
    ui->sgWeights->scrollTo(index);
}

void TfraLCYWeighting::ShowCount(const QString& text) {
    ui->lbWeightsCount->setText(text);
}

void TfraLCYWeighting::lePreFilterOffsetChange() {
    UpdatePreFilter();
}

void TfraLCYWeighting::UpdatePreFilter() {
    TPreFilterResult r;
    auto width = PositiveWeight(ui->lePreFilterOffset->text());
    if (width && !StorableWeight(*width))
        width.reset();
    if (CurrentGroup_ && width) {
        CurrentGroup_->EvaluatePreFilter(r, *width);
        if (!StorableWeight(r.RangeMax)) {
            // A window the database cannot hold would part the group file from its copy
            // there for good: the width is refused and the group keeps its window.
            width.reset();
            r = TPreFilterResult();
        }
    }
    ui->lbOffsetIllegal->setVisible(!width);
    if (CurrentGroup_ && width) {
        TLCYWeightGroup* group = CurrentGroup_;
        RecordReading(kWindowNotSavedText, [&] {
            group->SetFilterWindow(r.RangeMin, r.RangeMax); // saved only when it moved
        });
    }
    if (r.Count == 0) {
        ui->lbPreFilterRange->clear();
        ui->lbPreFilterCount->clear();
        ui->lbPreFilterWasted->clear();
    } else {
        ui->lbPreFilterRange->setText(QStringLiteral("%1～%2克")
                                          .arg(FormatCurrencyThousands(r.RangeMin, 1),
                                               FormatCurrencyThousands(r.RangeMax, 1)));
        ui->lbPreFilterCount->setText(FormatCount(r.Count, 0, false));
        ui->lbPreFilterWasted->setText(QStringLiteral("%1克/%2%")
                                           .arg(FormatCurrencyThousands(r.WastedWeight, 1),
                                                QString::number(r.WastedPercent, 'f', 1)));
    }
    ui->pbHistogram->ShowGroup(CurrentGroup_, r);
}

// ---- weighing

void TfraLCYWeighting::lbNetWeightClick() {
    SetWeighing(!Weighing_);
}

void TfraLCYWeighting::SetWeighing(bool on) {
    if (Weighing_ == on)
        return;
    Weighing_ = on && CheckBeforeStart();
    const std::initializer_list<QWidget*> locked = {ui->gbxWeightGroups, ui->gbxGroupInfo,
                                                    ui->sbtDelGroupWeights, ui->sbtExportGroupData,
                                                    ui->gbxWeightingInfo};
    for (QWidget* w : locked)
        w->setEnabled(!Weighing_);
    if (Weighing_) {
        ResetScaleTracking();
        SetStatus(QStringLiteral("等待新数据"), kLime, kBlue);
    } else {
        SetStatus(QStringLiteral("点击开始称重"), kGrey, Qt::black);
    }
    LastIndex_ = -1;
    recording_.NewLoad(); // a bobbin left on the scale is no longer corrected
}

bool TfraLCYWeighting::CheckBeforeStart() {
    if (!CheckGroupChosen())
        return false;
    const QString machine = ui->leMachineNum->text().trimmed();
    if (machine.isEmpty()) {
        MsgError(QStringLiteral("请输入包覆机台号"));
        return false;
    }
    if (!IsMachineDigits(machine)) {
        MsgError(kMachineDigitsOnly);
        ui->leMachineNum->selectAll();
        return false;
    }
    const auto tube = CheckedTubeWeight();
    if (!tube)
        return false;
    const QString weighter = ui->leWeighter->text().trimmed();
    if (weighter.isEmpty()) {
        MsgError(QStringLiteral("请输入称重人"));
        return false;
    }
    CurMachineNum_ = QStringLiteral("BF") + machine;
    CurProductDate_ = ui->dtpProductDate->date();
    CurTubeWeight_ = *tube;
    CurWeighter_ = weighter;
    return true;
}

void TfraLCYWeighting::HandleReading(const TScaleReading& reading) {
    ShowReadingIn(ui->lbTitle, reading);
    if (!Weighing_ || !CurrentGroup_)
        return;
    const Currency net = reading.Weight - CurTubeWeight_;
    const QString netText = QStringLiteral("净重：%1克").arg(FormatCurrencyThousands(net, 1));
    StatusShowsLoad_ = false;
    if (!IsReadingStable(reading)) {
        SetStatus(QStringLiteral("等待数据稳定"), kLime, kRed);
    } else if (net < Currency()) {
        SetStatus(QStringLiteral("等待新数据"), kLime, kBlue);
    } else if (net < CurrentGroup_->NetWeightLowLimit()) {
        // The weight with the verdict, as the sorting screen shows it: the operator sees how
        // far from the minimum the bobbin is.
        SetStatus(netText + u'\n' + QStringLiteral("太轻，剔除"), kLime, kBlue);
    } else if (IsNewLoad(reading)) {
        recording_.NewLoad();
        NetText_ = netText;
        StatusShowsLoad_ = true;
        AddWeighing(net, netText);
    } else if (recording_.CurrentFailed()) {
        SetStatus(netText + kNotRecordedText, kLime, kRed);
    } else {
        NetText_ = netText;
        StatusShowsLoad_ = true;
        // The bobbin settled again at a slightly different weight: its record follows.
        recording_.Resettled(net);
        if (!recording_.CurrentInFlight() && LastIndex_ >= 0 && LastIndex_ < CurrentGroup_->Count())
            ShowRow(LastIndex_);
        SetStatus(netText, kLime, Qt::black);
    }
}

void TfraLCYWeighting::AddWeighing(Currency net, const QString& netText) {
    TLCYWeightRec rec;
    rec.RecTime = Clock().Now();
    rec.MachineNum = CurMachineNum_;
    rec.ProductDate = CurProductDate_;
    rec.GrossWeight = net + CurTubeWeight_;
    rec.TubeWeight = CurTubeWeight_;
    rec.Weighter = CurWeighter_;
    TLCYWeightGroup* group = CurrentGroup_;
    LastIndex_ = -1;
    // The GUI thread does not wait for the disk: the bobbin is shown and counted once the
    // storage thread has it on record, never before.
    recording_.Record([group, rec] { return group->RecordJob(rec); });
    if (recording_.CurrentFailed()) // the operator weighs this bobbin again once the fault is gone
        SetStatus(netText + kNotRecordedText, kLime, kRed);
}

void TfraLCYWeighting::BobbinNotRecorded(const TBobbinOutcome& bobbin) {
    // Not over a later reading's status (the bobbin taken off meanwhile, say).
    if (bobbin.OnScale && StatusShowsLoad_)
        SetStatus(NetText_ + kNotRecordedText, kLime, kRed);
}

void TfraLCYWeighting::BobbinRecorded(const TBobbinOutcome& bobbin) {
    auto* group = static_cast<const TLCYWeightGroup*>(bobbin.Owner);
    if (group != CurrentGroup_)
        return;
    const int index = bobbin.Stored.Index;
    if (bobbin.OnScale)
        LastIndex_ = index;
    weights_->RecordAppended();
    ShowRow(index);
    ShowCount(QStringLiteral("已称重%1筒").arg(FormatCount(group->Count(), 0, false)));
    UpdatePreFilter();
    if (bobbin.OnScale && StatusShowsLoad_ && recording_.InFlight() == 0)
        SetStatus(NetText_, kLime, Qt::black);
}

void TfraLCYWeighting::SetStatus(const QString& text, const QColor& background,
                                 const QColor& letters) {
    ui->lbNetWeight->setText(text);
    SetLabelColours(ui->lbNetWeight, letters, background);
}

// ---- what the scale port says

void TfraLCYWeighting::ShowWaitingForScale() {
    // The last net weight must not stay up as if the scale still showed it.
    if (Weighing_)
        SetStatus(QStringLiteral("等待新数据"), kLime, kBlue);
}

// ---- groups

void TfraLCYWeighting::sbtNewWeightGroupClick() {
    TLCYWeightGroup* group = nullptr;
    {
        TdlgLCYWeightGroupEditor dialog;
        if (!dialog.NewGroup(group))
            return;
    }
    auto* item = new QListWidgetItem(group->GroupName());
    item->setData(Qt::UserRole, QVariant::fromValue<void*>(group));
    ui->lbxWeightGroups->addItem(item);
    ui->lbxWeightGroups->setCurrentItem(item); // selects it, which shows it
}

void TfraLCYWeighting::sbtDelWeightGroupClick() {
    QListWidget* list = ui->lbxWeightGroups;
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return;
    if (!MsgConfirm(QStringLiteral("删除称重组会同时删除组内所有的称重记录。\r\n确定要删除吗？")))
        return;
    QListWidgetItem* item = selected.constFirst();
    const int row = list->row(item);
    const QString name = item->text();
    CurrentGroup_ = nullptr; // freed by Remove
    try {
        WeightGroups().Remove(name);
    } catch (const EWeightGroup& e) {
        // The group stays, on the list as in the index: shown again from its files.
        item->setData(Qt::UserRole, QVariant());
        SelectGroup();
        MsgError(QStringLiteral("删除称重组失败：%1").arg(e.Message()));
        return;
    }
    {
        const QSignalBlocker blocker(list);
        delete list->takeItem(row);
        if (list->count() > 0)
            list->setCurrentRow(std::min(row, list->count() - 1));
    }
    SelectGroup();
}

// ---- the records

void TfraLCYWeighting::sbtDelGroupWeightsClick() {
    if (ui->lbxWeightGroups->selectedItems().isEmpty() || !CurrentGroup_)
        return;
    if (!MsgConfirm(QStringLiteral("确定要删除当前称重组的所有称重记录吗？")))
        return;
    CurrentGroup_->ClearRecords();
    weights_->SetGroup(CurrentGroup_);
    ShowCount(QStringLiteral("已称重   0筒"));
    UpdatePreFilter();
}

void TfraLCYWeighting::sbtDelLastWeightClick() {
    if (!CurrentGroup_ || CurrentGroup_->Count() == 0)
        return;
    CurrentGroup_->DeleteLast();
    weights_->LastRecordRemoved();
    ShowCount(QStringLiteral("已称重%1筒").arg(FormatCount(CurrentGroup_->Count(), 4, false)));
    UpdatePreFilter();
}

bool TfraLCYWeighting::AppDBReady() {
    return fmDM().ConnectDatabasesOnNeed(false, false);
}

void TfraLCYWeighting::sbtUploadDataClick() {
    if (!CurrentGroup_ || !AppDBReady())
        return;
    {
        TWaitCursor cursor;
        UploadRecords(*CurrentGroup_);
    }
    ShowMessage(QStringLiteral("本组数据上传成功"));
}

void TfraLCYWeighting::sbtDownloadDataClick() {
    if (!CurrentGroup_ || !AppDBReady())
        return;
    if (!HasServerRecords(*CurrentGroup_)) {
        ShowMessage(QStringLiteral("服务器上没有本组数据"));
        return;
    }
    if (CurrentGroup_->Count() > 0 &&
        !MsgWarning(QStringLiteral("下载数据会把当前数据覆盖，确定要下载吗？")))
        return;
    {
        TWaitCursor cursor;
        CurrentGroup_->DownloadRecords();
        // The records were replaced: a re-settling bobbin must not change a downloaded one.
        LastIndex_ = -1;
        recording_.NewLoad();
        ShowGroup();
    }
    ShowMessage(QStringLiteral("本组数据下载成功"));
}

void TfraLCYWeighting::sbtExportGroupDataClick() {
    if (!CurrentGroup_)
        return;
    const QString path = ExportPathChooser()(this, CurrentGroup_->CsvFileName());
    if (path.isEmpty())
        return;
    ExportCsv(*CurrentGroup_, path);
    MsgInfo(QStringLiteral("数据导出完成"));
}
