// The dialog that creates a weight group: lot number, twist direction and minimum net
// weight; the name follows the inputs and is made unique when the group is stored.
#pragma once

#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_groups.h"

#include <QDialog>

#include <memory>

namespace Ui {
class TdlgLCYWeightGroupEditor;
}

class TdlgLCYWeightGroupEditor : public QDialog {
    Q_OBJECT
public:
    explicit TdlgLCYWeightGroupEditor(QWidget* parent = nullptr);
    ~TdlgLCYWeightGroupEditor() override;

    // Runs the dialog. On OK the new group is saved, its definition queued for upload, it
    // joins WeightGroups() (which owns it) and is handed back with true.
    bool NewGroup(TLCYWeightGroup*& group);

    // The group being built while the dialog is open (the demo's picture fills it).
    TLCYWeightGroup* Group() const { return group_.get(); }
    // A new group created now, shown in the creation time and name lines.
    void StartGroup();

private:
    void leCyNoChange();
    void CyDirChanged();
    void bbtOKClick();
    QString ChosenDir() const;
    void ShowGroupName();

    std::unique_ptr<Ui::TdlgLCYWeightGroupEditor> ui;
    std::unique_ptr<TLCYWeightGroup> group_;
};
