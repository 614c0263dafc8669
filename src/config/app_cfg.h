// Key=value configuration files: global.cfg (shared by the suite's modules) and the
// program's own 纱衡通.cfg.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdint>

struct TDBParams {
    QString Server;
    uint16_t Port = 3306;
    QString Database;
    QString User;
    QString Password; // plain text, never logged
};

class TAppConfig {
public:
    TAppConfig(const QString& fileName, bool autoSave);
    TAppConfig(const TAppConfig&) = delete;
    TAppConfig& operator=(const TAppConfig&) = delete;
    virtual ~TAppConfig(); // saves when Modified

    void Load();
    void Reload(); // the file's current content replaces unsaved changes
    QString ReadString(const QString& key) const;
    void WriteString(const QString& key, const QString& value);
    QString ReadScrambled(const QString& key) const;
    void Save(); // failures are logged, not raised; Modified then stays true

    bool Modified() const;
    bool AutoSave() const { return autoSave_; }
    QString FileName() const { return fileName_; }
    QStringList Lines() const;

    // <local app data>/朔禾纤材公司/朔禾智慧生产系统/ (with a trailing "/"); the
    // executable's folder when there is no local application-data folder.
    static QString GlobalConfigDir();
    // GlobalConfigDir() + "纱衡通/".
    static QString ProgramConfigDir();
    // The MySQL client library: DBClient/libmariadb.so.3 in the global folder when that
    // file exists (the folder is created when missing), otherwise the system's client
    // library; when neither exists, the DBClient path (for the "missing file" message).
    static QString DBClientLibPath();

protected:
    QString ReadStringLocked(const QString& key) const; // lock_ held

    // The stores are shared by the GUI thread and the worker threads that read settings (the
    // background writer keeps a private copy of global.cfg, but other readers do not).
    mutable QMutex lock_;

private:
    int IndexOfKey(const QString& key) const; // lock held
    void LoadLocked();
    void SaveLocked();

    QString fileName_;
    bool autoSave_;
    bool modified_ = false;
    QStringList lines_;
};

class TGlobalConfig : public TAppConfig {
public:
    TGlobalConfig();                                 // GlobalConfigDir() + "global.cfg"
    explicit TGlobalConfig(const QString& fileName); // tests

    QString CardReaderPath();
    void SetCardReaderPath(const QString& path);
    void GetAppDBParams(TDBParams& params) const;
};

inline const QString kDefaultCardReaderPath = QStringLiteral("\\\\?\\HID#VID_FFFF&PID_0035");

// The deployment's fallbacks for an empty "APPDB.SERVER" / "APPDB.PASSWORD": keys
// "APPDB.DEFAULT_SERVER" and "APPDB.DEFAULT_PASSWORD" (scrambled) of deploy.cfg next to
// the executable; "localhost" and an empty password when it has none.
QString DefaultAppDBServer();
QString DefaultAppDBPassword();
// The administrator's secret key file that signs uploaded executables (deploy.cfg key
// "UPGRADE.SECRET_KEY_FILE"; a relative path is taken from the folder of deploy.cfg); ""
// when the deployment names none.
QString UpgradeSecretKeyFile();
// Where those come from; tests and the demo point it elsewhere ("" restores the default).
void SetDeployConfigPath(const QString& path);

// The stored password form: pairs of capital letters, each pair one byte. Malformed
// text (odd length, other characters, shorter than announced) gives "".
QString UnscrambleText(const QString& text);
// The inverse, for deployers (shahengtong-tool scramble). Uses a random key byte and a
// random choice among the pairs of each byte, so the same password reads differently.
QString ScrambleText(const QString& plain);

// Program-wide stores, created on first use (start-up creates them in this order).
TGlobalConfig& GlobalConfig();
TAppConfig& AppConfig();
// Program end: saves and releases GlobalConfig, then AppConfig. The next use creates
// them anew (tests rely on that).
void FinalizeConfigs();

// Creates the program's folders (ProgramConfigDir and the ones above it). "" when files can
// be written there; otherwise the operator's text naming the folder and why (a read-only
// disk, a folder of another user), said at start rather than as a puzzle at the first save.
QString PrepareProgramFolders();
