// The paper tube weight register: the day's production plan of one workshop in a grid,
// where the operator records the lightest and heaviest paper tube per machine, lot and
// twist; the weighing functions subtract these weights from the bobbins.
#pragma once

#include "frames/fra_function_base.h"
#include "tube_register/mcgrid.h"

#include <QDate>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class QLineEdit;
class QTreeWidgetItem;

namespace Ui {
class TfraPaperTubeWeightMaintaince;
}

struct TColumnDef {
    const char16_t* Caption;
    int32_t Width;
    int32_t Alignment; // 0 left, 1 right, 2 centred
    bool Merge;
};
extern const std::array<TColumnDef, 8> ColumnDefs;

inline const QString kInvalidTubeWeightText = QStringLiteral("输入的纸管克重非法");
inline const QString kSaveChangesText = QStringLiteral("数据有变动，需要保存吗？");

class TfraPaperTubeWeightMaintaince : public TfraGuardedFunction {
    Q_OBJECT
public:
    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);
    TfraPaperTubeWeightMaintaince(QWidget* container, TNavButton* navButton);
    ~TfraPaperTubeWeightMaintaince() override;

    void RefreshData() override;
    bool CanLeave() override;

    // The selected workshop's plan and saved weights for the picker's date.
    void ReloadData();
    // False when the operator chose to stay with unsaved changes (nothing reloaded).
    bool ReadProductionData();
    void LoadSavedWeights(bool clearGrid);
    // False when a weight is invalid (that row becomes current, nothing is written).
    // Database errors throw EDatabaseError; the stored rows stay as they were.
    bool SaveWeights();
    // The first grid row of the machine (its workshop selected first), or -1.
    int LocateMachine(const QString& machineNum);
    QString MachineFilter(QTreeWidgetItem* node) const;
    static QString NodePath(QTreeWidgetItem* node);

    QDate ProductDate;
    QTreeWidgetItem* CurNode = nullptr;
    QString EditOldText;
    bool DataChanged = false;
    TMCStringGrid* Grid;

protected:
    int GuardPrivilege() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sbtReadErpClick();
    void sbtSaveClick();
    void ProductDateChange();
    void tvDeptsSelectionChanged();
    void sgPrepareCanvas(int32_t col, int32_t row, int state, TCellCanvas& canvas);
    void sgSelectCell(int32_t col, int32_t row, bool& canSelect);
    void sgEditingDone();
    void GridMergeCells(int32_t col, int32_t row, int32_t& top, int32_t& bottom);
    void GridDrawCellText(QPainter& painter, int32_t col, int32_t row, const QRect& rect,
                          const QString& text, bool& handled);
    void QuickEntryEnter(QLineEdit* edit);
    void ApplyQuickEntry();

    void SetDataChanged(bool changed);
    void ClearGrid();
    int NewRow();
    QTreeWidgetItem* SelectedNode() const;
    void SelectNode(QTreeWidgetItem* node);
    void KeepCursorOnWeights();

    std::unique_ptr<Ui::TfraPaperTubeWeightMaintaince> ui;
};
