/*
 * Serves the weighing screens with shared steps around the global WeightGroups(): listing groups,
 * finding the one selected, closing the one left, and handling the tube weight. List entries cache
 * a raw group pointer, so each use first checks that the group is still loaded.
 */
#include "weighing/lcy_frame_support.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "weighing/lcy_weight_groups.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

namespace {

// The group of that name; a file that does not load is told to the operator.
TLCYWeightGroup* FindGroup(const QString& name) {
    QString error;
    TLCYWeightGroup* group = WeightGroups().Find(name, &error);
    // A group that is missing without an error text gives null and no message.
    if (!group && !error.isEmpty())
        MsgError(error);
    return group;
}

} // namespace

void FillGroupList(QListWidget* list) {
    QStringList names;
    WeightGroups().FillNames(names);
    const QSignalBlocker blocker(list);
    list->clear();
    list->addItems(names);
    if (!names.isEmpty())
        list->setCurrentRow(0);
}

void LeaveGroup(TLCYWeightGroup* left, const TLCYWeightGroup* next) {
    // IsLoaded compares the pointer before anything is read through it, since the group may have
    // been deleted meanwhile.
    if (!left || left == next || !WeightGroups().IsLoaded(left))
        return;
    try {
        left->CloseFiles();
    } catch (const EWeightGroup& e) {
        LogError(e.Message());
    }
}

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
        // A null result is stored too, so the next selection tries to load the group again.
        item->setData(Qt::UserRole, QVariant::fromValue<void*>(group));
    }
    return group;
}

int RowWithMostRecords(QListWidget* list) {
    // Starting at -1 lets a group with 0 records win. Ties keep the first row: counts 5, 9, 9 give
    // row 1.
    int best = -1, most = -1;
    for (int i = 0; i < list->count(); ++i) {
        TLCYWeightGroup* g = FindGroup(list->item(i)->text());
        if (g && g->Count() > most) {
            most = g->Count();
            best = i;
        }
    }
    return best;
}

void SetTubeEditLocked(QLineEdit* edit, QLabel* colour, const QWidget* box, bool locked) {
    edit->setReadOnly(locked);
    if (locked) {
        QPalette pal = edit->palette();
        pal.setColor(QPalette::Base, box->palette().color(QPalette::Window));
        edit->setPalette(pal);
    } else {
        // An empty palette drops the locked colour, so the edit inherits its normal one again.
        edit->setPalette(QPalette());
        edit->clear();
    }
    colour->setVisible(locked);
}

std::optional<Currency> CheckedTubeWeight(const QLineEdit* edit) {
    const auto tube = ParseCurrency(edit->text().trimmed());
    if (!tube || *tube <= Currency()) {
        MsgError(QStringLiteral("纸管克重不正确"));
        return std::nullopt;
    }
    // Both limits pass without a question: 70.0 is accepted, 69.9 has to be confirmed.
    if (*tube < Currency::FromGrams(70) || *tube > Currency::FromGrams(150)) {
        if (!MsgConfirm(
                QStringLiteral("纸管克重 %1 可疑，确定正确吗？").arg(FormatCurrency(*tube, 1))))
            return std::nullopt;
    }
    return tube;
}

void DownloadGroupDefinitions(const std::function<void()>& refill) {
    // A negative result gets no message here.
    const int n = WeightGroups().DownloadDefinitions();
    if (n > 0) {
        refill();
        ShowMessage(QStringLiteral("下载了%1个称重组定义").arg(n));
    } else if (n == 0) {
        ShowMessage(QStringLiteral("服务器上没有找到新的称重组定义"));
    }
}
