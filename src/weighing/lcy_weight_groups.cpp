#include "weighing/lcy_weight_groups.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "config/xml_attr.h"
#include "data/dm.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/system_error.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_group_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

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
    // The temporary files of the index, group files and side logs whose writes were cut short:
    // the files they were to replace still hold what they held.
    RemoveCutShortWrites(WeightDataFolder(), [](const QString& file) {
        return file == QStringLiteral("group_list.txt") ||
               file.startsWith(QStringLiteral("group_list.txt.damaged")) ||
               file.endsWith(QStringLiteral(".xml")) || file.endsWith(QStringLiteral(".xml.log"));
    });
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
    QByteArray bytes;
    const int err = platform::ReadDataFile(indexFile_, &bytes);
    if (err == ENOENT)
        return;
    if (err == ELOOP) {
        // Planted, not damaged: neither read nor kept; the next save replaces the link.
        LogError(QStringLiteral("%1是符号链接，不是文件，未读入").arg(indexFile_));
        return;
    }
    QStringList faults;
    if (err != 0)
        faults << OperatorSystemError(err);
    const bool unread = !faults.isEmpty();
    QByteArray text = bytes;
    if (text.startsWith("\xEF\xBB\xBF")) // a byte order mark an editor added
        text.remove(0, 3);
    int lineNo = 0;
    for (QByteArray raw : text.split('\n')) {
        ++lineNo;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty())
            continue;
        auto fault = [&](const QString& why) {
            faults << QStringLiteral("第%1行%2").arg(lineNo).arg(why);
        };
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = utf8.decode(raw);
        if (utf8.hasError()) {
            fault(QStringLiteral("不是UTF-8文本"));
            continue;
        }
        auto entry = ParseIndexLine(line);
        if (!entry || entry->first.contains(QChar(0))) {
            fault(QStringLiteral("读不出“名称=文件”：") + line);
            continue;
        }
        // Groups are read, written and deleted by the file their line names: one that leads
        // out of the group folder would hand another file to all three.
        if (!IsPlainFileName(entry->second)) {
            LogError(QStringLiteral("称重记录索引%1中的文件不在称重记录文件夹内，已忽略：%2")
                         .arg(indexFile_, line));
            fault(QStringLiteral("的文件不在称重记录文件夹内：") + line);
            continue;
        }
        // The list never writes a name twice; the first line is the one lookups found.
        if (IndexOf(entry->first) >= 0) {
            fault(QStringLiteral("的名称重复：") + line);
            continue;
        }
        index_.push_back(std::move(*entry));
    }
    if (!faults.isEmpty())
        RebuildIndex(bytes, faults, unread);
    SortIndex();
}

void TLCYWeightGroups::RebuildIndex(const QByteArray& bytes, const QStringList& faults,
                                    bool unread) {
    // A copy rather than a rename: until the rebuilt index is in place the damaged one stays
    // where the next start looks for it. The same damage found again (the power went before
    // the rebuilt index was in place) has its copy already.
    QString aside;
    bool copied = false;
    for (int n = 1; aside.isEmpty(); ++n) {
        const QString candidate = indexFile_ + (n == 1 ? QStringLiteral(".damaged")
                                                       : QStringLiteral(".damaged.%1").arg(n));
        const QFileInfo info(candidate);
        if (!info.exists() && !info.isSymLink())
            aside = candidate;
        else if (!unread && info.isFile() && !info.isSymLink() && info.size() == bytes.size() &&
                 [&] {
                     QByteArray copy;
                     return platform::ReadDataFile(candidate, &copy) == 0 && copy == bytes;
                 }())
            aside = candidate, copied = true;
    }
    int err = 0;
    if (!copied && unread) // not read: only a rename keeps what it holds
        err = QFile::rename(indexFile_, aside) ? 0 : EACCES;
    else if (!copied)
        err = platform::WriteFileAtomically(aside, bytes);
    if (err != 0) {
        LogError(QStringLiteral("损坏的称重记录索引无法另存：%1（%2）")
                     .arg(aside, platform::SystemErrorText(err)));
        aside.clear();
    }
    const int gained = AddUnlistedGroupFiles();
    LogError(
        QStringLiteral("称重记录索引%1已损坏（%2），%3按文件夹中的称重记录文件重建，找回%4个称重组")
            .arg(indexFile_, faults.join(QStringLiteral("；")),
                 aside.isEmpty() ? QString() : QStringLiteral("已另存为%1，").arg(aside))
            .arg(gained));
    SortIndex();
    try {
        SaveIndex();
    } catch (const EWeightGroup& e) {
        LogError(e.Message()); // written again with the next change and at program end
    }
    notices_.push_back({TGroupNotice::TKind::IndexRebuilt, indexFile_, aside, QString(), gained});
}

int TLCYWeightGroups::AddUnlistedGroupFiles() {
    struct TFound {
        QString Name, File;
        int Rank; // 0: the name's own file, 1: one of its "~n" files, 2: any other
    };
    std::vector<TFound> found;
    const QString folder = WeightDataFolder();
    const QFileInfoList files = QDir(folder).entryInfoList(
        {QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& info : files) {
        const QString file = info.fileName();
        if (IsListedFile(file))
            continue;
        try {
            const QString name = ReadGroupFile(info.filePath(), &RowOf).Header.GroupName;
            const int rank = file == GroupFileName(name) ? 0 : IsFileOfName(name, file) ? 1 : 2;
            found.push_back({name, file, rank});
        } catch (const EWeightGroup& e) {
            LogError(QStringLiteral("重建称重记录索引时跳过了读不出的文件：%1").arg(e.Message()));
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& a, const TFound& b) { return a.Rank < b.Rank; });
    int gained = 0;
    for (const TFound& f : found) {
        if (f.Name.isEmpty() || IndexOf(f.Name) >= 0) {
            LogError(QStringLiteral("重建称重记录索引时没有列入%1：称重组名称“%2”为空或已列入")
                         .arg(folder + f.File, f.Name));
            continue;
        }
        index_.emplace_back(f.Name, f.File);
        ++gained;
    }
    return gained;
}

bool TLCYWeightGroups::IsListedFile(const QString& file) const {
    return std::any_of(index_.begin(), index_.end(),
                       [&](const auto& entry) { return entry.second == file; });
}

std::vector<TGroupNotice> TLCYWeightGroups::TakeNotices() {
    std::vector<TGroupNotice> notices = std::exchange(notices_, {});
    const QString folder = WeightDataFolder();
    for (const auto& g : groups_) {
        const QString aside = g->TakeSetAsideLog();
        if (!aside.isEmpty())
            notices.push_back({TGroupNotice::TKind::SideLogSetAside, folder + g->FileName(), aside,
                               g->GroupName(), g->Count()});
    }
    return notices;
}

void TLCYWeightGroups::RemoveUnlistedFileOf(const QString& name) {
    const QString folder = WeightDataFolder();
    const QString own = GroupFileName(name);
    // The files SaveToFile would try in turn: the name's own, then "~2", "~3", ... up to the
    // first that is free.
    for (int n = 1;; ++n) {
        const QString file = n == 1 ? own : QStringLiteral("%1~%2.xml").arg(own.chopped(4)).arg(n);
        const QString path = folder + file;
        const QString log = TAppendLog::SideLogOf(path);
        if (!QFileInfo::exists(path) && !QFileInfo::exists(log))
            return;
        if (IsListedFile(file) || !QFileInfo(path).isFile() || QFileInfo(path).isSymLink())
            continue;
        try {
            const TGroupFileRead read = ReadGroupFile(path, &RowOf);
            if (read.Header.GroupName != name || !read.Records.empty())
                continue;
        } catch (const EWeightGroup&) {
            continue; // not a group of this name: left as it is
        }
        QFile::remove(log);
        if (!QFile::remove(path))
            return;
        LogInfo(QStringLiteral("没有列入索引的空称重组文件已删除（上次创建未完成）：%1").arg(path));
        return;
    }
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
        // Durably gone: after a power cut the files would come back with no name in the
        // index, and a new group of the name would have to step around them.
        if (int err = platform::SyncFolder(WeightDataFolder()))
            LogError(QStringLiteral("同步文件夹%1失败：%2")
                         .arg(WeightDataFolder(), platform::SystemErrorText(err)));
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
        RemoveUnlistedFileOf(h.GroupName);
        group->SaveToFile();
        // A group the index does not name is not created: its files go again, so that the
        // next download finds the name free.
        const QString path = WeightDataFolder() + group->FileName();
        try {
            Add(std::move(group));
        } catch (const EWeightGroup&) {
            QFile::remove(TAppendLog::SideLogOf(path));
            QFile::remove(path);
            throw;
        }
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
