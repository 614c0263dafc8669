#include "weighing/fra_weight_quality_analysis.h"

#include "ui_fra_weight_quality_analysis.h"

#include "config/date_time.h"
#include "config/msg_dlg.h"
#include "platform/codepage.h"
#include "users/org_employees.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group_file.h"
#include "weighing/lcy_weight_groups.h"

#include <QBuffer>
#include <QHeaderView>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <limits>

namespace {

QPointer<TfraWeightQualityAnalysis> gInstance;

enum TColumn { colMachine, colCount, colMean, colStdDev, colMin, colMax, colOutside, colCpk };
const QStringList kHeaders = {QStringLiteral("机台号"),     QStringLiteral("筒数"),
                              QStringLiteral("平均净重"),   QStringLiteral("标准差"),
                              QStringLiteral("最小净重"),   QStringLiteral("最大净重"),
                              QStringLiteral("窗口外比例"), QStringLiteral("Cpk")};

const QString kGroupWindowPrompt = QStringLiteral("取称重组的分拣窗口……");
const QString kNoMachineText = QStringLiteral("（无机台号）");
const QString kCsvFailedText = QStringLiteral("导出表格失败：");
const QString kPngFailedText = QStringLiteral("导出图表失败：");
const QColor kErrorLetters(255, 120, 120);

enum TReference { refFirstDays, refSpan, refWhole };
const QStringList kReferenceTexts = {QStringLiteral("范围开头"), QStringLiteral("指定时段"),
                                     QStringLiteral("整个日期范围")};

// A cell sorted by a number kept beside its text.
class TSortItem : public QTableWidgetItem {
public:
    TSortItem(const QString& text, double key) : QTableWidgetItem(text) {
        setData(Qt::UserRole, key);
        setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    bool operator<(const QTableWidgetItem& other) const override {
        return data(Qt::UserRole).toDouble() < other.data(Qt::UserRole).toDouble();
    }
};

QString Weight4(Currency v) {
    return FormatCurrency(v, 4);
}

QString CpkText(const TMachineQuality& q) {
    return q.Cpk ? QString::number(*q.Cpk, 'f', 2) : QStringLiteral("-");
}

QString MachineText(const QString& machine) {
    return machine.isEmpty() ? kNoMachineText : machine;
}

// A combo box's choice: nothing for "（全部）".
std::optional<QString> Choice(const QComboBox* box) {
    const QVariant v = box->currentData();
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

void FillChoices(QComboBox* box, const QStringList& items) {
    const std::optional<QString> current = Choice(box);
    box->clear();
    box->addItem(kAnalysisAllText);
    for (const QString& item : items)
        box->addItem(item, item);
    if (current) {
        const int at = box->findData(*current);
        if (at >= 0)
            box->setCurrentIndex(at);
        else
            box->addItem(*current, *current), box->setCurrentIndex(box->count() - 1);
    }
}

} // namespace

TfraFunctionBase* TfraWeightQualityAnalysis::GetInstance(QWidget* container,
                                                         TNavButton* navButton) {
    return InstanceOf(gInstance, container, navButton, true);
}

TfraWeightQualityAnalysis::TfraWeightQualityAnalysis(QWidget* container, TNavButton* navButton)
    : TfraGuardedFunction(container, navButton), ui(new Ui::TfraWeightQualityAnalysis) {
    ui->setupUi(this);
    QFont caption = ui->lbCaption->font();
    caption.setPixelSize(20);
    caption.setBold(true);
    ui->lbCaption->setFont(caption);
    const QDate today = Clock().Today();
    // Long enough to hold the weeks before a drift as well as the drift.
    ui->dtpFrom->setDate(today.addDays(-(kAnalysisRangeDays - 1)));
    ui->dtpTo->setDate(today);
    ui->cbReference->addItems(kReferenceTexts);
    ui->cbReference->setToolTip(QStringLiteral("控制限和中心线按这段时间的称重记录计算"));
    ui->dtpRefFrom->setDate(ui->dtpFrom->date());
    ui->dtpRefTo->setDate(ui->dtpFrom->date().addDays(13));
    ui->dtpRefFrom->hide();
    ui->dtpRefTo->hide();
    QFont notice = ui->lbNotice->font();
    notice.setPixelSize(std::max(16, notice.pixelSize()));
    notice.setBold(true);
    ui->lbNotice->setFont(notice);
    QPalette noticePal = ui->lbNotice->palette();
    noticePal.setColor(QPalette::WindowText, kErrorLetters);
    ui->lbNotice->setPalette(noticePal);
    ui->lbNotice->hide();
    QFont change = ui->lbChange->font();
    change.setBold(true);
    ui->lbChange->setFont(change);
    for (QComboBox* box : {ui->cbLot, ui->cbDir, ui->cbWeighter})
        FillChoices(box, {});
    ui->cbGroupWindow->addItem(kGroupWindowPrompt);
    ui->pbBusy->hide();
    ui->sbtCancel->hide();

    ui->tvMachines->setColumnCount(int(kHeaders.size()));
    ui->tvMachines->setHorizontalHeaderLabels(kHeaders);
    ui->tvMachines->verticalHeader()->hide();
    // Six machines and more in view on a workstation's small screen.
    ui->tvMachines->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    ui->tvMachines->setMinimumHeight((fontMetrics().height() + 6) * 5 + 6);
    ui->tvMachines->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->tvMachines->horizontalHeader()->setSortIndicatorShown(true);

    connect(ui->sbtQuery, &QPushButton::clicked, this, [this] { Query(); });
    connect(ui->sbtCancel, &QPushButton::clicked, this, &TfraWeightQualityAnalysis::Cancel);
    connect(ui->sbtExportCsv, &QPushButton::clicked, this,
            &TfraWeightQualityAnalysis::sbtExportCsvClick);
    connect(ui->sbtExportPng, &QPushButton::clicked, this,
            &TfraWeightQualityAnalysis::sbtExportPngClick);
    connect(ui->tvMachines, &QTableWidget::itemSelectionChanged, this,
            &TfraWeightQualityAnalysis::SelectionChanged);
    connect(ui->rbDay, &QRadioButton::toggled, this, [this] { StartChart(); });
    connect(ui->cbGroupWindow, &QComboBox::activated, this,
            &TfraWeightQualityAnalysis::GroupWindowChosen);
    connect(ui->cbReference, &QComboBox::currentIndexChanged, this,
            &TfraWeightQualityAnalysis::ReferenceChanged);
    connect(ui->sbReferenceDays, &QSpinBox::valueChanged, this,
            &TfraWeightQualityAnalysis::ReferenceChanged);
    connect(ui->dtpRefFrom, &QDateEdit::dateChanged, this,
            &TfraWeightQualityAnalysis::ReferenceChanged);
    connect(ui->dtpRefTo, &QDateEdit::dateChanged, this,
            &TfraWeightQualityAnalysis::ReferenceChanged);
    // A typed window is the engineer's; one taken for a lot follows the lot.
    for (QLineEdit* edit : {ui->leWindowMin, ui->leWindowMax})
        connect(edit, &QLineEdit::textEdited, this, [this] { autoWindow_.clear(); });
    connect(ui->cbLot, &QComboBox::activated, this, [this] {
        if (!autoWindow_.isEmpty() || (ui->leWindowMin->text().trimmed().isEmpty() &&
                                       ui->leWindowMax->text().trimmed().isEmpty()))
            TakeLotGroupWindow();
    });
}

TfraWeightQualityAnalysis::~TfraWeightQualityAnalysis() {
    runner_.reset(); // cancels and waits before the controls go
}

int TfraWeightQualityAnalysis::GuardPrivilege() const {
    return mpWeightQualityAnalysis;
}

void TfraWeightQualityAnalysis::UseDatabase(const std::optional<TDBParams>& params) {
    params_ = params;
    runner_.reset();
}

TWeightAnalysisRunner& TfraWeightQualityAnalysis::Runner() {
    if (!runner_) {
        TDBParams params;
        if (params_)
            params = *params_;
        else
            GlobalConfig().GetAppDBParams(params);
        runner_ = std::make_unique<TWeightAnalysisRunner>(params);
        connect(runner_.get(), &TWeightAnalysisRunner::Finished, this,
                &TfraWeightQualityAnalysis::RunnerFinished);
    }
    return *runner_;
}

bool TfraWeightQualityAnalysis::Busy() const {
    return runner_ && runner_->Busy();
}

void TfraWeightQualityAnalysis::RefreshData() {
    FillGroupWindows();
    if (Busy())
        return;
    // With a window the table comes at once; without one the choices, and the table after
    // them when they hold one lot with a group's window.
    if (!Query()) {
        queryWanted_ = true;
        StartChoices();
    }
}

void TfraWeightQualityAnalysis::FillGroupWindows() {
    QStringList names;
    WeightGroups().FillNames(names);
    ui->cbGroupWindow->clear();
    ui->cbGroupWindow->addItem(kGroupWindowPrompt);
    ui->cbGroupWindow->addItems(names);
    TellGroupNotices();
}

void TfraWeightQualityAnalysis::GroupWindowChosen(int index) {
    if (index <= 0)
        return;
    QString error;
    TLCYWeightGroup* group = WeightGroups().Find(ui->cbGroupWindow->itemText(index), &error);
    ui->cbGroupWindow->setCurrentIndex(0);
    TellGroupNotices();
    if (!group) {
        ShowStatus(error, true);
        return;
    }
    if (!(group->FilterMinWeight() < group->FilterMaxWeight())) {
        ShowStatus(QStringLiteral("该称重组没有设定分拣窗口"), true);
        return;
    }
    ui->leWindowMin->setText(FormatCurrency(group->FilterMinWeight(), 1));
    ui->leWindowMax->setText(FormatCurrency(group->FilterMaxWeight(), 1));
    autoWindow_.clear();
}

std::optional<QString> TfraWeightQualityAnalysis::SingleLot() const {
    if (const std::optional<QString> lot = Choice(ui->cbLot))
        return lot;
    if (lots_.size() == 1)
        return lots_.first();
    return std::nullopt;
}

bool TfraWeightQualityAnalysis::TakeLotGroupWindow() {
    const std::optional<QString> lot = SingleLot();
    const std::optional<QString> dir = Choice(ui->cbDir);
    bool found = false;
    if (lot) {
        QStringList names; // newest first
        WeightGroups().FillNames(names);
        for (const QString& name : names) {
            // The lot is part of the name: only those groups are read.
            if (!name.contains(u'_' + *lot + u'_'))
                continue;
            TLCYWeightGroup* g = WeightGroups().Find(name);
            if (!g || g->CyNo() != *lot ||
                (dir && DirectionByMeaning(g->CyDir()) != DirectionByMeaning(*dir)) ||
                !(g->FilterMinWeight() < g->FilterMaxWeight()))
                continue;
            ui->leWindowMin->setText(FormatCurrency(g->FilterMinWeight(), 1));
            ui->leWindowMax->setText(FormatCurrency(g->FilterMaxWeight(), 1));
            autoWindow_ = name;
            found = true;
            break;
        }
        TellGroupNotices();
    }
    if (!found && !autoWindow_.isEmpty()) {
        // The window of another lot's group says nothing about this one.
        ui->leWindowMin->clear();
        ui->leWindowMax->clear();
        autoWindow_.clear();
    }
    return found;
}

std::optional<TWeightAnalysisFilter> TfraWeightQualityAnalysis::Filter() {
    TWeightAnalysisFilter f;
    f.From = ui->dtpFrom->date();
    f.To = ui->dtpTo->date();
    if (f.To < f.From) {
        ShowStatus(QStringLiteral("结束日期早于开始日期"), true);
        return std::nullopt;
    }
    f.CyNo = Choice(ui->cbLot);
    f.CyDir = Choice(ui->cbDir);
    f.Weighter = Choice(ui->cbWeighter);
    for (int i = 0; i < ui->lwMachines->count(); ++i)
        if (ui->lwMachines->item(i)->checkState() == Qt::Checked)
            f.Machines.append(ui->lwMachines->item(i)->data(Qt::UserRole).toString());
    const auto lo = ParseCurrency(ui->leWindowMin->text().trimmed());
    const auto hi = ParseCurrency(ui->leWindowMax->text().trimmed());
    if (!lo || !hi || !(*lo < *hi)) {
        // Said where the answer would be, with what would give one.
        QString hint;
        if (ui->leWindowMin->text().trimmed().isEmpty() &&
            ui->leWindowMax->text().trimmed().isEmpty()) {
            if (const std::optional<QString> lot = SingleLot())
                hint = QStringLiteral("批号 %1 在本机没有设定了分拣窗口的称重组，请输入窗口或在"
                                      "下拉中选一个称重组的窗口")
                           .arg(*lot);
            else if (lots_.size() > 1)
                hint = QStringLiteral("所选日期有 %1 个批号：选择一个批号即取它的称重组窗口，"
                                      "或输入窗口")
                           .arg(lots_.size());
        }
        ShowStatus(kAnalysisNoWindowText, true,
                   hint.isEmpty() ? QString()
                                  : kAnalysisNoWindowText + QStringLiteral("。") + hint);
        return std::nullopt;
    }
    f.WindowMin = *lo;
    f.WindowMax = *hi;
    return f;
}

void TfraWeightQualityAnalysis::StartChoices() {
    choicesOut_ = std::make_shared<TWeightAnalysisChoices>();
    const QDate from = ui->dtpFrom->date(), to = ui->dtpTo->date();
    if (!Runner().Start(
            [out = choicesOut_, from, to](QSqlDatabase& db) { *out = QueryChoices(db, from, to); }))
        return;
    choicesFor_ = {from, to};
    step_ = TStep::Choices;
    SetBusy(true);
}

bool TfraWeightQualityAnalysis::Query() {
    if (Busy())
        return false;
    if (!autoWindow_.isEmpty() || (ui->leWindowMin->text().trimmed().isEmpty() &&
                                   ui->leWindowMax->text().trimmed().isEmpty()))
        TakeLotGroupWindow();
    const std::optional<TWeightAnalysisFilter> f = Filter();
    if (!f)
        return false;
    tableOut_ = std::make_shared<TWeightAnalysisTable>();
    // The lots, directions and weighers of new dates come with the table.
    const bool choices = choicesFor_ != std::pair{f->From, f->To};
    choicesOut_ = choices ? std::make_shared<TWeightAnalysisChoices>() : nullptr;
    if (!Runner().Start([out = tableOut_, choicesOut = choicesOut_, f = *f](QSqlDatabase& db) {
            *out = QueryMachineTable(db, f);
            if (choicesOut)
                *choicesOut = QueryChoices(db, f.From, f.To);
        }))
        return false;
    if (choices)
        choicesFor_ = {f->From, f->To};
    if (f->From != filter_.From || f->To != filter_.To) {
        // A chosen span outside the new range starts again from the range's first two weeks.
        if (ui->dtpRefTo->date() < f->From || ui->dtpRefFrom->date() > f->To) {
            const QSignalBlocker a(ui->dtpRefFrom), b(ui->dtpRefTo);
            const TReferenceSpan first = FirstDaysOf(f->From, f->To, 14);
            ui->dtpRefFrom->setDate(first.From);
            ui->dtpRefTo->setDate(first.To);
        }
    }
    filter_ = *f;
    step_ = TStep::Table;
    chartWanted_ = false;
    screenshotReady_ = false; // until this query's chart is up
    SetBusy(true);
    return true;
}

void TfraWeightQualityAnalysis::StartChart() {
    const QString machine = SelectedMachine();
    if (table_.Machines.empty() || ui->tvMachines->selectedItems().isEmpty()) {
        ui->ccChart->Clear();
        ShowChange();
        return;
    }
    if (Busy()) {
        chartWanted_ = true;
        return;
    }
    chartWanted_ = false;
    chartOut_ = std::make_shared<TQualityChart>();
    const TChartPeriod period = ui->rbDay->isChecked() ? TChartPeriod::Day : TChartPeriod::Shift;
    if (!Runner().Start([out = chartOut_, f = filter_, machine, period,
                         ref = ReferenceSpan()](QSqlDatabase& db) {
            *out = QueryQualityChart(db, f, machine, period, ref);
        }))
        return;
    step_ = TStep::Chart;
    SetBusy(true);
}

void TfraWeightQualityAnalysis::Cancel() {
    chartWanted_ = false;
    queryWanted_ = false;
    if (runner_)
        runner_->Cancel();
}

void TfraWeightQualityAnalysis::RunnerFinished(const QString& error, bool cancelled) {
    const TStep step = std::exchange(step_, TStep::None);
    SetBusy(false);
    if (!error.isEmpty()) {
        queryWanted_ = false;
        // What was not loaded is loaded with the next query.
        if (step == TStep::Choices || (step == TStep::Table && choicesOut_))
            choicesFor_.reset();
        chartWanted_ = false;
        ShowStatus(error, !cancelled);
        emit QueryFinished(error, cancelled);
        return;
    }
    switch (step) {
    case TStep::Choices:
        ShowChoices();
        if (std::exchange(queryWanted_, false) && Query())
            return;
        break;
    case TStep::Table:
        if (choicesOut_)
            ShowChoices();
        table_ = std::move(*tableOut_);
        ShowTable();
        if (Busy()) // the chart of the first machine is on its way
            return;
        break;
    case TStep::Chart:
        ui->ccChart->ShowChart(*chartOut_);
        ShowChange();
        screenshotReady_ = true;
        break;
    case TStep::None:
        break;
    }
    if (chartWanted_) {
        StartChart();
        if (Busy())
            return;
    }
    emit QueryFinished(QString(), false);
}

void TfraWeightQualityAnalysis::ShowChoices() {
    lots_ = choicesOut_->Lots;
    FillChoices(ui->cbLot, choicesOut_->Lots);
    FillChoices(ui->cbDir, choicesOut_->Directions);
    FillChoices(ui->cbWeighter, choicesOut_->Weighers);
    QStringList checked;
    for (int i = 0; i < ui->lwMachines->count(); ++i)
        if (ui->lwMachines->item(i)->checkState() == Qt::Checked)
            checked.append(ui->lwMachines->item(i)->data(Qt::UserRole).toString());
    ui->lwMachines->clear();
    for (const QString& m : choicesOut_->Machines) {
        auto* item = new QListWidgetItem(MachineText(m), ui->lwMachines);
        item->setData(Qt::UserRole, m);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(checked.contains(m) ? Qt::Checked : Qt::Unchecked);
    }
}

void TfraWeightQualityAnalysis::ShowTable() {
    QTableWidget* t = ui->tvMachines;
    const QSignalBlocker block(t);
    t->setSortingEnabled(false);
    t->clearContents();
    t->setRowCount(int(table_.Machines.size()));
    int row = 0;
    for (const TMachineQuality& m : table_.Machines) {
        auto* name = new TSortItem(MachineText(m.Machine), row);
        name->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        name->setData(Qt::UserRole + 1, m.Machine);
        t->setItem(row, colMachine, name);
        t->setItem(row, colCount, new TSortItem(QString::number(m.Count), double(m.Count)));
        t->setItem(row, colMean,
                   new TSortItem(FormatCurrency(m.Stats.AvgNet, 1), m.Stats.AvgNet.ToDouble()));
        t->setItem(
            row, colStdDev,
            new TSortItem(FormatCurrency(m.Stats.StdDevNet, 2), m.Stats.StdDevNet.ToDouble()));
        t->setItem(row, colMin,
                   new TSortItem(FormatCurrency(m.Stats.MinNet, 1), m.Stats.MinNet.ToDouble()));
        t->setItem(row, colMax,
                   new TSortItem(FormatCurrency(m.Stats.MaxNet, 1), m.Stats.MaxNet.ToDouble()));
        t->setItem(row, colOutside,
                   new TSortItem(QString::number(m.OutsideShare() * 100, 'f', 1) + u'%',
                                 m.OutsideShare()));
        // Without a Cpk (no spread) a machine sorts after every one that has one.
        auto* cpk = new TSortItem(CpkText(m), m.Cpk ? *m.Cpk : std::numeric_limits<double>::max());
        if (m.Cpk && *m.Cpk < 1.0)
            cpk->setForeground(QColor(200, 0, 0));
        else if (m.Cpk && *m.Cpk < 1.33)
            cpk->setForeground(QColor(190, 110, 0));
        t->setItem(row, colCpk, cpk);
        ++row;
    }
    t->setSortingEnabled(true);
    t->sortItems(colCpk, Qt::AscendingOrder);
    summary_ = QStringLiteral("%1 至 %2：%3个机台，共%4筒；全部 平均%5 标准差%6 Cpk %7")
                   .arg(filter_.From.toString(Qt::ISODate), filter_.To.toString(Qt::ISODate))
                   .arg(table_.Machines.size())
                   .arg(table_.All.Count)
                   .arg(table_.All.Count > 0 ? FormatCurrency(table_.All.Stats.AvgNet, 1)
                                             : QStringLiteral("-"),
                        table_.All.Count > 0 ? FormatCurrency(table_.All.Stats.StdDevNet, 2)
                                             : QStringLiteral("-"),
                        CpkText(table_.All));
    ShowStatus(summary_, false);
    if (t->rowCount() > 0)
        t->selectRow(0);
    SelectionChanged();
}

QString TfraWeightQualityAnalysis::SelectedMachine() const {
    const QList<QTableWidgetItem*> items = ui->tvMachines->selectedItems();
    if (items.isEmpty())
        return {};
    const QTableWidgetItem* name = ui->tvMachines->item(items.first()->row(), colMachine);
    return name ? name->data(Qt::UserRole + 1).toString() : QString();
}

void TfraWeightQualityAnalysis::SelectionChanged() {
    const QString machine = SelectedMachine();
    const TMachineQuality* q = nullptr;
    if (!ui->tvMachines->selectedItems().isEmpty())
        for (const TMachineQuality& m : table_.Machines)
            if (m.Machine == machine)
                q = &m;
    if (!q) {
        ui->whHistogram->ShowCells(table_.All.Cells, true, filter_.WindowMin, filter_.WindowMax);
        ui->ccChart->Clear();
        ShowChange();
        return;
    }
    ui->whHistogram->ShowCells(q->Cells, true, filter_.WindowMin, filter_.WindowMax);
    StartChart();
}

void TfraWeightQualityAnalysis::SetBusy(bool busy) {
    ui->pbBusy->setVisible(busy);
    ui->sbtCancel->setVisible(busy);
    ui->sbtQuery->setEnabled(!busy);
    ShowStatus(busy ? kAnalysisRunningText : summary_, false);
}

std::optional<TReferenceSpan> TfraWeightQualityAnalysis::ReferenceSpan() const {
    switch (ui->cbReference->currentIndex()) {
    case refFirstDays:
        return FirstDaysOf(filter_.From, filter_.To, ui->sbReferenceDays->value());
    case refSpan: {
        const QDate a = ui->dtpRefFrom->date(), b = ui->dtpRefTo->date();
        return TReferenceSpan{std::min(a, b), std::max(a, b)};
    }
    default:
        return std::nullopt;
    }
}

void TfraWeightQualityAnalysis::ReferenceChanged() {
    const int kind = ui->cbReference->currentIndex();
    ui->sbReferenceDays->setVisible(kind == refFirstDays);
    ui->dtpRefFrom->setVisible(kind == refSpan);
    ui->dtpRefTo->setVisible(kind == refSpan);
    StartChart();
}

void TfraWeightQualityAnalysis::ShowChange() {
    if (!ui->ccChart->HasChart()) {
        ui->lbChange->clear();
        return;
    }
    const TQualityChart& q = ui->ccChart->Quality();
    QString text;
    if (q.ReferenceEmpty)
        text = QStringLiteral("参考期内没有称重记录，控制限取自整个日期范围。");
    if (q.Change)
        text += QStringLiteral("变化点：%1（累积和检验，相对中心线 %2 克）")
                    .arg(ChangePointText(q), FormatCurrency(q.Chart.Whole.Stats.AvgNet, 1));
    else if (!q.Chart.Points.empty())
        text += QStringLiteral("变化点：") + ChangePointText(q);
    ui->lbChange->setText(text);
}

void TfraWeightQualityAnalysis::ShowStatus(const QString& text, bool error, const QString& notice) {
    // Why nothing can be shown stands where the answer would be, not only in the corner.
    ui->lbNotice->setVisible(error);
    ui->lbNotice->setText(error ? (notice.isEmpty() ? text : notice) : QString());
    // One line: the driver's text after the program's words reads on after a blank.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    ui->lbStatus->setText(shown);
    ui->lbStatus->setToolTip(text);
    // Light letters on the frame's dark face; an error in a light red that stays readable.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, error ? kErrorLetters : kFrameLetters);
    ui->lbStatus->setPalette(pal);
}

QByteArray TfraWeightQualityAnalysis::TableCsv() const {
    const QString crlf = QStringLiteral("\r\n");
    auto choice = [](const std::optional<QString>& v) {
        return v ? *v : QStringLiteral("全部");
    };
    QString text;
    text += QStringLiteral("#朔禾纤材公司") + crlf;
    text += QStringLiteral("#称重质量分析") + crlf;
    text += QStringLiteral("#生产日期=%1至%2")
                .arg(filter_.From.toString(Qt::ISODate), filter_.To.toString(Qt::ISODate)) +
            crlf;
    text += QStringLiteral("#包纱批号=%1").arg(choice(filter_.CyNo)) + crlf;
    text += QStringLiteral("#包纱捻向=%1").arg(choice(filter_.CyDir)) + crlf;
    text += QStringLiteral("#称重人=%1").arg(choice(filter_.Weighter)) + crlf;
    text += QStringLiteral("#净重窗口=%1克至%2克")
                .arg(FormatCurrency(filter_.WindowMin, 1), FormatCurrency(filter_.WindowMax, 1)) +
            crlf;
    text += QStringLiteral("#机台号,筒数,平均净重,标准差,最小净重,最大净重,窗口外比例,Cpk") + crlf;
    auto line = [&](const QString& name, const TMachineQuality& m) {
        if (m.Count == 0)
            return QStringLiteral("\"%1\",0,,,,,,").arg(name) + crlf;
        return QStringLiteral("\"%1\",%2,%3,%4,%5,%6,%7,%8")
                   .arg(name)
                   .arg(m.Count)
                   .arg(Weight4(m.Stats.AvgNet), Weight4(m.Stats.StdDevNet),
                        Weight4(m.Stats.MinNet), Weight4(m.Stats.MaxNet),
                        QString::number(m.OutsideShare(), 'f', 4),
                        m.Cpk ? QString::number(*m.Cpk, 'f', 4) : QString()) +
               crlf;
    };
    // In the order the table shows.
    for (int row = 0; row < ui->tvMachines->rowCount(); ++row) {
        const QString machine =
            ui->tvMachines->item(row, colMachine)->data(Qt::UserRole + 1).toString();
        for (const TMachineQuality& m : table_.Machines)
            if (m.Machine == machine)
                text += line(machine, m);
    }
    text += line(QStringLiteral("全部"), table_.All);
    // The chart shown, point by point, with the limits it was judged against.
    if (ui->ccChart->HasChart()) {
        const TQualityChart& q = ui->ccChart->Quality();
        const TControlChart& c = q.Chart;
        text += QStringLiteral("#控制图=%1,%2")
                    .arg(MachineText(c.Machine), c.Period == TChartPeriod::Day
                                                     ? QStringLiteral("按日")
                                                     : QStringLiteral("按班")) +
                crlf;
        const QString reference =
            q.Reference ? QStringLiteral("%1至%2").arg(q.Reference->From.toString(Qt::ISODate),
                                                       q.Reference->To.toString(Qt::ISODate))
                        : QStringLiteral("整个日期范围");
        text +=
            QStringLiteral("#控制限取自=%1,中心线=%2,标准差=%3")
                .arg(reference, Weight4(c.Whole.Stats.AvgNet), Weight4(c.Whole.Stats.StdDevNet)) +
            crlf;
        if (q.Change) {
            const TChartPoint& start = c.Points[q.Change->Start];
            text +=
                QStringLiteral("#变化点=%1%2起,%3%4克")
                    .arg(start.Day.toString(Qt::ISODate),
                         start.Shift < 0 ? QString() : QStringLiteral(" %1班").arg(start.Shift + 1),
                         q.Change->Shift < 0 ? QStringLiteral("-") : QStringLiteral("+"),
                         QString::number(std::abs(q.Change->Shift), 'f', 4)) +
                crlf;
        } else {
            text += QStringLiteral("#变化点=无") + crlf;
        }
        text += QStringLiteral("#日期,班,筒数,平均净重,下控制限,上控制限,超出控制限,连续同侧,"
                               "变化后") +
                crlf;
        for (size_t i = 0; i < c.Points.size(); ++i) {
            const TChartPoint& p = c.Points[i];
            auto yes = [](bool b) {
                return b ? QStringLiteral("是") : QStringLiteral("否");
            };
            text += QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9")
                        .arg(p.Day.toString(Qt::ISODate),
                             p.Shift < 0 ? QString() : QString::number(p.Shift + 1))
                        .arg(p.Count)
                        .arg(Weight4(p.Mean), QString::number(p.Lower, 'f', 4),
                             QString::number(p.Upper, 'f', 4), yes(p.Beyond), yes(p.InRun),
                             yes(q.Change && i >= q.Change->Start)) +
                    crlf;
        }
    }
    try {
        return platform::EncodeText(text, CsvEncoding());
    } catch (const platform::EUnknownEncoding&) {
        throw EAppError(
            kCsvFailedText +
            QStringLiteral("不认识的编码“%1”（配置项 %2）").arg(CsvEncoding(), kCsvEncodingKey));
    }
}

void TfraWeightQualityAnalysis::ExportCsv(const QString& path) const {
    try {
        WriteDataFile(path, TableCsv());
    } catch (const EWeightGroup& e) {
        throw EAppError(kCsvFailedText + e.Message());
    }
}

QString TfraWeightQualityAnalysis::PngCaption() const {
    QString text = QStringLiteral("称重质量分析　机台 %1　生产日期 %2 至 %3　净重窗口 %4～%5 克")
                       .arg(MachineText(SelectedMachine()), filter_.From.toString(Qt::ISODate),
                            filter_.To.toString(Qt::ISODate), FormatCurrency(filter_.WindowMin, 1),
                            FormatCurrency(filter_.WindowMax, 1));
    if (filter_.CyNo)
        text += QStringLiteral("　批号 %1").arg(*filter_.CyNo);
    if (filter_.CyDir)
        text += QStringLiteral("　捻向 %1").arg(*filter_.CyDir);
    if (!ui->lbChange->text().isEmpty())
        text += u'\n' + ui->lbChange->text();
    return text;
}

void TfraWeightQualityAnalysis::ExportPng(const QString& path) const {
    // What the picture shows above the histogram and the control chart, these at the size
    // they have on the screen: a picture passed on alone still says which machine and days.
    const QPixmap hist = ui->whHistogram->grab();
    const QPixmap chart = ui->ccChart->grab();
    const int width = std::max(hist.width(), chart.width());
    QFont font = ui->ccChart->font();
    const QFontMetrics fm(font);
    const QRect captionRect =
        fm.boundingRect(QRect(8, 6, width - 16, 1000), Qt::TextWordWrap, PngCaption());
    const int top = captionRect.height() + 12;
    QImage image(width, top + hist.height() + chart.height(), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QRect(8, 6, width - 16, top), Qt::TextWordWrap, PngCaption());
        p.drawPixmap(0, top, hist);
        p.drawPixmap(0, top + hist.height(), chart);
    }
    // Encoded in memory and written by the program's own replacement: a save straight to
    // the file can report success for an empty picture on a full disk.
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        throw EAppError(kPngFailedText + QStringLiteral("无法生成PNG图片"));
    try {
        WriteDataFile(path, png);
    } catch (const EWeightGroup& e) {
        throw EAppError(kPngFailedText + e.Message());
    }
}

void TfraWeightQualityAnalysis::sbtExportCsvClick() {
    if (table_.Machines.empty() && table_.All.Count == 0) {
        MsgInfo(QStringLiteral("没有可导出的数据，请先查询"));
        return;
    }
    const QString proposed = QStringLiteral("称重质量分析_%1_%2.csv")
                                 .arg(filter_.From.toString(QStringLiteral("yyyyMMdd")),
                                      filter_.To.toString(QStringLiteral("yyyyMMdd")));
    const QString path = ChooseExportPath(this, proposed);
    if (path.isEmpty())
        return;
    try {
        ExportCsv(path);
    } catch (const EAppError& e) {
        MsgError(e.Message());
    }
}

void TfraWeightQualityAnalysis::sbtExportPngClick() {
    const QString proposed =
        QStringLiteral("称重质量分析_%1.png").arg(MachineText(SelectedMachine()));
    const QString path = ChooseExportPath(this, proposed);
    if (path.isEmpty())
        return;
    try {
        ExportPng(path);
    } catch (const EAppError& e) {
        MsgError(e.Message());
    }
}

bool TfraWeightQualityAnalysis::ReadyForScreenshot() const {
    return screenshotReady_ && !Busy();
}
