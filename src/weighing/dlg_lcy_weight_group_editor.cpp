#include "weighing/dlg_lcy_weight_group_editor.h"

#include "ui_dlg_lcy_weight_group_editor.h"

#include "config/append_log.h"
#include "config/currency.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "frames/input_rules.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_groups.h"

#include <QFile>

TdlgLCYWeightGroupEditor::TdlgLCYWeightGroupEditor(QWidget* parent)
    : QDialog(parent), ui(new Ui::TdlgLCYWeightGroupEditor) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The name grows with what is typed; the dialog must not, or 确定 moves under the mouse.
    // Room for a name with a long lot number is kept from the start.
    const QString longest =
        QStringLiteral("称重组名称：W20190601T081500_%1_无捻").arg(QString(16, QLatin1Char('W')));
    ui->lbGroupName->setMinimumWidth(ui->lbGroupName->fontMetrics().horizontalAdvance(longest));
    ui->lbGroupName->setSizePolicy(QSizePolicy::Ignored,
                                   ui->lbGroupName->sizePolicy().verticalPolicy());
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    ui->leCyNo->setValidator(new TUpperCaseValidator(ui->leCyNo));
    connect(ui->leCyNo, &QLineEdit::textChanged, this, &TdlgLCYWeightGroupEditor::leCyNoChange);
    for (QRadioButton* rb : {ui->rbDirN, ui->rbDirS, ui->rbDirZ})
        connect(rb, &QRadioButton::toggled, this, &TdlgLCYWeightGroupEditor::CyDirChanged);
    connect(ui->bbtOK, &QPushButton::clicked, this, &TdlgLCYWeightGroupEditor::bbtOKClick);
    connect(ui->bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    ui->leCyNo->setFocus();
}

TdlgLCYWeightGroupEditor::~TdlgLCYWeightGroupEditor() = default;

void TdlgLCYWeightGroupEditor::StartGroup() {
    group_ = std::make_unique<TLCYWeightGroup>();
    group_->SetCreateTime(Clock().Now());
    group_->SetCyNo(ui->leCyNo->text().trimmed());
    group_->SetCyDir(ChosenDir());
    ui->lbCreateTime->setText(
        QStringLiteral("创建时间：%1").arg(FormatDateTime(group_->CreateTime())));
    ShowGroupName();
}

bool TdlgLCYWeightGroupEditor::NewGroup(TLCYWeightGroup*& group) {
    group = nullptr;
    StartGroup();
    if (exec() != QDialog::Accepted) {
        group_.reset();
        return false;
    }
    TLCYWeightGroups& groups = WeightGroups();
    if (groups.Exists(group_->GroupName())) {
        group_->SetGroupName(groups.UniqueName(group_->GroupName()));
        MsgInfo(QStringLiteral("由于名称重复，新创建的称重组被自动命名为：%1")
                    .arg(group_->GroupName()));
    }
    // The group's file, then the index naming it; neither written, nothing is created. The
    // definition's copy for the database comes last: it is sent again with the group's next
    // change of window when it cannot be queued now.
    groups.RemoveUnlistedFileOf(group_->GroupName());
    try {
        group_->SaveToFile();
    } catch (const EWeightGroup& e) {
        group_.reset();
        MsgError(QStringLiteral("称重组没有创建：%1").arg(e.Message()));
        return false;
    }
    // The file written, which is another than the name's own when that one is taken.
    const QString file = WeightDataFolder() + group_->FileName();
    TLCYWeightGroup* created = group_.get();
    try {
        groups.Add(std::move(group_));
    } catch (const EWeightGroup& e) {
        QFile::remove(TAppendLog::SideLogOf(file));
        QFile::remove(file);
        MsgError(QStringLiteral("称重组没有创建：%1").arg(e.Message()));
        return false;
    }
    group = created;
    try {
        UploadDefinition(*created, true);
    } catch (const EAppError& e) {
        LogError(e.Message());
        MsgError(QStringLiteral("称重组已创建，但它的定义没能排入数据库的发送队列：%1")
                     .arg(e.Message()));
    }
    return true;
}

QString TdlgLCYWeightGroupEditor::ChosenDir() const {
    if (ui->rbDirN->isChecked())
        return QStringLiteral("无");
    if (ui->rbDirS->isChecked())
        return QStringLiteral("S");
    if (ui->rbDirZ->isChecked())
        return QStringLiteral("Z");
    return {};
}

void TdlgLCYWeightGroupEditor::ShowGroupName() {
    ui->lbGroupName->setText(QStringLiteral("称重组名称：%1").arg(group_->GroupName()));
}

void TdlgLCYWeightGroupEditor::leCyNoChange() {
    if (!group_)
        return;
    group_->SetCyNo(ui->leCyNo->text().trimmed());
    ShowGroupName();
}

void TdlgLCYWeightGroupEditor::CyDirChanged() {
    if (!group_)
        return;
    group_->SetCyDir(ChosenDir());
    ShowGroupName();
}

void TdlgLCYWeightGroupEditor::bbtOKClick() {
    if (!group_)
        return;
    group_->SetCyNo(ui->leCyNo->text().trimmed());
    if (group_->CyNo().isEmpty()) {
        MsgInfo(QStringLiteral("请输入包纱批号"));
        ui->leCyNo->setFocus();
        return;
    }
    group_->SetCyDir(ChosenDir());
    if (group_->CyDir().isEmpty()) {
        MsgInfo(QStringLiteral("请选择包纱捻向"));
        return;
    }
    const auto limit = ParseCurrency(ui->leNetWLowLimit->text().trimmed());
    if (!limit || *limit <= Currency()) {
        MsgInfo(QStringLiteral("最小净重输入错误"));
        ui->leNetWLowLimit->selectAll();
        ui->leNetWLowLimit->setFocus();
        return;
    }
    group_->SetNetWeightLowLimit(*limit);
    accept();
}
