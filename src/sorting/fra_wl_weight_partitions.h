// The partition rule editor: an authorised user adds, renames and deletes the rules of the
// customer 维络's products and edits their lot numbers, directions, B/A ratio and weight
// bands. It works on the program-wide rule list that the partitioned weighing shares.
#pragma once

#include "frames/fra_function_base.h"
#include "sorting/wl_weight_partitions.h"

#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace Ui {
class TfraWLWeightPartitions;
}

class QListWidgetItem;
class QRadioButton;

// How a cell of the bands grid is drawn.
enum class TRangeCellMark {
    Normal,
    Derived, // class B while the ratio is used: grey text
    Invalid, // not a number, or negative: red
};

// The grid's cells: their editor is tracked so that a save can end the editing first, and
// derived or invalid cells are coloured. A locked cell gets no editor, however the view asks
// (Tab opens the next cell's editor without looking at the edit triggers).
class TRangeCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using TMarkOf = std::function<TRangeCellMark(int row, int column)>;
    using TLockedOf = std::function<bool(int row, int column)>;
    // Told of an edit that left the text as it was, which the model does not signal.
    using TUnchangedEdit = std::function<void(int row, int column)>;
    TRangeCellDelegate(QObject* parent, TMarkOf markOf, TLockedOf lockedOf = {},
                       TUnchangedEdit unchanged = {});

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // Commits and closes the open editor, if any.
    void EndEdit();

private:
    TMarkOf markOf_;
    TLockedOf lockedOf_;
    TUnchangedEdit unchanged_;
    mutable QPointer<QWidget> editor_;
};

class TfraWLWeightPartitions : public TfraGuardedFunction {
    Q_OBJECT
public:
    TfraWLWeightPartitions(QWidget* container, TNavButton* navButton);
    ~TfraWLWeightPartitions() override;

    static TfraFunctionBase* GetInstance(QWidget* container, TNavButton* navButton);
    static TfraWLWeightPartitions* Instance() { return instance_; }

    void RefreshData() override;
    bool CanLeave() override;

    bool Modified() const { return Modified_; }
    bool IsNewRule() const { return IsNewRule_; }
    TWLWeightPartitionRule* SelectedRule() const;
    TRangeCellMark CellMark(int row, int column) const;

    // The buttons' actions; false when the save was refused or cancelled.
    bool SaveRule();
    void DiscardChanges();
    void AddRule();
    void RenameRule();
    void DeleteSelectedRule();

protected:
    int GuardPrivilege() const override;

private:
    void LoadRules();
    void UpdateButtonsAndShow();
    void ShowRule(TWLWeightPartitionRule* rule);
    void ClearDetails();
    void SetModified(bool m);
    void RemoveSelectedEntry(TWLWeightPartitionRule* rule);
    QListWidgetItem* AddEntry(TWLWeightPartitionRule* rule);
    // Not blank and not yet in the list (exactly); otherwise the operator is told.
    bool NameAccepted(const QString& name);

    // The grid: data rows only; column 0 holds the group numbers.
    void SetRowCount(int rows);
    void SetCell(int row, int column, const QString& text);
    QString CellText(int row, int column) const;
    bool IsEmptyLine(int row) const;
    void SetGridEditable(bool on);
    bool IsLockedColumn(int column) const; // class B while the ratio derives it
    void SetRatioShown(bool shown, double value = 0);
    void RecomputeClassB();
    void CellSelected(int row, int column, int previousRow, int previousColumn);
    void CellEdited(int row, int column);
    void UseRatioChanged();
    void RatioChanged();
    void SetDirection(QRadioButton* s, QRadioButton* z, QRadioButton* n, const QString& dir);
    static QString CheckedDirection(QRadioButton* s, QRadioButton* z, QRadioButton* n);

    static inline QPointer<TfraWLWeightPartitions> instance_;

    std::unique_ptr<Ui::TfraWLWeightPartitions> ui;
    TRangeCellDelegate* delegate_;
    bool Modified_ = true; // so the first SetModified(false) sets the buttons
    bool IsNewRule_ = false;
    bool gridEditable_ = false;
    int updating_ = 0; // changes made by the program, not by the operator
    double lastRatio_ = 1.09;
};
