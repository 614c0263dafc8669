// The warp-yarn weighing and sorting screens alike: a list of weight groups, one of them
// chosen, the definitions downloaded, the paper tube of the bobbins typed or fetched from the
// register for a machine and a day, and the scale's state on the title.
#pragma once

#include "config/currency.h"
#include "frames/fra_function_base.h"

#include <optional>

class QAbstractButton;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class TLCYWeightGroup;

// What the group list has to tell the operator (a damaged index rebuilt, a side log set
// aside), each once, as a warning; the screens that list groups call it when they show the
// list or load a group.
void TellGroupNotices();

class TfraLCYFunction : public TfraWeighingFunction {
    Q_OBJECT
public:
    // The list filled anew (only groups whose files exist); the entry named `keep` chosen when
    // it is still listed, the first one otherwise.
    void RefreshGroups(const QString& keep = {});
    // Locked: read-only in the colour of the tube's box, the tube colour shown. Released:
    // editable, emptied, the colour hidden.
    void SetTubeLocked(bool locked);

protected:
    // The controls both forms have, under the same object names.
    struct TLCYControls {
        QListWidget* Groups = nullptr;             // lbxWeightGroups
        QAbstractButton* DownloadGroups = nullptr; // sbtDownloadGroupDef
        QLineEdit* Machine = nullptr;              // leMachineNum
        QDateEdit* ProductDate = nullptr;          // dtpProductDate
        QAbstractButton* FetchTube = nullptr;      // getDataFromDB
        QLineEdit* Tube = nullptr;                 // leTubeW
        QLabel* TubeColour = nullptr;              // lbTubeColor
        QLabel* Title = nullptr;                   // lbTitle: the scale's reading and state
        const QWidget* TubeBox = nullptr;          // whose colour a locked tube edit takes
        QWidget* AfterTube = nullptr;              // takes the focus after a fetch, if any
    };

    using TfraWeighingFunction::TfraWeighingFunction;
    // Once the form is set up: the controls' shared handlers are connected.
    void BindLCYControls(const TLCYControls& controls);

    // CurrentGroup_ becomes the chosen entry's group; the group left is compacted.
    void SelectGroup();
    // After SelectGroup: the screen shows CurrentGroup_.
    virtual void GroupSelected() = 0;
    // Groups are defined and one is chosen; the operator is told when not.
    bool CheckGroupChosen() const;
    // The tube weight when it reads as a weight above 0 ("纸管克重不正确" when not) and the
    // operator confirms a weight outside 70.0..150.0 g.
    std::optional<Currency> CheckedTubeWeight() const;
    // The register's tube of the typed machine and day for the group; kept and locked.
    void FetchTube();

    // The scale's state on the title. A scale that is not open, fails or falls silent ends
    // what the screen shows of the bobbin on it.
    void ShowPortState(TCommPort* port) override;
    void ShowScaleError(const QString& text) override;
    void ShowNoData() override;
    void ShowScaleNotice(const QString& text) override;
    virtual void ShowWaitingForScale() {}
    void SetTitle(const QString& text, const QColor& letters, const QColor& background = {});

    TLCYWeightGroup* CurrentGroup_ = nullptr; // owned by the weight group list

private:
    TLCYControls c_;
};
