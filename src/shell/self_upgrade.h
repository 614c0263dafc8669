// Module registration and self-upgrade through the application database: the module row in
// desktop_app_modules, the packed executable in numbered parts of desktop_app_files with its
// signature beside them, the privilege nodes in sys_trees, and the three-program restart
// that replaces the running executable with a downloaded one.
#pragma once

#include "shell/upgrade_signing.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

class TSQLQueryEx;
class TSQLTransaction;

// The build's identity: "WIN64" for the Windows build the suite distributes, "LINUX64" here,
// and the build time stamp "yyyy-mm-dd hh:nn:ss".
extern const char* const TARGET_OS;
extern const char* const BUILD_VERSION;

inline const QString MODULE_NAME = QStringLiteral("朔禾智慧生产系统/纱衡通");
inline constexpr int UPLOAD_PART_SIZE = 65535;
// The target whose file name and version the module row's fn64 / v64 describe.
inline const QString kWin64Target = QStringLiteral("WIN64");
inline const QString kPrivilegeTree = QStringLiteral("系统权限");
inline const QString kSuiteName = QStringLiteral("朔禾智慧生产系统");
inline const QString kDeleteOldFailedText = QStringLiteral("删除旧版本失败，升级不成功");
inline const QString kOldStillRunningText = QStringLiteral("旧版本没有退出，升级不成功");
inline const QString kNotNewerText = QStringLiteral("数据库中的版本不比本程序新，升级取消");
inline const QString kPackagedUpgradeText =
    QStringLiteral("本程序是从软件包安装的，不能自行升级，请管理员安装新版本的软件包");

// EUpgrade (upgrade_signing.h): a missing or damaged stored executable, or an upload that
// cannot be made.

// A downloaded package that is not authentic (unsigned, signature, version or digest
// does not match), or a build that cannot check one.
class EUpgradeRefused : public EUpgrade {
public:
    using EUpgrade::EUpgrade;
};

// What is registered and uploaded: the running program unless a caller says otherwise.
struct TModuleBuild {
    QString TargetOS;
    QString Version;
    QString ExecutablePath;
    static TModuleBuild Running();
};

// Versions compare as texts, byte by byte: 1 when a is greater, 0 equal, -1 less.
int CompareVersionText(const QString& a, const QString& b);

// The stored version this build compares with: v64 of the module row for "WIN64", the
// app_ver of the build's own parts for any other target; "" when there is none.
QString StoredModuleVersion(const QSqlDatabase& db, const TModuleBuild& build,
                            TSQLTransaction* trans = nullptr);
// 1 when the build is newer than the stored version, 0 equal, -1 older (a newer is stored).
int CompareModuleVersion(const QSqlDatabase& db);
int CompareModuleVersion(const QSqlDatabase& db, const TModuleBuild& build);

// The packed form: a zlib stream (default level) of an 8-byte little-endian length N and
// the N bytes of the file. Throws EUpgrade when the file cannot be read.
QByteArray PackFile(const QString& path);
QByteArray PackExecutable();
// The file's bytes again; throws EUpgrade for damaged data.
QByteArray UnpackBytes(const QByteArray& packed);
// Writes the unpacked file to `path`, replacing it whole. Throws EUpgrade.
void UnpackToFile(const QByteArray& packed, const QString& path);

// Called after each stored part with its number.
using TUploadProgress = std::function<void(int partNo)>;

// On the caller's query and transaction: replaces the build's parts with `packed` in parts
// of at most UPLOAD_PART_SIZE bytes, stores its signature, and for "WIN64" sets v64.
void UploadPackage(TSQLQueryEx& q, const TModuleBuild& build, const QByteArray& packed,
                   const TUpgradeSigner& signer, const TUploadProgress& progress = {});
void UploadExecutable(const QSqlDatabase& db, TSQLTransaction& trans, const TModuleBuild& build,
                      const TUpgradeSigner& signer);

// Selects the parts, checks the package against its signature with the build's public key
// and unpacks it to `path`. An unauthentic package, and one whose signed version is older
// than `running` (or the same, unless `sameVersion`), throws EUpgradeRefused before anything
// is written; no parts or damaged data throw EUpgrade.
void DownloadExecutable(const QSqlDatabase& db, TSQLTransaction* trans, const QString& moduleName,
                        const QString& targetOS, const QString& path, const QString& running = {},
                        bool sameVersion = true);

// The signer named by the deployment (deploy.cfg "UPGRADE.SECRET_KEY_FILE"). Throws
// EUpgrade or EUpgradeKey when there is none or it does not belong to the built-in key.
TUpgradeSigner DeploymentUpgradeSigner();

// Registers the module and its privileges and uploads the build when it is newer than the
// stored one, all in one transaction. `signer` null: the deployment's. True when the
// executable was uploaded. Database and upload errors throw; nothing is changed then.
bool RegisterModule(const QSqlDatabase& db);
bool RegisterModule(const QSqlDatabase& db, const TModuleBuild& build, const TUpgradeSigner* signer,
                    const TUploadProgress& progress = {});
void RegisterPrivileges(const QSqlDatabase& db, TSQLTransaction* trans);
void RegisterPrivilege(const QSqlDatabase& db, TSQLTransaction* trans, int privilegeId,
                       const QString& path);

// With the launcher link active the launcher is asked to upgrade ("Upgrade"); otherwise
// UpgradeSelf. `reinstall`: the running version may be installed again (never an older one).
void StartUpgrade(const QSqlDatabase& db, bool reinstall = false);
// Downloads and checks the stored executable of this build's target into a private
// temporary folder, starts it to replace this program and asks the application to end.
// A refused package (or a build that cannot check one) throws EUpgradeRefused, logged, and
// nothing is started; the screens show it in an "错误" box (upgrade_actions).
void UpgradeSelf(const QSqlDatabase& db, bool reinstall = false);
// The packaged program (the executable `exe` in the system's program folder) belongs to the
// package manager, and an operator may not replace it: throws EUpgradeRefused that says so.
// Such a program is upgraded by installing the newer package.
void RefusePackagedUpgrade(const QString& exe);

// Before the main window: finishes an upgrade that is under way. True: this start only
// handed over to another program and must end now. An upgrade that cannot be finished
// throws EUpgrade with the operator's message; this program then runs on as it is.
bool UpgradeStartupHook();
bool UpgradeStartupHook(const QStringList& arguments);

// Deletes the file, trying `tries` times `intervalMs` apart (events keep flowing meanwhile);
// a file that is not there counts as deleted.
bool WaitDeleteFile(const QString& path, int tries = 10, int intervalMs = 500);

// The value of "--name=" on a command line, without enclosing double quotes (inner ones
// doubled); false when the option is absent.
bool UpgradeOptionValue(const QStringList& arguments, const QString& name, QString& value);
