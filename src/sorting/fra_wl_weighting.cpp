#include "sorting/fra_wl_weighting.h"

#include "ui_fra_wl_weighting.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "data/trans_query.h"
#include "frames/input_rules.h"
#include "frames/tube_fetch.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStatusBar>

namespace {

const QString kInitialTitle = QStringLiteral("未收到数据");
const QString kTubeFetchedText = QStringLiteral("已从生产系统获取到纸管重量并锁定");
const QString kTubeItemTexts[3] = {QStringLiteral("平均克重"), QStringLiteral("最大克重"),
                                   QStringLiteral("最小克重")};

enum : int { kColMin = 1, kColMax = 2, kColCount = 3 };

// Looked up by name each time: the rule editor may delete a rule while this screen lists it.
TWLWeightPartitionRule* RuleOf(const QListWidgetItem* item) {
    return item ? WeightPartitionRules().FindRule(item->data(Qt::UserRole).toString(), false)
                : nullptr;
}

const QString kJournalFailedText =
    QStringLiteral("称重记录没有保存，这一筒没有计数，请排除故障后重新称这一筒：");
const QString kCountFailedText = QStringLiteral("称重记录已保存，但分组计数没有保存：");
const QString kRowNotQueuedText =
    QStringLiteral("称重记录已保存，但没能排入数据库的发送队列（以后会自动重试）：");

void SetCell(QTableWidget* grid, int row, int column, const QString& text) {
    QTableWidgetItem* item = grid->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        // The group numbers read right-aligned like the counters.
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->setItem(row, column, item);
    }
    item->setText(text);
}

} // namespace

// ---------------------------------------------------------------------------------------

TfraWLWeighting::TfraWLWeighting(QWidget* container, TNavButton* navButton)
    : TfraWeighingFunction(container, navButton), ui(std::make_unique<Ui::TfraWLWeighting>()),
      recording_(*this, this, {kJournalFailedText, kCountFailedText, kRowNotQueuedText}) {
    ui->setupUi(this);
    // The day arrows are read while sorting too, when they are locked.
    for (QToolButton* arrow : {ui->sbtPriDay, ui->sbtPriDay1}) {
        QPalette pal = arrow->palette();
        pal.setColor(QPalette::Disabled, QPalette::ButtonText, kLockedLetters);
        arrow->setPalette(pal);
    }
    setObjectName(QStringLiteral("fraWLWeighting"));

    const QDate today = Clock().Today();
    ui->dtpProductDate->setMaximumDate(today);
    ui->dtpProductDate->setDate(today);
    OpenJournal();
    RetryOpen_ = false;
    ui->lbTubeWeightPrompt->clear();
    ui->rgChooseTubeWeight->hide();
    ui->sgRanges->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->sgRanges->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // The usual rules have five bands: all of them show without scrolling.
    const int usualBands = 5;
    QTableWidget* bands = ui->sgRanges;
    bands->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    bands->verticalHeader()->setDefaultSectionSize(bands->fontMetrics().height() + 6);
    bands->setMinimumHeight(bands->horizontalHeader()->sizeHint().height() +
                            usualBands * bands->verticalHeader()->defaultSectionSize() +
                            2 * bands->frameWidth());
    ShowTitle(kInitialTitle, kStateRed, kStateYellow);
    ShowLockCaption();

    connect(ui->lbxRules, &QListWidget::currentRowChanged, this, [this] {
        if (!updating_)
            ShowTarget();
    });
    connect(ui->rbClassA, &QRadioButton::clicked, this, &TfraWLWeighting::ShowTarget);
    connect(ui->rbClassB, &QRadioButton::toggled, this, [this] {
        if (!updating_)
            ShowTarget();
    });
    connect(ui->sbtDownloadRules, &QToolButton::clicked, this, &TfraWLWeighting::DownloadRules);
    connect(ui->dtpProductDate, &QDateEdit::dateChanged, this, [this] {
        if (!updating_)
            ReleaseTubeInfo();
    });
    connect(ui->leMachineNum, &QLineEdit::textEdited, this, &TfraWLWeighting::ReleaseTubeInfo);
    connect(ui->sbtPriDay, &QToolButton::clicked, this, &TfraWLWeighting::PriorDay);
    connect(ui->sbtPriDay1, &QToolButton::clicked, this, &TfraWLWeighting::NextDay);
    connect(ui->getDataFromDB, &QToolButton::clicked, this, &TfraWLWeighting::FetchTubeInfo);
    for (QRadioButton* rb : {ui->rbTubeAvg, ui->rbTubeMax, ui->rbTubeMin})
        connect(rb, &QRadioButton::clicked, this, &TfraWLWeighting::ChooseTubeWeight);
    connect(ui->tbxLockInfo, &QToolButton::clicked, this, &TfraWLWeighting::LockInfoClicked);
    connect(ui->sbtZeroCount, &QToolButton::clicked, this, &TfraWLWeighting::ResetCounts);
    connect(ui->pb, &TWLSortingDisplay::clicked, this, &TfraWLWeighting::ToggleSorting);

    RefreshSteps();
}

TfraWLWeighting::~TfraWLWeighting() {
    SetSorting(false);
    CloseDevices();
    Journal_.reset(); // writes its file
}

TfraFunctionBase* TfraWLWeighting::GetInstance(QWidget* container, TNavButton* navButton) {
    return InstanceOf(instance_, container, navButton, true);
}

TWLSortingDisplay* TfraWLWeighting::Display() const {
    return ui->pb;
}

void TfraWLWeighting::RefreshData() {
    RefreshSteps();
}

void TfraWLWeighting::showEvent(QShowEvent* event) {
    TfraWeighingFunction::showEvent(event);
    OpenDevices();
}

void TfraWLWeighting::hideEvent(QHideEvent* event) {
    TfraWeighingFunction::hideEvent(event);
    CloseDevices();
}

TWLWeightPartitionRule* TfraWLWeighting::SelectedRule() const {
    return RuleOf(ui->lbxRules->currentItem());
}

bool TfraWLWeighting::TargetIsClassA() const {
    return ui->rbClassA->isChecked();
}

bool TfraWLWeighting::HasTargetClass() const {
    return ui->rbClassA->isChecked() || ui->rbClassB->isChecked();
}

void TfraWLWeighting::RefreshSteps() {
    if (const QString problem = WeightPartitionRules().TakeLoadErrorReport(); !problem.isEmpty())
        MsgError(problem);
    {
        QScopedValueRollback<int> programChanges(updating_, updating_ + 1);
        // Both unchecked: the exclusive group would keep one.
        ui->rbClassA->setAutoExclusive(false);
        ui->rbClassB->setAutoExclusive(false);
        ui->rbClassA->setChecked(false);
        ui->rbClassB->setChecked(false);
        ui->rbClassA->setAutoExclusive(true);
        ui->rbClassB->setAutoExclusive(true);
        ui->lbxRules->clear();
        TWLWeightPartitionRules& rules = WeightPartitionRules();
        for (int i = rules.Count() - 1; i >= 0; --i) {
            auto* item = new QListWidgetItem(rules.Items(i)->RuleName, ui->lbxRules);
            item->setData(Qt::UserRole, rules.Items(i)->RuleName);
        }
        if (ui->lbxRules->count() > 0)
            ui->lbxRules->setCurrentRow(0);
    }
    ShowTarget();
    ui->tbxLockInfo->setChecked(false);
    ShowLockCaption();
    ui->pnWeightingInfo->setEnabled(true);
    LastNet_ = Currency();
    SetSorting(false);
}

void TfraWLWeighting::ClearDetails() {
    ui->leCyNo->clear();
    for (QRadioButton* rb : {ui->rbDirS, ui->rbDirZ, ui->rbDirN})
        rb->setChecked(false);
    ui->sgRanges->setRowCount(1);
    for (int c = 0; c < ui->sgRanges->columnCount(); ++c)
        SetCell(ui->sgRanges, 0, c, QString());
    ScaleMin_ = Currency::Max();
    ScaleMax_ = Currency::Min();
}

void TfraWLWeighting::ShowTarget() {
    ReleaseTubeInfo();
    // The locked information holds the tube weight of the target left: locked with an empty
    // tube field it would subtract a weight the operator cannot see.
    if (ui->tbxLockInfo->isChecked()) {
        ui->tbxLockInfo->setChecked(false);
        ShowLockCaption();
        ui->pnWeightingInfo->setEnabled(true);
    }
    TubeWeight_ = Currency();
    ClearDetails();
    TWLWeightPartitionRule* rule = SelectedRule();
    ui->pnCyClasses->setEnabled(rule != nullptr);
    if (rule && HasTargetClass()) {
        const bool a = TargetIsClassA();
        ui->leCyNo->setText(rule->GetCyNo(a));
        const QString dir = rule->GetCyDir(a);
        for (QRadioButton* rb : {ui->rbDirS, ui->rbDirZ, ui->rbDirN})
            rb->setChecked(rb->text() == dir);
        for (int i = 0; i < rule->RangeCount; ++i) {
            if (i + 1 > ui->sgRanges->rowCount())
                ui->sgRanges->setRowCount(i + 1);
            const TWeightRange r = rule->GetRange(i, a);
            SetCell(ui->sgRanges, i, 0, QString::number(i + 1));
            SetCell(ui->sgRanges, i, kColMin, FormatCurrency(r.MinW, 1));
            SetCell(ui->sgRanges, i, kColMax, FormatCurrency(r.MaxW, 1));
            SetCell(ui->sgRanges, i, kColCount, QString::number(rule->GetCount(i, a)));
            ScaleMin_ = std::min(ScaleMin_, r.MinW);
            ScaleMax_ = std::max(ScaleMax_, r.MaxW);
        }
    }
    UpdateDisplay();
}

void TfraWLWeighting::UpdateDisplay() {
    TSortingDisplayData data;
    TWLWeightPartitionRule* rule = SelectedRule();
    if (rule && HasTargetClass()) {
        const bool a = TargetIsClassA();
        // Stored order: the display's band lookup follows the rule's.
        for (int i = 0; i < rule->RangeCount; ++i) {
            const TWeightRange r = rule->GetRange(i, a);
            data.Bands.push_back({r.MinW, r.MaxW, i + 1, rule->GetCount(i, a)});
        }
        data.Target = TWLSortingDisplay::TargetText(rule->RuleName,
                                                    a ? ui->rbClassA->text() : ui->rbClassB->text(),
                                                    rule->GetCyNo(a), rule->GetCyDir(a));
    }
    data.State = TSortingState::Stopped;
    ui->pb->SetData(data);
    UpdateReading();
}

void TfraWLWeighting::UpdateReading() {
    if (!Sorting_)
        ui->pb->SetReading(TSortingState::Stopped);
    else if (failureShown_) // a port failure on the title: the display waits for the scale
        ui->pb->SetReading(TSortingState::WaitingForLoad);
    else
        ui->pb->SetReading(SortingStateOf(true, HaveStableReading_, LastNet_, TubeWeight_),
                           LastNet_);
}

void TfraWLWeighting::SetSorting(bool on) {
    if (on == Sorting_)
        return;
    Sorting_ = on;
    ui->sbtDownloadRules->setEnabled(!on);
    ui->gbxTargetWP->setEnabled(!on);
    ui->tbxLockInfo->setEnabled(!on);
    HaveStableReading_ = true;
    loadCounted_ = false;
    if (on)
        LastNet_ = -TubeWeight_; // what an empty scale gives: the display waits for a bobbin
    UpdateDisplay();
}

void TfraWLWeighting::ToggleSorting() {
    if (Sorting_) {
        SetSorting(false);
        return;
    }
    if (!HasTargetClass()) {
        MsgInfo(QStringLiteral("请先选择分拣目标A类或B类"));
        return;
    }
    TWLWeightPartitionRule* rule = SelectedRule();
    if (!rule) {
        MsgInfo(QStringLiteral("请先选择分拣规则"));
        return;
    }
    if (rule->RangeCount <= 0) {
        MsgInfo(QStringLiteral("所选的分拣规则没有克重范围，请选择其它的规则"));
        return;
    }
    if (!ui->tbxLockInfo->isChecked()) {
        MsgInfo(QStringLiteral("请先锁定称重信息"));
        return;
    }
    if (!Journal_ && !RecoverJournal())
        return;
    SetSorting(true);
}

bool TfraWLWeighting::LoadJournal() {
    try {
        Journal_ = std::make_unique<TWeightRecSet>();
        journalError_.clear();
    } catch (const EWeightPartition& e) {
        journalError_ = e.Message();
        LogError(e.Message());
        return false;
    }
    // Bobbins journaled but not counted (the program ended between the two, or a power cut
    // took counter entries) are counted now.
    try {
        WeightPartitionRules().CatchUpCounts(*Journal_);
    } catch (const EWeightPartition& e) {
        LogError(e.Message());
    }
    return true;
}

void TfraWLWeighting::OpenJournal() {
    if (!LoadJournal())
        MsgError(QStringLiteral("读入称重记录失败：%1\r\n修复或移开这个文件之前不能开始分拣。")
                     .arg(journalError_));
}

bool TfraWLWeighting::RecoverJournal() {
    if (LoadJournal()) // mended meanwhile
        return true;
    const QString file = TWeightRecSet::DefaultFileName();
    if (!MsgConfirm(QStringLiteral("称重记录文件已损坏，不能开始分拣：%1\r\n\r\n"
                                   "把损坏的文件改名保存（%2.damaged），开始新的称重记录文件吗？")
                        .arg(journalError_, file)))
        return false;
    for (const QString& path : {file, TAppendLog::SideLogOf(file)}) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            continue;
        const QString aside = SetFileAside(path);
        if (aside.isEmpty()) {
            MsgError(QStringLiteral("改名失败，请检查文件的权限：%1").arg(path));
            return false;
        }
        LogInfo(QStringLiteral("损坏的称重记录文件已移至%1").arg(aside));
    }
    if (LoadJournal())
        return true;
    MsgError(QStringLiteral("读入称重记录失败：%1").arg(journalError_));
    return false;
}

void TfraWLWeighting::DownloadRules() {
    bool loaded = false;
    try {
        loaded = WeightPartitionRules().LoadFromDB();
    } catch (const EDatabaseError& e) {
        MsgError(e.Message());
    }
    if (loaded)
        RefreshSteps();
}

void TfraWLWeighting::PriorDay() {
    ui->dtpProductDate->setDate(ui->dtpProductDate->date().addDays(-1));
    ReleaseTubeInfo();
}

void TfraWLWeighting::NextDay() {
    if (ui->dtpProductDate->date() < Clock().Today()) {
        ui->dtpProductDate->setDate(ui->dtpProductDate->date().addDays(1));
        ReleaseTubeInfo();
    }
}

void TfraWLWeighting::ShowLockCaption() {
    const bool locked = ui->tbxLockInfo->isChecked();
    ui->tbxLockInfo->setText(locked ? QStringLiteral("解除锁定") : QStringLiteral("锁定称重信息"));
    ui->tbxLockInfo->setStyleSheet(locked ? QStringLiteral("color: rgb(192, 0, 0); padding: 6px;")
                                          : QStringLiteral("color: rgb(0, 128, 0); padding: 6px;"));
}

bool TfraWLWeighting::CheckWeighingInfo() {
    const QDate today = Clock().Today();
    const QDate date = ui->dtpProductDate->date();
    if (date > today) {
        MsgError(QStringLiteral("输入包纱生产日期错误"));
        return false;
    }
    if (date < today.addDays(-3) &&
        !MsgConfirm(QStringLiteral("输入包纱生产日期是3天以前，确定吗")))
        return false;
    ui->leMachineNum->setText(ui->leMachineNum->text().trimmed());
    if (ui->leMachineNum->text().isEmpty()) {
        MsgError(QStringLiteral("请输入包覆机台号"));
        return false;
    }
    if (!IsMachineDigits(ui->leMachineNum->text())) {
        MsgError(kMachineDigitsOnly);
        return false;
    }
    ui->leTubeWeight->setText(ui->leTubeWeight->text().trimmed());
    if (ui->leTubeWeight->text().isEmpty()) {
        MsgError(QStringLiteral("请输入纸管克重"));
        return false;
    }
    const std::optional<Currency> tube = ParseCurrency(ui->leTubeWeight->text());
    if (!tube || *tube <= Currency()) {
        MsgError(QStringLiteral("输入的纸管克重不正确"));
        return false;
    }
    TubeWeight_ = *tube;
    if ((*tube < Currency::FromGrams(80) || *tube > Currency::FromGrams(150)) &&
        !MsgConfirm(QStringLiteral("输入纸管克重可疑，确定吗")))
        return false;
    ui->leWeighter->setText(ui->leWeighter->text().trimmed());
    if (ui->leWeighter->text().isEmpty()) {
        MsgError(QStringLiteral("请输入称重人"));
        return false;
    }
    return true;
}

void TfraWLWeighting::LockInfoClicked() {
    if (ui->tbxLockInfo->isChecked() && !CheckWeighingInfo())
        ui->tbxLockInfo->setChecked(false);
    ShowLockCaption();
    ui->pnWeightingInfo->setEnabled(!ui->tbxLockInfo->isChecked());
}

void TfraWLWeighting::LockTubeInfo() {
    tubeLocked_ = true;
    ui->leTubeWeight->setReadOnly(true);
    QPalette pal = ui->leTubeWeight->palette();
    pal.setColor(QPalette::Base, QApplication::palette().color(QPalette::Button));
    ui->leTubeWeight->setPalette(pal);
    QRadioButton* items[3] = {ui->rbTubeAvg, ui->rbTubeMax, ui->rbTubeMin};
    for (int i = 0; i < 3; ++i)
        items[i]->setText(kTubeItemTexts[i] + u' ' + FormatCurrency(TubeWeights_[size_t(i)], 1));
    ui->rbTubeAvg->setChecked(true);
    ChooseTubeWeight();
    ui->rgChooseTubeWeight->show();
    ui->lbTubeWeightPrompt->setText(kTubeFetchedText);
}

void TfraWLWeighting::ReleaseTubeInfo() {
    tubeLocked_ = false;
    ui->leTubeWeight->setReadOnly(false);
    ui->leTubeWeight->clear();
    ui->leTubeWeight->setPalette(QApplication::palette());
    ui->rgChooseTubeWeight->hide();
    ui->lbTubeColor->clear();
    ui->lbTubeWeightPrompt->clear();
}

void TfraWLWeighting::ChooseTubeWeight() {
    const int item = ui->rbTubeMax->isChecked() ? 1 : ui->rbTubeMin->isChecked() ? 2 : 0;
    ui->leTubeWeight->setText(FormatCurrency(TubeWeights_[size_t(item)], 1));
}

void TfraWLWeighting::FetchTubeInfo() {
    TTubeRequest request;
    request.Target = TTubeTarget::PartitionRule;
    request.TargetChosen = !ui->leCyNo->text().isEmpty();
    request.CyNo = ui->leCyNo->text();
    request.CyDir = ui->rbDirS->isChecked()   ? QStringLiteral("S")
                    : ui->rbDirZ->isChecked() ? QStringLiteral("Z")
                    : ui->rbDirN->isChecked() ? QStringLiteral("无")
                                              : QString();
    request.Machine = ui->leMachineNum->text();
    request.ProductDate = ui->dtpProductDate->date();
    const auto tube = FetchTubeInfoTold(request);
    if (!tube)
        return;
    TubeWeights_ = {tube->Average, tube->Max, tube->Min};
    LockTubeInfo();
    ui->lbTubeColor->setText(tube->Color);
    ui->leWeighter->setFocus();
}

void TfraWLWeighting::SetCountCell(int index, int count) {
    if (index < ui->sgRanges->rowCount())
        SetCell(ui->sgRanges, index, kColCount, QString::number(count));
}

void TfraWLWeighting::ResetCounts() {
    TWLWeightPartitionRule* rule = SelectedRule();
    if (!rule || !HasTargetClass())
        return;
    if (!MsgConfirm(QStringLiteral("确定把当前计数清零吗？")))
        return;
    try {
        WeightPartitionRules().ResetCounts(rule, TargetIsClassA());
    } catch (const EWeightPartition& e) {
        MsgError(QStringLiteral("计数没有清零：%1").arg(e.Message()));
        return;
    }
    for (int i = 0; i < rule->RangeCount; ++i)
        SetCountCell(i, 0);
    UpdateDisplay();
}

void TfraWLWeighting::RecordBobbin(Currency net) {
    TWLWeightPartitionRule* rule = SelectedRule();
    loadCounted_ = false;
    if (!rule || net <= Currency() || !Journal_)
        return;
    const bool a = TargetIsClassA();
    TWeightRec rec;
    rec.RuleName = rule->RuleName;
    rec.CyClass = ClassText();
    rec.ProductMachine = ui->leMachineNum->text();
    rec.ProductDate = ui->dtpProductDate->date();
    rec.GrossW = net;
    rec.TareW = TubeWeight_;
    rec.WeighingTime = Clock().Now();
    rec.Weighter = ui->leWeighter->text();
    // On record first, then counted, in one job on the storage thread: a count never runs
    // ahead of the journal, and the GUI thread does not wait for the disk.
    TWeightRecSet* journal = Journal_.get();
    int band = -1;
    if (!rule->FindRange(a, net, band))
        band = -1;
    recording_.NewLoad();
    recording_.Record([journal, rec, rule, band, a] {
        TAfterRecord count;
        if (band >= 0)
            count = WeightPartitionRules().CountPart(rule, band, a, true);
        return journal->BobbinJob(rec, std::move(count));
    });
}

void TfraWLWeighting::BobbinNotRecorded(const TBobbinOutcome&) {
    UpdateDisplay();
}

void TfraWLWeighting::BobbinRecorded(const TBobbinOutcome& bobbin) {
    const TStoredBobbin& stored = bobbin.Stored;
    if (stored.Count >= 0) {
        loadCounted_ = bobbin.OnScale;
        // The count of the band the bobbin went into, as stored.
        if (TWLWeightPartitionRule* rule = SelectedRule()) {
            const bool a = TargetIsClassA();
            for (int i = 0; i < rule->RangeCount; ++i)
                SetCountCell(i, rule->GetCount(i, a));
        }
    }
    UpdateDisplay();
}

void TfraWLWeighting::ShowTitle(const QString& text, const QColor& background,
                                const QColor& letters) {
    ui->lbTitle->setText(text);
    titleBackground_ = background;
    titleLetters_ = letters;
    StyleTitle();
}

void TfraWLWeighting::StyleTitle() {
    QFont bold = ui->lbTitle->font();
    bold.setBold(true);
    const int pixels = FontWithDigitHeight(bold, ScaleDigitPixels(this)).pixelSize();
    ui->lbTitle->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: bold; background: %2; color: %3;")
            .arg(pixels)
            .arg(titleBackground_.name(), titleLetters_.name()));
}

void TfraWLWeighting::resizeEvent(QResizeEvent* event) {
    TfraWeighingFunction::resizeEvent(event);
    if (titleBackground_.isValid())
        StyleTitle();
}

void TfraWLWeighting::ShowFailure(const QString& text) {
    ShowTitle(text, kStateRed, kStateYellow);
    failureShown_ = true;
    if (Sorting_)
        UpdateReading();
}

void TfraWLWeighting::ShowPortState(TCommPort* port) {
    switch (port->State()) {
    case csClosed:
        ShowFailure(QStringLiteral("串口已关闭"));
        ui->sb->showMessage(QStringLiteral("串口已关闭"));
        break;
    case csOpened:
        ui->sb->showMessage(QStringLiteral("串口已打开[%1]").arg(port->Description()));
        break;
    case csOpenFailed:
        if (RetryOpen())
            break;
        ShowFailure(QStringLiteral("打开串口失败"));
        ui->sb->showMessage(PortStateText(port));
        break;
    case csReadFailed:
        ShowFailure(QStringLiteral("读串口数据失败"));
        ui->sb->showMessage(PortStateText(port));
        break;
    }
}

void TfraWLWeighting::ShowScaleError(const QString& text) {
    ShowTitle(text, kStateRed, kStateYellow);
}

void TfraWLWeighting::ShowScaleNotice(const QString& text) {
    ShowTitle(text, kStateGrey, kStateBlue);
}

void TfraWLWeighting::ShowNoData() {
    ShowFailure(kNoDataText);
}

void TfraWLWeighting::HandleReading(const TScaleReading& reading) {
    const bool stable = IsReadingStable(reading);
    failureShown_ = false;
    if (stable)
        ShowTitle(FormatCurrencyThousands(reading.Weight, 1), QColor(0, 128, 0), Qt::white);
    else
        ShowTitle(FormatCurrencyThousands(reading.Weight, 1), kStateRed, Qt::white);
    if (!Sorting_)
        return;
    HaveStableReading_ = stable;
    LastNet_ = reading.Weight - TubeWeight_;
    if (!stable || LastNet_ <= Currency())
        loadCounted_ = false;
    if (stable && IsNewLoad(reading))
        RecordBobbin(LastNet_);
    UpdateReading();
}
