#include "frames/fra_lcy_function.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "frames/tube_fetch.h"
#include "weighing/lcy_weight_groups.h"

#include <QAbstractButton>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

namespace {

// The group of that name; a file that does not load is told to the operator.
TLCYWeightGroup* FindGroup(const QString& name) {
    QString error;
    TLCYWeightGroup* group = WeightGroups().Find(name, &error);
    if (!group && !error.isEmpty())
        MsgError(error);
    return group;
}

// The group of the selected entry, loaded on first choice and kept by the entry; none
// without a selection.
TLCYWeightGroup* SelectedListGroup(QListWidget* list) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    QListWidgetItem* item = selected.constFirst();
    auto* group = static_cast<TLCYWeightGroup*>(item->data(Qt::UserRole).value<void*>());
    // The entry's group may have been deleted on another screen since it was kept: only a
    // group still loaded under the entry's name is used (the pointer is compared first, and
    // read only once it is known to be alive).
    if (group && (!WeightGroups().IsLoaded(group) || group->GroupName() != item->text()))
        group = nullptr;
    if (!group) {
        group = FindGroup(item->text());
        item->setData(Qt::UserRole, QVariant::fromValue<void*>(group));
    }
    return group;
}

// The group a screen leaves for another is compacted: its file alone holds it again. A failure
// is logged (the side log keeps everything).
void LeaveGroup(TLCYWeightGroup* left, const TLCYWeightGroup* next) {
    if (!left || left == next || !WeightGroups().IsLoaded(left))
        return;
    try {
        left->CloseFiles();
    } catch (const EWeightGroup& e) {
        LogError(e.Message());
    }
}

QString NoticeText(const TGroupNotice& n) {
    switch (n.Kind) {
    case TGroupNotice::TKind::IndexRebuilt:
        return QStringLiteral(
                   "称重组列表文件已损坏：%1\r\n%2称重组列表已按称重记录文件夹中的文件重建"
                   "（找回%3个称重组）。")
            .arg(n.File, n.Aside.isEmpty() ? QStringLiteral("损坏的文件无法另存，")
                                           : QStringLiteral("损坏的文件已另存为%1，").arg(n.Aside))
            .arg(n.Count);
    case TGroupNotice::TKind::SideLogSetAside:
        return QStringLiteral("称重组%1的追加记录与称重记录文件不符（称重记录文件可能被较早的副本"
                              "替换）：%2\r\n追加记录已另存为%3，称重组现在显示称重记录文件中的"
                              "%4条记录。")
            .arg(n.Group, n.File, n.Aside)
            .arg(n.Count);
    }
    return QString();
}

} // namespace

void TellGroupNotices() {
    for (const TGroupNotice& n : WeightGroups().TakeNotices())
        MessageBox({TMsgKind::Warning, NoticeText(n), {}, TMsgButtons::Ok, TMsgResult::Ok});
}

void TfraLCYFunction::BindLCYControls(const TLCYControls& controls) {
    c_ = controls;
    connect(c_.Groups, &QListWidget::itemSelectionChanged, this, &TfraLCYFunction::SelectGroup);
    connect(c_.DownloadGroups, &QAbstractButton::clicked, this, [this] {
        const int n = WeightGroups().DownloadDefinitions();
        if (n > 0) {
            RefreshGroups();
            ShowMessage(QStringLiteral("下载了%1个称重组定义").arg(n));
        } else if (n == 0) {
            ShowMessage(QStringLiteral("服务器上没有找到新的称重组定义"));
        }
    });
    connect(c_.Machine, &QLineEdit::textChanged, this, [this] { SetTubeLocked(false); });
    connect(c_.ProductDate, &QDateEdit::dateChanged, this, [this] { SetTubeLocked(false); });
    connect(c_.FetchTube, &QAbstractButton::clicked, this, &TfraLCYFunction::FetchTube);
}

void TfraLCYFunction::RefreshGroups(const QString& keep) {
    QStringList names;
    WeightGroups().FillNames(names);
    {
        const QSignalBlocker blocker(c_.Groups);
        c_.Groups->clear();
        c_.Groups->addItems(names);
        if (!names.isEmpty()) {
            const qsizetype kept = keep.isEmpty() ? -1 : names.indexOf(keep);
            c_.Groups->setCurrentRow(kept < 0 ? 0 : int(kept));
            c_.Groups->scrollToItem(c_.Groups->currentItem());
        }
    }
    SelectGroup();
}

void TfraLCYFunction::SelectGroup() {
    TLCYWeightGroup* const left = CurrentGroup_;
    CurrentGroup_ = SelectedListGroup(c_.Groups);
    LeaveGroup(left, CurrentGroup_);
    GroupSelected();
    TellGroupNotices(); // over the list and the group as they now stand
}

bool TfraLCYFunction::CheckGroupChosen() const {
    if (c_.Groups->count() == 0) {
        MsgError(QStringLiteral("还没有定义称重组"));
        return false;
    }
    if (c_.Groups->selectedItems().isEmpty() || !CurrentGroup_) {
        MsgError(QStringLiteral("请选择一个称重组"));
        return false;
    }
    return true;
}

std::optional<Currency> TfraLCYFunction::CheckedTubeWeight() const {
    const auto tube = ParseCurrency(c_.Tube->text().trimmed());
    if (!tube || *tube <= Currency()) {
        MsgError(QStringLiteral("纸管克重不正确"));
        return std::nullopt;
    }
    if (*tube < Currency::FromGrams(70) || *tube > Currency::FromGrams(150)) {
        if (!MsgConfirm(
                QStringLiteral("纸管克重 %1 可疑，确定正确吗？").arg(FormatCurrency(*tube, 1))))
            return std::nullopt;
    }
    return tube;
}

void TfraLCYFunction::SetTubeLocked(bool locked) {
    QLineEdit* edit = c_.Tube;
    edit->setReadOnly(locked);
    if (locked) {
        QPalette pal = edit->palette();
        pal.setColor(QPalette::Base, c_.TubeBox->palette().color(QPalette::Window));
        edit->setPalette(pal);
    } else {
        edit->setPalette(QPalette());
        edit->clear();
    }
    c_.TubeColour->setVisible(locked);
}

void TfraLCYFunction::FetchTube() {
    TTubeRequest request;
    request.Target = TTubeTarget::WeightGroup;
    request.TargetChosen = CurrentGroup_ != nullptr;
    if (CurrentGroup_) {
        request.CyNo = CurrentGroup_->CyNo();
        request.CyDir = CurrentGroup_->CyDir();
    }
    request.Machine = c_.Machine->text();
    request.ProductDate = c_.ProductDate->date();
    const auto tube = FetchTubeInfoTold(request);
    if (!tube)
        return;
    c_.Tube->setText(FormatCurrency(tube->Average, 1));
    c_.TubeColour->setText(tube->Color);
    SetTubeLocked(true);
    if (c_.AfterTube)
        c_.AfterTube->setFocus();
}

void TfraLCYFunction::ShowPortState(TCommPort* port) {
    ShowPortStateIn(c_.Title, port);
    if (port->State() != csOpened)
        ShowWaitingForScale();
}

void TfraLCYFunction::ShowScaleError(const QString& text) {
    SetTitle(text, kStateYellow, kStateRed);
    ShowWaitingForScale();
}

void TfraLCYFunction::ShowScaleNotice(const QString& text) {
    SetTitle(text, kStateLime);
}

void TfraLCYFunction::ShowNoData() {
    SetTitle(kNoDataText, kStateYellow);
    ShowWaitingForScale();
}

void TfraLCYFunction::SetTitle(const QString& text, const QColor& letters,
                               const QColor& background) {
    c_.Title->setText(text);
    SetLabelColours(c_.Title, letters, background);
}
