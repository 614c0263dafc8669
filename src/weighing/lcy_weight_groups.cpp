#include "weighing/lcy_weight_groups.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "config/xml_attr.h"
#include "data/dm.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_group_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

// Byte order of the UTF-8 text (code point order), which QString's UTF-16 comparison
// is not for characters beyond the basic plane.
bool Utf8Less(const QString& a, const QString& b) {
    return a.toUtf8() < b.toUtf8();
}

// Index lines are "name=file". Names with a line break have their line written with
// "\\", "\r" and "\n" escapes; all other lines stay as older versions wrote them.
QString IndexText(const QString& text, bool escaped) {
    if (!escaped)
        return text;
    QString out;
    for (QChar c : text) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

QString UnescapeIndexText(QStringView text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (text[i] == u'\\' && (next == u'\\' || next == u'r' || next == u'n')) {
            out += next == u'r' ? QChar(u'\r') : next == u'n' ? QChar(u'\n') : next;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The file name a group of this name is saved under.
QString GroupFileName(const QString& name) {
    TLCYWeightGroup g;
    g.SetGroupName(name);
    return g.FileName();
}

// Whether `file` is one a group of this name is saved under: the one made from the name, or
// that one with "~<n>" added (the name's file belonged to another group).
bool IsFileOfName(const QString& name, const QString& file) {
    const QString own = GroupFileName(name);
    if (file == own)
        return true;
    const QString stem = own.chopped(4);
    if (!file.startsWith(stem + u'~') || !file.endsWith(QStringLiteral(".xml")))
        return false;
    bool ok = false;
    return QStringView(file).sliced(stem.size() + 1).chopped(4).toInt(&ok) > 1 && ok;
}

// Name and file of one index line. Both "=" and escapes may occur in a name, so the reading
// whose file is the one that name is saved under decides; a line where none fits (written by
// hand or by another rule) splits at its first "=", as it always did.
std::optional<std::pair<QString, QString>> ParseIndexLine(QStringView line) {
    const bool mayBeEscaped = line.contains(u'\\');
    for (qsizetype eq = line.indexOf(u'=', 1); eq > 0; eq = line.indexOf(u'=', eq + 1)) {
        const QString name = line.left(eq).toString();
        const QString file = line.mid(eq + 1).toString();
        if (IsFileOfName(name, file))
            return std::make_pair(name, file);
        if (mayBeEscaped) {
            QString unescapedName = UnescapeIndexText(line.left(eq));
            QString unescapedFile = UnescapeIndexText(line.mid(eq + 1));
            if (IsFileOfName(unescapedName, unescapedFile))
                return std::make_pair(std::move(unescapedName), std::move(unescapedFile));
        }
    }
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0)
        return std::nullopt;
    return std::make_pair(line.left(eq).toString(), line.mid(eq + 1).toString());
}

// A name of a file directly in the folder: no separator, not the folder or its parent.
bool IsPlainFileName(const QString& file) {
    return !file.isEmpty() && file != u'.' && file != QStringLiteral("..") &&
           !file.contains(u'/') && !file.contains(u'\\') && !file.contains(QChar(0));
}

} // namespace

QString WeightDataFolder() {
    const QString folder = TAppConfig::ProgramConfigDir() + QStringLiteral("称重记录/");
    platform::MakePrivateFolder(folder);
    return folder;
}

TLCYWeightGroups::TLCYWeightGroups()
    : indexFile_(WeightDataFolder() + QStringLiteral("group_list.txt")) {
    LoadIndex();
}

TLCYWeightGroups::~TLCYWeightGroups() {
    try {
        SaveIndex();
    } catch (const EWeightGroup& e) {
        LogError(e.Message());
    }
}

void TLCYWeightGroups::LoadIndex() {
    index_.clear();
    const int fd = platform::OpenDataFile(indexFile_);
    if (fd == -ELOOP)
        LogError(QStringLiteral("%1是符号链接，不是文件，未读入").arg(indexFile_));
    QFile file;
    if (fd < 0)
        return;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    const QString text = QString::fromUtf8(file.readAll());
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        auto entry = ParseIndexLine(line);
        if (!entry)
            continue;
        // Groups are read, written and deleted by the file their line names: one that leads
        // out of the group folder would hand another file to all three.
        if (!IsPlainFileName(entry->second)) {
            LogError(QStringLiteral("称重记录索引%1中的文件不在称重记录文件夹内，已忽略：%2")
                         .arg(indexFile_, line.toString()));
            continue;
        }
        index_.push_back(std::move(*entry));
    }
    SortIndex();
}

void TLCYWeightGroups::SaveIndex() const {
    if (index_.empty()) {
        if (QFile::exists(indexFile_) && !QFile::remove(indexFile_))
            throw EWeightGroup(QStringLiteral("删除文件失败：%1").arg(indexFile_));
        return;
    }
    QByteArray data;
    for (const QString& line : IndexLines())
        data += line.toUtf8() + "\r\n";
    WriteDataFile(indexFile_, data);
}

QStringList TLCYWeightGroups::IndexLines() const {
    QStringList lines;
    for (const auto& [name, file] : index_) {
        const bool escaped = name.contains(u'\r') || name.contains(u'\n') || file.contains(u'\r') ||
                             file.contains(u'\n');
        lines.append(IndexText(name, escaped) + u'=' + IndexText(file, escaped));
    }
    return lines;
}

int TLCYWeightGroups::IndexOf(const QString& name) const {
    for (size_t i = 0; i < index_.size(); ++i)
        if (index_[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TLCYWeightGroups::SortIndex() {
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
        return Utf8Less(b.first + u'=' + b.second, a.first + u'=' + a.second);
    });
}

bool TLCYWeightGroups::Exists(const QString& name) const {
    return IndexOf(name) >= 0;
}

QString TLCYWeightGroups::UniqueName(const QString& base) const {
    if (!Exists(base))
        return base;
    for (int i = 1;; ++i) {
        const QString name = QStringLiteral("%1_%2").arg(base).arg(i);
        if (!Exists(name))
            return name;
    }
}

int TLCYWeightGroups::Add(std::unique_ptr<TLCYWeightGroup> group) {
    const QString name = group->GroupName();
    const QString file = group->FileName();
    groups_.push_back(std::move(group));
    const int at = IndexOf(name);
    std::optional<QString> replaced;
    if (at >= 0)
        replaced = std::exchange(index_[size_t(at)].second, file);
    else
        index_.emplace_back(name, file);
    if (replaced && *replaced == file)
        return at; // a group loaded again from the file its line names: nothing to write
    SortIndex();
    try {
        SaveIndex();
    } catch (...) {
        // Not added, in memory as on disk: the index file still holds what it held.
        const int i = IndexOf(name);
        if (replaced)
            index_[size_t(i)].second = *replaced;
        else
            index_.erase(index_.begin() + i);
        groups_.pop_back();
        throw;
    }
    return IndexOf(name);
}

void TLCYWeightGroups::Remove(const QString& name) {
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const auto& g) { return g->GroupName() == name; });
    const int at = IndexOf(name);
    const QString file = at >= 0 ? index_[size_t(at)].second : QString();
    // A loaded group of the file lets go of its side log first, so that nothing writes the
    // file again once it is gone.
    for (const auto& g : groups_)
        if (g->FileName() == file || (it != groups_.end() && g == *it))
            g->DropFiles();
    if (it != groups_.end())
        groups_.erase(it);
    if (at >= 0) {
        // The index first: a crash in between leaves a file nobody names, never a name
        // without its file. An index that cannot be written keeps the group: its files
        // stay, and it loads from them again when next asked for.
        const auto entry = index_[size_t(at)];
        index_.erase(index_.begin() + at);
        try {
            SaveIndex();
        } catch (...) {
            index_.insert(index_.begin() + at, entry);
            throw;
        }
        const QString path = WeightDataFolder() + file;
        QFile::remove(TAppendLog::SideLogOf(path));
        QFile::remove(path);
    }
}

TLCYWeightGroup* TLCYWeightGroups::Find(const QString& name, QString* error) {
    for (const auto& g : groups_)
        if (g->GroupName() == name)
            return g.get();
    const int at = IndexOf(name);
    if (at < 0)
        return nullptr;
    const QString path = WeightDataFolder() + index_[size_t(at)].second;
    if (!QFileInfo::exists(path))
        return nullptr;
    auto group = std::make_unique<TLCYWeightGroup>();
    if (!group->LoadFromFile(path, error))
        return nullptr;
    group->SetFileName(index_[size_t(at)].second);
    try {
        group->OpenForAppending();
    } catch (const EWeightGroup& e) {
        if (error)
            *error = QStringLiteral("读入称重记录失败：%1").arg(e.Message());
        return nullptr;
    }
    TLCYWeightGroup* found = group.get();
    Add(std::move(group));
    return found;
}

bool TLCYWeightGroups::IsLoaded(const TLCYWeightGroup* group) const {
    return std::any_of(groups_.begin(), groups_.end(),
                       [&](const auto& g) { return g.get() == group; });
}

void TLCYWeightGroups::FillNames(QStringList& names) const {
    QStringList result;
    const QString folder = WeightDataFolder();
    for (const auto& [name, file] : index_)
        if (QFileInfo::exists(folder + file))
            result.append(name);
    names = result;
}

int TLCYWeightGroups::DownloadDefinitions() {
    if (!fmDM().ConnectDatabasesOnNeed(false, false))
        return -1;
    int created = 0;
    for (TLCYGroupHeader h : ServerDefinitions()) {
        // What the group file cannot carry is left out at once, so that the group reads back
        // as the one written (a name that changed at the next load would be a second group
        // with a second file), and the next download finds it.
        h.GroupName = XmlWritable(h.GroupName);
        if (h.GroupName.isEmpty() || Exists(h.GroupName))
            continue;
        h.CyNo = XmlWritable(h.CyNo);
        h.CyDir = XmlWritable(h.CyDir);
        auto group = std::make_unique<TLCYWeightGroup>();
        // A zero or otherwise impossible date the server may hold: the group keeps the time
        // it was made here, as when the column is null.
        if (!h.CreateTime.isValid())
            h.CreateTime = group->CreateTime();
        group->Assign(h, {});
        group->SaveToFile();
        Add(std::move(group));
        ++created;
    }
    return created;
}

// ---------------------------------------------------------------------------------------

namespace {
std::unique_ptr<TLCYWeightGroups> gWeightGroups;
}

TLCYWeightGroups& WeightGroups() {
    if (!gWeightGroups)
        gWeightGroups = std::make_unique<TLCYWeightGroups>();
    return *gWeightGroups;
}

void FinalizeWeightGroups() {
    gWeightGroups.reset();
}
