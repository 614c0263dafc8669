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

// What the operator is to be told once about the group files, by the screen that shows the
// list of groups next.
struct TGroupNotice {
    enum class TKind {
        // The index did not read as written: it was kept aside and the list rebuilt from
        // the group files of the folder.
        IndexRebuilt,
        // A group's side log did not continue its file (the file was replaced by another
        // copy): the log was set aside, the group shows what its file holds.
        SideLogSetAside,
    };
    TKind Kind = TKind::IndexRebuilt;
    QString File;  // the index, or the group's file
    QString Aside; // the copy of the damaged index, or the side log set aside ("": none made)
    QString Group; // SideLogSetAside: the group's name
    int Count = 0; // the groups the rebuilt list gained, or the records the group shows
};

class TLCYWeightGroups {
public:
    // Reads WeightDataFolder() + "group_list.txt" when it exists, and removes what writes
    // cut short left in the folder.
    TLCYWeightGroups();
    TLCYWeightGroups(const TLCYWeightGroups&) = delete;
    TLCYWeightGroups& operator=(const TLCYWeightGroups&) = delete;
    ~TLCYWeightGroups(); // SaveIndex (failures are logged), then the groups are freed

    QString IndexFile() const { return indexFile_; }
    // A damaged index (a line that does not read as "name=file" of this folder, text that is
    // not UTF-8, a name listed twice, a file that cannot be read) is copied aside as
    // "group_list.txt.damaged" and the list rebuilt: the lines that read are kept, and every
    // group file of the folder no line names is added under the name it holds. An index
    // that merely lacks a group file is kept as it is: files nobody lists are groups that
    // were being created or deleted when the program stopped.
    void LoadIndex();
    // Writes the index, or deletes the file when no group is left. Throws EWeightGroup.
    void SaveIndex() const;

    // Name lookups in the index ignore letter case.
    bool Exists(const QString& name) const;
    QString UniqueName(const QString& base) const;
    // Before a new group of this name is written: a file of the name that no index line
    // names and that holds an empty group of exactly this name is what a creation whose
    // index write failed (or was cut short) left; it is removed with its side log, so that
    // the new group gets that file again. A file holding records is never removed.
    void RemoveUnlistedFileOf(const QString& name);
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
    // The notices not yet shown (each is handed out once), the index's first.
    std::vector<TGroupNotice> TakeNotices();
    int LoadedCount() const { return int(groups_.size()); }
    // The group is one of the loaded ones (a screen's pointer may outlive its group).
    bool IsLoaded(const TLCYWeightGroup* group) const;

private:
    int IndexOf(const QString& name) const;
    bool IsListedFile(const QString& file) const;
    void SortIndex();
    // The rebuild of a damaged index; `bytes` as read (`unread`: it could not be read).
    void RebuildIndex(const QByteArray& bytes, const QStringList& faults, bool unread);
    int AddUnlistedGroupFiles();

    QString indexFile_;
    std::vector<std::pair<QString, QString>> index_; // name, file name
    std::vector<std::unique_ptr<TLCYWeightGroup>> groups_;
    std::vector<TGroupNotice> notices_;
};

// The program's list, created on first use; FinalizeWeightGroups releases it at program end.
TLCYWeightGroups& WeightGroups();
void FinalizeWeightGroups();
