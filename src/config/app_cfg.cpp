#include "config/app_cfg.h"

#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/system_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

const QString kVendorFolder = QStringLiteral("朔禾纤材公司");
const QString kSuiteFolder = QStringLiteral("朔禾智慧生产系统");
const QString kProgramName = QStringLiteral("纱衡通");
const QString kDefaultAppDBName = QStringLiteral("qzp_work");
const QString kDefaultAppDBUser = QStringLiteral("root");
constexpr uint16_t kDefaultAppDBPort = 3306;

// Lines as a text editor sees them: CR, LF and CR LF all end a line; a break at the end
// of the file does not start another line.
QStringList SplitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

} // namespace

TAppConfig::TAppConfig(const QString& fileName, bool autoSave)
    : fileName_(fileName), autoSave_(autoSave) {
    Load();
}

TAppConfig::~TAppConfig() {
    Save();
}

void TAppConfig::LoadLocked() {
    QFile file(fileName_);
    if (file.open(QIODevice::ReadOnly))
        lines_ = SplitLines(QString::fromUtf8(file.readAll()));
    else
        lines_.clear();
    modified_ = false;
}

void TAppConfig::Load() {
    QMutexLocker locker(&lock_);
    LoadLocked();
}

void TAppConfig::Reload() {
    Load();
}

int TAppConfig::IndexOfKey(const QString& key) const {
    for (int i = 0; i < lines_.size(); ++i) {
        const QString& line = lines_.at(i);
        qsizetype eq = line.indexOf(u'=');
        if (eq >= 0 && QStringView(line).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString TAppConfig::ReadStringLocked(const QString& key) const {
    int i = IndexOfKey(key);
    if (i < 0)
        return {};
    const QString& line = lines_.at(i);
    return line.mid(line.indexOf(u'=') + 1);
}

QString TAppConfig::ReadString(const QString& key) const {
    QMutexLocker locker(&lock_);
    return ReadStringLocked(key);
}

void TAppConfig::WriteString(const QString& key, const QString& value) {
    QMutexLocker locker(&lock_);
    const QString line = key + u'=' + value;
    int i = IndexOfKey(key);
    if (i >= 0)
        lines_[i] = line;
    else
        lines_.append(line);
    modified_ = true;
    if (autoSave_)
        SaveLocked();
}

QString TAppConfig::ReadScrambled(const QString& key) const {
    return UnscrambleText(ReadString(key));
}

void TAppConfig::SaveLocked() {
    if (!modified_)
        return;
    QByteArray bytes;
    for (const QString& line : lines_)
        bytes += line.toUtf8() + "\r\n";
    // The old file stays whole; Modified stays set so the next Save tries again.
    if (const int err = platform::WriteFileAtomically(fileName_, bytes))
        LogError(QStringLiteral("保存配置文件失败：%1（%2）")
                     .arg(fileName_, platform::SystemErrorText(err)));
    else
        modified_ = false;
}

void TAppConfig::Save() {
    QMutexLocker locker(&lock_);
    SaveLocked();
}

bool TAppConfig::Modified() const {
    QMutexLocker locker(&lock_);
    return modified_;
}

QStringList TAppConfig::Lines() const {
    QMutexLocker locker(&lock_);
    return lines_;
}

QString TAppConfig::GlobalConfigDir() {
    QString base = platform::LocalAppDataFolder();
    if (base.isEmpty())
        return platform::ExecutableFolder() + u'/';
    return base + u'/' + kVendorFolder + u'/' + kSuiteFolder + u'/';
}

QString TAppConfig::ProgramConfigDir() {
    QString base = platform::LocalAppDataFolder();
    if (base.isEmpty())
        return platform::ExecutableFolder() + u'/';
    return GlobalConfigDir() + kProgramName + u'/';
}

QString TAppConfig::DBClientLibPath() {
    const QString folder = GlobalConfigDir() + QStringLiteral("DBClient/");
    platform::MakePrivateFolder(folder);
    const QString local = folder + QStringLiteral("libmariadb.so.3");
    if (QFile::exists(local))
        return local;
    QString system = platform::SystemDBClientLibrary();
    return system.isEmpty() ? local : system;
}

TGlobalConfig::TGlobalConfig()
    : TAppConfig(GlobalConfigDir() + QStringLiteral("global.cfg"), false) {}

TGlobalConfig::TGlobalConfig(const QString& fileName) : TAppConfig(fileName, false) {}

QString TGlobalConfig::CardReaderPath() {
    QString path = ReadString(QStringLiteral("INPUT_DEV.CARD_READER")).trimmed();
    if (!path.isEmpty())
        return path;
    SetCardReaderPath(kDefaultCardReaderPath);
    return kDefaultCardReaderPath;
}

void TGlobalConfig::SetCardReaderPath(const QString& path) {
    WriteString(QStringLiteral("INPUT_DEV.CARD_READER"), path.trimmed());
}

void TGlobalConfig::GetAppDBParams(TDBParams& params) const {
    // One lock over all five keys, so a Reload() meanwhile cannot mix two files' values.
    QMutexLocker locker(&lock_);
    auto read = [this](const char* key) {
        return ReadStringLocked(QLatin1String(key));
    };
    params.Server = read("APPDB.SERVER").trimmed();
    if (params.Server.isEmpty())
        params.Server = DefaultAppDBServer();
    bool ok = false;
    int port = read("APPDB.PORT").trimmed().toInt(&ok);
    params.Port = ok && port > 0 && port <= 65535 ? uint16_t(port) : kDefaultAppDBPort;
    params.Database = read("APPDB.NAME").trimmed();
    if (params.Database.isEmpty())
        params.Database = kDefaultAppDBName;
    params.User = read("APPDB.USER").trimmed();
    if (params.User.isEmpty())
        params.User = kDefaultAppDBUser;
    params.Password = UnscrambleText(read("APPDB.PASSWORD")).trimmed();
    if (params.Password.isEmpty())
        params.Password = DefaultAppDBPassword();
}

namespace {

QMutex gDeployLock;
QString gDeployPath;

QString DeployConfigPath() {
    QString path;
    {
        QMutexLocker locker(&gDeployLock);
        path = gDeployPath;
    }
    if (path.isEmpty())
        path = platform::ExecutableFolder() + QStringLiteral("/deploy.cfg");
    return path;
}

// What the installation ships next to the executable; never written by the program.
QString ReadDeployKey(const char* key) {
    TAppConfig deploy(DeployConfigPath(), false);
    return deploy.ReadString(QLatin1String(key));
}

} // namespace

void SetDeployConfigPath(const QString& path) {
    QMutexLocker locker(&gDeployLock);
    gDeployPath = path;
}

QString DefaultAppDBServer() {
    QString server = ReadDeployKey("APPDB.DEFAULT_SERVER").trimmed();
    return server.isEmpty() ? QStringLiteral("localhost") : server;
}

QString UpgradeSecretKeyFile() {
    const QString file = ReadDeployKey("UPGRADE.SECRET_KEY_FILE").trimmed();
    if (file.isEmpty())
        return {};
    return QFileInfo(DeployConfigPath()).absoluteDir().absoluteFilePath(file);
}

QString DefaultAppDBPassword() {
    return UnscrambleText(ReadDeployKey("APPDB.DEFAULT_PASSWORD")).trimmed();
}

// A pair of capital letters stands for (first × 26 + second) mod 256: 676 pairs, so each
// byte has two or three spellings.
namespace {

int PairValue(QChar a, QChar b) {
    if (a < u'A' || a > u'Z' || b < u'A' || b > u'Z')
        return -1;
    return ((a.unicode() - u'A') * 26 + (b.unicode() - u'A')) & 0xFF;
}

} // namespace

QString UnscrambleText(const QString& text) {
    if (text.isEmpty() || text.size() < 4)
        return {};
    auto pair = [&text](qsizetype index) { // 0-based pair index
        if (2 * index + 1 >= text.size())
            return -1;
        return PairValue(text.at(2 * index), text.at(2 * index + 1));
    };
    int key = pair(0);
    int length = pair(1);
    if (key < 0 || length < 0)
        return {};
    length ^= key;
    QByteArray bytes;
    bytes.reserve(length);
    for (int i = 0; i < length; ++i) {
        int v = pair(i + 2);
        if (v < 0)
            return {};
        bytes.append(char(v ^ key));
    }
    return QString::fromUtf8(bytes);
}

QString ScrambleText(const QString& plain) {
    const QByteArray bytes = plain.toUtf8();
    if (bytes.size() > 255)
        throw std::invalid_argument("the text is longer than 255 bytes");
    QRandomGenerator* rng = QRandomGenerator::system();
    auto spell = [rng](int byte) {
        int spellings = byte + 512 < 676 ? 3 : 2;
        int index = byte + 256 * int(rng->bounded(spellings));
        return QString(QChar(u'A' + index / 26)) + QChar(u'A' + index % 26);
    };
    const int key = int(rng->bounded(256));
    QString out = spell(key) + spell(int(bytes.size()) ^ key);
    for (char c : bytes)
        out += spell((uchar(c)) ^ key);
    return out;
}

namespace {

std::unique_ptr<TGlobalConfig> gGlobalConfig;
std::unique_ptr<TAppConfig> gAppConfig;
QMutex gConfigsLock;

// The temporary files a save of `path` cut short left beside it (the file itself is whole).
// `shared`: other programs of the suite save it too, so only those from before this boot.
void RemoveSaveLeftovers(const QString& path, bool shared) {
    const QFileInfo info(path);
    RemoveCutShortWrites(
        info.absolutePath(), [&](const QString& file) { return file == info.fileName(); }, shared);
}

void CreateConfigs() {
    // The program folder lies below the global one, so this creates both.
    platform::MakePrivateFolder(TAppConfig::ProgramConfigDir());
    if (!gGlobalConfig) {
        gGlobalConfig = std::make_unique<TGlobalConfig>();
        RemoveSaveLeftovers(gGlobalConfig->FileName(), true);
    }
    if (!gAppConfig) {
        gAppConfig = std::make_unique<TAppConfig>(
            TAppConfig::ProgramConfigDir() + kProgramName + QStringLiteral(".cfg"), false);
        RemoveSaveLeftovers(gAppConfig->FileName(), false);
    }
}

} // namespace

TGlobalConfig& GlobalConfig() {
    QMutexLocker locker(&gConfigsLock);
    if (!gGlobalConfig)
        CreateConfigs();
    return *gGlobalConfig;
}

TAppConfig& AppConfig() {
    QMutexLocker locker(&gConfigsLock);
    if (!gAppConfig)
        CreateConfigs();
    return *gAppConfig;
}

void FinalizeConfigs() {
    QMutexLocker locker(&gConfigsLock);
    gGlobalConfig.reset();
    gAppConfig.reset();
}

QString PrepareProgramFolders() {
    const QString folder = TAppConfig::ProgramConfigDir();
    if (const int err = platform::MakeWritableFolder(folder))
        return QStringLiteral(
                   "程序文件夹%1不能写入（%2），称重记录、设置和待发送的数据都无法保存。")
            .arg(QDir::toNativeSeparators(folder), OperatorSystemError(err));
    return QString();
}
