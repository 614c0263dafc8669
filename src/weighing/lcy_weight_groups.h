// The index of weight groups (group_list.txt in the group folder, newest first) and the
// groups loaded from it.
#pragma once

#include "weighing/lcy_weight_group.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

// The program's folder of group files, "称重记录/" in the program configuration folder
// (with a trailing "/"); created when missing.
QString WeightDataFolder();

class TLCYWeightGroups {
public:
    TLCYWeightGroups(); // reads WeightDataFolder() + "group_list.txt" when it exists
    TLCYWeightGroups(const TLCYWeightGroups&) = delete;
    TLCYWeightGroups& operator=(const TLCYWeightGroups&) = delete;
    ~TLCYWeightGroups(); // SaveIndex (failures are logged), then the groups are freed

    QString IndexFile() const { return indexFile_; }
    void LoadIndex();
    // Writes the index, or deletes the file when no group is left. Throws EWeightGroup.
    void SaveIndex() const;

    // Name lookups in the index ignore letter case.
    bool Exists(const QString& name) const;
    QString UniqueName(const QString& base) const;
    // Takes the group over, sets its index line, saves the index; returns its position in
    // the index.
    int Add(std::unique_ptr<TLCYWeightGroup> group);
    // Frees the loaded group of exactly that name; drops the index line (the index file is
    // written at once) and deletes its file and side log. Throws EWeightGroup.
    void Remove(const QString& name);
    // A loaded group of exactly that name, or one loaded from its file and side log (rows
    // a crash left unqueued are queued again); nullptr when the name or the file is missing
    // or the file does not load (then `error` says why).
    TLCYWeightGroup* Find(const QString& name, QString* error = nullptr);
    void FillNames(QStringList& names) const;

    // New definitions of the application database become local groups; returns how many,
    // or -1 when the database cannot be connected.
    int DownloadDefinitions();

    // Index lines "name=file name", newest first.
    QStringList IndexLines() const;
    int LoadedCount() const { return int(groups_.size()); }
    // The group is one of the loaded ones (a screen's pointer may outlive its group).
    bool IsLoaded(const TLCYWeightGroup* group) const;

private:
    int IndexOf(const QString& name) const;
    void SortIndex();

    QString indexFile_;
    std::vector<std::pair<QString, QString>> index_; // name, file name
    std::vector<std::unique_ptr<TLCYWeightGroup>> groups_;
};

// The program's list, created on first use; FinalizeWeightGroups releases it at program end.
TLCYWeightGroups& WeightGroups();
void FinalizeWeightGroups();
