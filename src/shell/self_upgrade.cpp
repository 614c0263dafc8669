#include "shell/self_upgrade.h"

#include "config/app_cfg.h"
#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "shell/pipes_manager.h"
#include "users/org_employees.h"
#include "users/user_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// Downloaded copies live in a folder of their own that only this user can enter, so
// nobody can swap the file between its check and its start.
const QString kUpgradeFolderPrefix = QStringLiteral("shahengtong-upgrade-");
// How long the downloaded copy waits for the old program to end.
constexpr int kOldProgramWaitMs = 60000;

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Events keep flowing while the old program ends.
bool WaitOldProgramEnd(qint64 pid) {
    for (int waited = 0; waited < kOldProgramWaitMs; waited += 100) {
        if (platform::WaitProcessEnd(pid, 100))
            return true;
        QCoreApplication::processEvents();
    }
    return false;
}
constexpr qint64 kMaxExecutableSize = qint64(1) << 30;
// zlib's bound for the largest executable, with the length in front.
constexpr qint64 kMaxPackedSize = kMaxExecutableSize + (kMaxExecutableSize >> 10) + 1024;

const QString kNoPublicKeyText =
    QStringLiteral("本程序没有内置升级公钥，无法验证新版本，不能升级。请安装带公钥的正式版本");

QString DebugFree(const QString& version) {
    return version.contains(QStringLiteral("DEBUG")) ? QString() : version;
}

// "x:name" of a statement as the database's hexadecimal literal x'…' of `bytes`, or "null"
// when there are none.
QString WithBinary(QString sql, const QString& name, const QByteArray* bytes) {
    const QString literal =
        bytes ? QStringLiteral("x'%1'").arg(QLatin1String(bytes->toHex())) : QStringLiteral("null");
    const QRegularExpression placeholder(
        QStringLiteral("x:%1(?![A-Za-z0-9_])").arg(QRegularExpression::escape(name)),
        QRegularExpression::CaseInsensitiveOption);
    return sql.replace(placeholder, literal);
}

QString PartsVersion(TSQLQueryEx& q, const QString& targetOS) {
    q.SetSQL(QStringLiteral("select app_ver from desktop_app_files where app_name=:module_name "
                            "and target_OS=:target_OS order by part_no limit 1"));
    q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
    q.SetParam(QStringLiteral("target_OS"), targetOS);
    q.Open();
    const QString v = q.Next() ? q.Value(0).toString() : QString();
    q.Close();
    return v;
}

QString V64(TSQLQueryEx& q) {
    q.SetSQL(QStringLiteral("select v64 from desktop_app_modules where module_name=:module_name"));
    q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
    q.Open();
    const QString v = q.Next() ? q.Value(0).toString() : QString();
    q.Close();
    return v;
}

// APP_ICON: the program's 72 × 72 PNG.
QByteArray AppIconBytes() {
    QFile f(AppIconResource(72));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QStringList WithoutPassword(const QStringList& arguments) {
    QStringList out;
    for (const QString& a : arguments)
        if (!a.startsWith(QStringLiteral("--password=")))
            out << a;
    return out;
}

// The password the next program gets through its inherited pipe: the logged-in user's, or
// the one this program was given itself.
QByteArray PasswordToHandOn(const QStringList& arguments) {
    if (TUserSession* s = CurrentSession())
        return s->Employee->login_passwd.toUtf8();
    if (!HandedPassword().isEmpty())
        return HandedPassword().toUtf8();
    QString pw;
    if (UpgradeOptionValue(arguments, QStringLiteral("password"), pw))
        return pw.toUtf8();
    return {};
}

bool IsInUpgradeFolder(const QString& path) {
    const QFileInfo info(path);
    const QDir dir = info.absoluteDir();
    return dir.dirName().startsWith(kUpgradeFolderPrefix) &&
           QFileInfo(QFileInfo(dir.absolutePath()).absolutePath()).canonicalFilePath() ==
               QFileInfo(QDir::tempPath()).canonicalFilePath();
}

void Pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void StartOrThrow(const QString& program, const QStringList& arguments, const QByteArray& secret) {
    const int e = platform::StartDetachedProcess(program, arguments, secret);
    if (e != 0)
        throw EUpgrade(QStringLiteral("无法启动%1：%2").arg(program, OperatorSystemError(e)));
}

} // namespace

TModuleBuild TModuleBuild::Running() {
    return {QString::fromUtf8(TARGET_OS), QString::fromUtf8(BUILD_VERSION),
            platform::ExecutablePath()};
}

int CompareVersionText(const QString& a, const QString& b) {
    const int c = a.toUtf8().compare(b.toUtf8());
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

QString StoredModuleVersion(const QSqlDatabase& db, const TModuleBuild& build,
                            TSQLTransaction* trans) {
    TSQLQueryEx q(db, trans);
    return build.TargetOS == kWin64Target ? V64(q) : PartsVersion(q, build.TargetOS);
}

int CompareModuleVersion(const QSqlDatabase& db) {
    return CompareModuleVersion(db, TModuleBuild::Running());
}

int CompareModuleVersion(const QSqlDatabase& db, const TModuleBuild& build) {
    return CompareVersionText(build.Version, StoredModuleVersion(db, build));
}

QByteArray PackFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        const int err = errno;
        throw EUpgrade(QStringLiteral("无法读取%1：%2").arg(path, OperatorFileError(f, err)));
    }
    const QByteArray content = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        const int err = errno;
        throw EUpgrade(QStringLiteral("无法读取%1：%2").arg(path, OperatorFileError(f, err)));
    }
    unsigned char header[8];
    const quint64 n = quint64(content.size());
    for (int i = 0; i < 8; ++i)
        header[i] = (n >> (8 * i)) & 0xFF;

    // One stream over the length and the file, without a joined copy of both.
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw EUpgrade(QStringLiteral("压缩%1失败").arg(path));
    QByteArray packed(qsizetype(deflateBound(&z, uLong(content.size()) + 8)), Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = uInt(packed.size());
    z.next_in = header;
    z.avail_in = sizeof header;
    int rc = deflate(&z, Z_NO_FLUSH);
    if (rc == Z_OK) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
        z.avail_in = uInt(content.size());
        rc = deflate(&z, Z_FINISH);
    }
    const uLong size = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw EUpgrade(QStringLiteral("压缩%1失败").arg(path));
    packed.resize(qsizetype(size));
    return packed;
}

QByteArray PackExecutable() {
    return PackFile(platform::ExecutablePath());
}

QByteArray UnpackBytes(const QByteArray& packed) {
    const EUpgrade damaged(QStringLiteral("存储的可执行文件已损坏"));
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw damaged;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    z.avail_in = uInt(packed.size());
    unsigned char header[8];
    z.next_out = header;
    z.avail_out = sizeof header;
    int rc = inflate(&z, Z_NO_FLUSH);
    while (rc == Z_OK && z.avail_out > 0)
        rc = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out != 0) {
        inflateEnd(&z);
        throw damaged;
    }
    qint64 n = 0;
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | header[i];
    if (n < 0 || n > kMaxExecutableSize) {
        inflateEnd(&z);
        throw damaged;
    }
    QByteArray data(qsizetype(n), Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = uInt(n);
    while (rc == Z_OK && z.avail_out > 0)
        rc = inflate(&z, Z_NO_FLUSH);
    // The stream must hold the whole file and end properly.
    if (rc == Z_OK) {
        unsigned char spare;
        z.next_out = &spare;
        z.avail_out = 1;
        rc = inflate(&z, Z_FINISH);
        if (z.avail_out == 0)
            rc = Z_DATA_ERROR; // more bytes than announced
    }
    const bool ok = rc == Z_STREAM_END && z.total_out == uLong(n) + 8;
    inflateEnd(&z);
    if (!ok)
        throw damaged;
    return data;
}

void UnpackToFile(const QByteArray& packed, const QString& path) {
    const QByteArray data = UnpackBytes(packed);
    if (const int e = platform::WriteFileAtomically(path, data, platform::TFileAccess::Shared))
        throw EUpgrade(QStringLiteral("无法写入%1：%2").arg(path, OperatorSystemError(e)));
}

void UploadPackage(TSQLQueryEx& q, const TModuleBuild& build, const QByteArray& packed,
                   const TUpgradeSigner& signer, const TUploadProgress& progress) {
    q.SetSQL(QStringLiteral(
        "delete from desktop_app_files where app_name=:module_name and target_OS=:target_OS"));
    q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
    q.SetParam(QStringLiteral("target_OS"), build.TargetOS);
    q.ExecSQL();

    const QString insertPart = QStringLiteral(
        "insert into desktop_app_files(app_name, target_OS, app_ver, part_no, file_data)"
        "values(:module_name, :target_OS, :app_ver, :part_no, x:file_data)");
    int partNo = 0;
    for (qsizetype pos = 0; pos < packed.size(); pos += UPLOAD_PART_SIZE, ++partNo) {
        const QByteArray part = packed.mid(pos, UPLOAD_PART_SIZE);
        q.SetSQL(WithBinary(insertPart, QStringLiteral("file_data"), &part));
        q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
        q.SetParam(QStringLiteral("target_OS"), build.TargetOS);
        q.SetParam(QStringLiteral("app_ver"), build.Version);
        q.SetParam(QStringLiteral("part_no"), partNo);
        q.ExecSQL();
        if (progress)
            progress(partNo);
    }

    // Two signatures: the first for builds that check no size, the second, binding the packed
    // size as well, for this one and later ones.
    const QByteArray digest = Sha256(packed);
    const QByteArray signature =
        signer.Sign(UpgradeSignedMessage(MODULE_NAME, build.TargetOS, build.Version, digest));
    const QByteArray sizeSignature = signer.Sign(
        UpgradeSignedMessage(MODULE_NAME, build.TargetOS, build.Version, digest, packed.size()));
    QString sql = QStringLiteral(
        "insert into desktop_app_file_signatures(app_name, target_OS, app_ver, sha256, "
        "signature, packed_size, size_signature) values(:module_name, :target_OS, :app_ver, "
        "x:sha256, x:signature, :packed_size, x:size_signature) on duplicate key update "
        "app_ver=:app_ver, sha256=x:sha256, signature=x:signature, packed_size=:packed_size, "
        "size_signature=x:size_signature");
    sql = WithBinary(sql, QStringLiteral("sha256"), &digest);
    sql = WithBinary(sql, QStringLiteral("size_signature"), &sizeSignature);
    q.SetSQL(WithBinary(sql, QStringLiteral("signature"), &signature));
    q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
    q.SetParam(QStringLiteral("target_OS"), build.TargetOS);
    q.SetParam(QStringLiteral("app_ver"), build.Version);
    q.SetParam(QStringLiteral("packed_size"), qint64(packed.size()));
    q.ExecSQL();

    // fn64 / v64 describe the Windows build that the suite's other computers download.
    if (build.TargetOS == kWin64Target) {
        q.SetSQL(QStringLiteral(
            "update desktop_app_modules set v64=:ver where module_name=:module_name"));
        q.SetParam(QStringLiteral("ver"), build.Version);
        q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
        q.ExecSQL();
    }
}

void UploadExecutable(const QSqlDatabase& db, TSQLTransaction& trans, const TModuleBuild& build,
                      const TUpgradeSigner& signer) {
    TSQLQueryEx q(db, &trans);
    UploadPackage(q, build, PackFile(build.ExecutablePath), signer);
}

void DownloadExecutable(const QSqlDatabase& db, TSQLTransaction* trans, const QString& moduleName,
                        const QString& targetOS, const QString& path, const QString& running,
                        bool sameVersion) {
    const QByteArray publicKey = UpgradePublicKey();
    if (publicKey.isEmpty())
        throw EUpgradeRefused(kNoPublicKeyText);

    TSQLQueryEx q(db, trans);
    // The parts' sizes first, without their bytes.
    q.SetSQL(
        QStringLiteral("select part_no, length(file_data), app_ver from desktop_app_files "
                       "where app_name=:module_name and target_OS=:target_OS order by part_no"));
    q.SetParam(QStringLiteral("module_name"), moduleName);
    q.SetParam(QStringLiteral("target_OS"), targetOS);
    q.Open();
    std::vector<qint64> partSizes;
    bool partsInOrder = true;
    qint64 declaredSize = 0;
    QStringList versions;
    while (q.Next()) {
        const qint64 size = q.Value(1).toLongLong();
        partsInOrder = partsInOrder && q.Value(0).toLongLong() == qint64(partSizes.size()) &&
                       size > 0 && size <= kMaxPackedSize;
        partSizes.push_back(size);
        declaredSize += std::min(size, kMaxPackedSize);
        const QString v = q.Value(2).toString();
        if (!versions.contains(v))
            versions << v;
    }
    q.Close();
    if (versions.isEmpty())
        throw EUpgrade(QStringLiteral("数据库中没有%1的%2版可执行文件").arg(moduleName, targetOS));

    q.SetSQL(QStringLiteral("select app_ver, sha256, size_signature, packed_size from "
                            "desktop_app_file_signatures where app_name=:module_name and "
                            "target_OS=:target_OS"));
    q.SetParam(QStringLiteral("module_name"), moduleName);
    q.SetParam(QStringLiteral("target_OS"), targetOS);
    q.Open();
    if (!q.Next())
        throw EUpgradeRefused(QStringLiteral("新版本没有签名，不能确认它的来源，升级取消"));
    const QString signedVersion = q.Value(0).toString();
    const QByteArray digest = q.Value(1).toByteArray();
    const QByteArray signature = q.Value(2).toByteArray();
    const bool sized = !q.Value(3).isNull() && !q.Value(2).isNull();
    const qint64 signedSize = q.Value(3).toLongLong();
    q.Close();
    if (!sized)
        throw EUpgradeRefused(QStringLiteral(
            "新版本的签名不含文件大小（由旧版本上传），请用本版本或更新的版本重新上传，升级取消"));
    if (!VerifyUpgradeSignature(
            publicKey,
            UpgradeSignedMessage(moduleName, targetOS, signedVersion, digest, signedSize),
            signature))
        throw EUpgradeRefused(QStringLiteral("新版本的签名无效，升级取消"));

    QString rowVersion = signedVersion;
    if (targetOS == kWin64Target && moduleName == MODULE_NAME)
        rowVersion = V64(q);
    if (versions.size() != 1 || versions.first() != signedVersion || rowVersion != signedVersion)
        throw EUpgradeRefused(QStringLiteral("新版本的版本号与签名不符，升级取消"));
    // Only the signed version counts: the row read before the operator confirmed may have
    // changed since, and an older signed build would bring back what was fixed.
    const int newer = CompareVersionText(signedVersion, running);
    if (newer < 0 || (newer == 0 && !sameVersion))
        throw EUpgradeRefused(kNotNewerText);
    // The signed size bounds what is read: parts that were added or made longer are refused
    // before any of their bytes arrive.
    const QString sizeMismatch = QStringLiteral("新版本的文件大小与签名不符，升级取消");
    if (!partsInOrder || signedSize <= 0 || signedSize > kMaxPackedSize ||
        declaredSize != signedSize)
        throw EUpgradeRefused(sizeMismatch);

    // Part by part, each cut at its declared size, into one buffer of the signed size.
    QByteArray packed;
    packed.reserve(qsizetype(signedSize));
    TSha256Stream hash;
    q.SetSQL(QStringLiteral("select substring(file_data, 1, :size) from desktop_app_files where "
                            "app_name=:module_name and target_OS=:target_OS and part_no=:part_no"));
    for (size_t part = 0; part < partSizes.size(); ++part) {
        q.SetParam(QStringLiteral("size"), partSizes[part]);
        q.SetParam(QStringLiteral("module_name"), moduleName);
        q.SetParam(QStringLiteral("target_OS"), targetOS);
        q.SetParam(QStringLiteral("part_no"), qint64(part));
        q.Open();
        const QByteArray bytes = q.Next() ? q.Value(0).toByteArray() : QByteArray();
        q.Close();
        if (bytes.size() != partSizes[part])
            throw EUpgradeRefused(sizeMismatch);
        hash.Add(bytes);
        packed.append(bytes);
    }
    if (hash.Final() != digest)
        throw EUpgradeRefused(QStringLiteral("新版本的文件内容与签名不符，升级取消"));

    UnpackToFile(packed, path);
}

TUpgradeSigner DeploymentUpgradeSigner() {
    const QString file = UpgradeSecretKeyFile();
    if (file.isEmpty())
        throw EUpgrade(QStringLiteral(
            "没有设置升级签名密钥文件（deploy.cfg 的 UPGRADE.SECRET_KEY_FILE），不能上传"));
    return TUpgradeSigner::Load(file);
}

bool RegisterModule(const QSqlDatabase& db) {
    return RegisterModule(db, TModuleBuild::Running(), nullptr);
}

bool RegisterModule(const QSqlDatabase& db, const TModuleBuild& build, const TUpgradeSigner* signer,
                    const TUploadProgress& progress) {
    TSQLQueryEx q(db);
    q.SetSQL(QStringLiteral("select * from desktop_app_modules where module_name=") +
             SqlStringLiteral(MODULE_NAME));
    q.Open();
    QString stored;
    if (q.Next() && build.TargetOS == kWin64Target)
        stored = q.Value(QStringLiteral("v64")).toString();
    q.Close();
    if (build.TargetOS != kWin64Target)
        stored = PartsVersion(q, build.TargetOS);
    stored = DebugFree(stored);

    const bool upload = CompareVersionText(build.Version, stored) > 0;
    if (upload) {
        // A package the fleet could not verify would stop every later upgrade.
        const QByteArray publicKey = UpgradePublicKey();
        if (publicKey.isEmpty())
            throw EUpgrade(
                QStringLiteral("本程序没有内置升级公钥，它上传的版本无法升级，不能上传"));
        const TUpgradeSigner own = signer ? *signer : DeploymentUpgradeSigner();
        if (own.PublicKey() != publicKey)
            throw EUpgrade(QStringLiteral("升级签名密钥与本程序内置的公钥不符，不能上传"));

        const QByteArray icon = AppIconBytes();
        QString sql = QStringLiteral(
            "insert into desktop_app_modules(module_name, icon, disp_ord, fn32, v32, fn64, v64) "
            "values(:module_name, x:icon, :disp_ord, :fn32, :v32, :fn64, :v64) on duplicate key "
            "update fn32=IFNULL(:fn32, fn32), v32=IFNULL(:v32, v32), fn64=IFNULL(:fn64, fn64), "
            "v64=IFNULL(:v64, v64), disp_ord=:disp_ord, icon=x:icon");
        q.SetSQL(WithBinary(sql, QStringLiteral("icon"), icon.isEmpty() ? nullptr : &icon));
        const bool win64 = build.TargetOS == kWin64Target;
        const QVariant nullText{QMetaType::fromType<QString>()};
        q.SetParam(QStringLiteral("module_name"), MODULE_NAME);
        q.SetParam(QStringLiteral("disp_ord"), 100);
        q.SetParam(QStringLiteral("fn32"), nullText);
        q.SetParam(QStringLiteral("v32"), nullText);
        q.SetParam(QStringLiteral("fn64"),
                   win64 ? QVariant(QFileInfo(build.ExecutablePath).fileName()) : nullText);
        q.SetParam(QStringLiteral("v64"), win64 ? QVariant(build.Version) : nullText);
        q.ExecSQL();
        UploadPackage(q, build, PackFile(build.ExecutablePath), own, progress);
    }
    RegisterPrivileges(db, &q.Trans());
    q.Commit();
    return upload;
}

void RegisterPrivileges(const QSqlDatabase& db, TSQLTransaction* trans) {
    for (TModulePrivileges id :
         {mpModule, mpPaperTubeWeights, mpWeightGrouping, mpWeightQualityAnalysis})
        RegisterPrivilege(db, trans, id, ModulePrivilegeName(id));
}

void RegisterPrivilege(const QSqlDatabase& db, TSQLTransaction* trans, int privilegeId,
                       const QString& path) {
    TSQLQueryEx q(db, trans);
    q.SetSQL(QStringLiteral(
        "select node_id from sys_trees where (tree_name=:tree_name) and (parent_id is null)"));
    q.SetParam(QStringLiteral("tree_name"), kPrivilegeTree);
    q.Open();
    qint64 parent = q.Next() ? q.Value(0).toLongLong() : 0;
    q.Close();
    if (parent == 0) {
        q.SetSQL(
            QStringLiteral("insert into sys_trees(tree_name, node_title, node_type, node_text) "
                           "values(:tree_name, :node_title, :node_type, :node_text)"));
        q.SetParam(QStringLiteral("tree_name"), kPrivilegeTree);
        q.SetParam(QStringLiteral("node_title"), kSuiteName);
        q.SetParam(QStringLiteral("node_type"), 0);
        q.SetParam(QStringLiteral("node_text"), kSuiteName);
        q.ExecSQL();
        parent = q.LastInsertID();
    }

    const QStringList segments = path.split(u'/');
    const QVariant nullInt{QMetaType::fromType<int>()};
    const QVariant nullText{QMetaType::fromType<QString>()};
    for (int level = 0; level < segments.size(); ++level) {
        const bool last = level == segments.size() - 1;
        q.SetSQL(QStringLiteral("select node_id from sys_trees where (parent_id=:parent_id) and "
                                "(node_title=:node_title)"));
        q.SetParam(QStringLiteral("parent_id"), parent);
        q.SetParam(QStringLiteral("node_title"), segments[level]);
        q.Open();
        if (q.Next()) {
            parent = q.Value(0).toLongLong();
            q.Close();
            continue;
        }
        q.Close();
        q.SetSQL(QStringLiteral(
            "insert into sys_trees(tree_name, parent_id, ord, node_level, node_type, node_title, "
            "node_data, node_text) values(:tree_name, :parent_id, :ord, :node_level, :node_type, "
            ":node_title, :node_data, :node_text)"));
        q.SetParam(QStringLiteral("tree_name"), kPrivilegeTree);
        q.SetParam(QStringLiteral("parent_id"), parent);
        q.SetParam(QStringLiteral("ord"), privilegeId);
        q.SetParam(QStringLiteral("node_level"), level + 1);
        q.SetParam(QStringLiteral("node_type"), level == 0 ? 1 : (last ? 4 : 2));
        q.SetParam(QStringLiteral("node_title"), segments[level]);
        q.SetParam(QStringLiteral("node_data"), last ? QVariant(privilegeId) : nullInt);
        q.SetParam(QStringLiteral("node_text"),
                   last ? QVariant(kSuiteName + QStringLiteral("/") + path) : nullText);
        q.ExecSQL();
        parent = q.LastInsertID();
    }
}

void StartUpgrade(const QSqlDatabase& db, bool reinstall) {
    if (PipesManager().IsActive()) {
        PipesManager().SendFmt(kMsgUpgrade, {MODULE_NAME});
        return;
    }
    UpgradeSelf(db, reinstall);
}

void RefusePackagedUpgrade(const QString& exe) {
    if (!platform::IsSystemInstalled(exe))
        return;
    LogError(QStringLiteral("升级被拒绝：%1").arg(kPackagedUpgradeText));
    throw EUpgradeRefused(kPackagedUpgradeText);
}

void UpgradeSelf(const QSqlDatabase& db, bool reinstall) {
    if (UpgradePublicKey().isEmpty())
        throw EUpgradeRefused(kNoPublicKeyText);
    const TModuleBuild build = TModuleBuild::Running();
    RefusePackagedUpgrade(build.ExecutablePath);
    QTemporaryDir folder(QDir::tempPath() + QLatin1Char('/') + kUpgradeFolderPrefix +
                         QStringLiteral("XXXXXX"));
    if (!folder.isValid())
        throw EUpgrade(QStringLiteral("无法建立临时文件夹：%1").arg(folder.errorString()));
    const QString newPath = folder.filePath(QFileInfo(build.ExecutablePath).fileName());
    try {
        DownloadExecutable(db, nullptr, MODULE_NAME, build.TargetOS, newPath, build.Version,
                           reinstall);
    } catch (const EUpgradeRefused& e) {
        QFile::remove(newPath);
        LogError(QStringLiteral("升级被拒绝：%1").arg(e.Message()));
        throw;
    }
    // The copy in the temporary folder is this user's alone; the installed program gets its
    // mode from the program it replaces.
    QFile::setPermissions(newPath,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QStringList own = QCoreApplication::arguments().mid(1);
    QStringList args{QStringLiteral("--upgrading=") + build.ExecutablePath,
                     QStringLiteral("--upgrading-pid=%1").arg(QCoreApplication::applicationPid())};
    if (TUserSession* s = CurrentSession())
        args << QStringLiteral("--user=") + s->Employee->login_id;
    for (const QString& a : WithoutPassword(own))
        if (!a.startsWith(QStringLiteral("--upgrading=")) &&
            !a.startsWith(QStringLiteral("--upgrading-pid=")) &&
            !a.startsWith(QStringLiteral("--upgraded=")))
            args << a; // what described an earlier upgrade is not passed on
    StartOrThrow(newPath, args, PasswordToHandOn(own));
    folder.setAutoRemove(false); // the new program's to delete
    LogInfo(QStringLiteral("开始升级：%1").arg(newPath));
    QCoreApplication::quit();
}

bool WaitDeleteFile(const QString& path, int tries, int intervalMs) {
    for (int i = 0; i < tries; ++i) {
        if (QFile::remove(path) || !QFileInfo::exists(path))
            return true;
        if (i + 1 < tries)
            Pause(intervalMs);
    }
    return false;
}

bool UpgradeOptionValue(const QStringList& arguments, const QString& name, QString& value) {
    const QString prefix = QStringLiteral("--") + name + QLatin1Char('=');
    for (const QString& a : arguments)
        if (a.startsWith(prefix)) {
            value = a.mid(prefix.size());
            if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
                value = value.mid(1, value.size() - 2)
                            .replace(QStringLiteral("\"\""), QStringLiteral("\""));
            return true;
        }
    return false;
}

bool UpgradeStartupHook() {
    return UpgradeStartupHook(QCoreApplication::arguments());
}

bool UpgradeStartupHook(const QStringList& arguments) {
    // Taken first, so that no child of this program inherits it.
    const QByteArray handed = platform::TakeHandedSecret();
    if (!handed.isEmpty())
        SetHandedPassword(QString::fromUtf8(handed));

    const QString self = platform::ExecutablePath();
    const QStringList own = arguments.mid(1);
    QString oldPath;
    if (UpgradeOptionValue(own, QStringLiteral("upgrading"), oldPath)) {
        // Only a downloaded copy replaces a program; anything else ignores the option.
        if (!IsInUpgradeFolder(self)) {
            LogError(QStringLiteral("忽略参数--upgrading：本程序不是下载的新版本"));
            return false;
        }
        // The old program still writes its configuration, group index and queue as it ends;
        // the new one must not start on them before it has gone.
        QString oldPid;
        if (UpgradeOptionValue(own, QStringLiteral("upgrading-pid"), oldPid) &&
            !WaitOldProgramEnd(oldPid.toLongLong()))
            throw EUpgrade(kOldStillRunningText);
        struct stat old {};
        const bool hadMode = ::stat(QFile::encodeName(oldPath).constData(), &old) == 0;
        if (!WaitDeleteFile(oldPath))
            throw EUpgrade(kDeleteOldFailedText);
        if (!QFile::copy(self, oldPath))
            throw EUpgrade(QStringLiteral("复制新版本到%1失败，升级不成功").arg(oldPath));
        // Who may run the program stays as it was, and nobody else gets to write it.
        const mode_t mode = hadMode ? (old.st_mode & 0755) : (0755 & ~CurrentUmask());
        if (::chmod(QFile::encodeName(oldPath).constData(), mode | S_IRUSR | S_IXUSR) != 0)
            LogError(QStringLiteral("设置%1的权限失败：%2")
                         .arg(oldPath, platform::SystemErrorText(errno)));
        QStringList args{QStringLiteral("--upgraded=") + self};
        for (const QString& a : WithoutPassword(own))
            if (!a.contains(QStringLiteral("--upgrading")))
                args << a;
        StartOrThrow(oldPath, args, PasswordToHandOn(own));
        QCoreApplication::quit();
        return true;
    }
    QString copy;
    if (UpgradeOptionValue(own, QStringLiteral("upgraded"), copy)) {
        if (IsInUpgradeFolder(copy)) {
            WaitDeleteFile(copy);
            QDir().rmdir(QFileInfo(copy).absolutePath()); // only when empty
        } else {
            LogError(QStringLiteral("忽略参数--upgraded：%1不是下载的新版本").arg(copy));
        }
    }
    return false;
}
