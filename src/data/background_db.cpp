#include "data/background_db.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/log_writer.h"
#include "data/trans_query.h"
#include "platform/atomic_file.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>

#include <zlib.h>

#include <cstring>
#include <memory>

namespace {

const QString kLineBreak = QStringLiteral("\r\n");
const QString kEscapedBreak = QStringLiteral("$#13#10");
constexpr int kRewriteEveryMs = 2000;
constexpr quint32 kProgressMagic = 0x51574853; // "SHWQ"
constexpr int kProgressSize = 24;

quint32 Crc(const QByteArray& data) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

// Codes after which the connection is not worth keeping: client-side failures (2000-2999),
// "connection was killed", "server shutdown in progress" and MySQL's idle disconnect.
bool IsConnectionError(int code) {
    return code == 0 || (code >= 2000 && code < 3000) || code == 1927 || code == 1053 ||
           code == 4031;
}

// Server errors that say nothing about the statement: locks, capacity, permissions and the
// server's own state. Retried without end, like an unreachable server.
bool IsTransientError(int code) {
    switch (code) {
    case 1021: // disk full
    case 1040: // too many connections
    case 1044: // access denied to the database
    case 1045: // access denied
    case 1049: // unknown database
    case 1114: // table full
    case 1142: // command denied
    case 1143: // column access denied
    case 1203: // too many connections of the user
    case 1205: // lock wait timeout
    case 1213: // deadlock
    case 1290: // server option (read-only)
    case 1792: // read-only transaction
    case 1836: // read-only mode
        return true;
    default:
        return false;
    }
}

QString ErrorOf(const QSqlError& e) {
    EDatabaseError d(e);
    return QStringLiteral("[%1] %2").arg(d.ErrorCode()).arg(d.Message());
}

int CodeOf(const QSqlError& e) {
    return EDatabaseError(e).ErrorCode();
}

std::unique_ptr<TBackgroundDBThread> gWriter;

} // namespace

EBackgroundDB::EBackgroundDB(const QString& message) : std::runtime_error(message.toStdString()) {}

QString TBackgroundDBThread::Escape(const QString& sql) {
    QString s = sql;
    return s.replace(kLineBreak, kEscapedBreak);
}

QString TBackgroundDBThread::Unescape(const QString& line) {
    QString s = line;
    return s.replace(kEscapedBreak, kLineBreak);
}

TBackgroundDBThread::TBackgroundDBThread(const QString& pendingFile,
                                         const TBackgroundDBOptions& options)
    : pendingFile_(pendingFile), globalCfgFile_(GlobalConfig().FileName()), options_(options),
      connectionName_([] {
          static QAtomicInt n;
          return QStringLiteral("BackgroundDB#%1").arg(n.fetchAndAddRelaxed(1) + 1);
      }()) {
    {
        QMutexLocker locker(&lock_);
        LoadLocked();
    }
    setStackSize(4194304);
    start();
}

TBackgroundDBThread::~TBackgroundDBThread() {
    Stop();
    wait();
}

QString TBackgroundDBThread::FailedFile() const {
    return QFileInfo(pendingFile_).absolutePath() + QStringLiteral("/pending.failed.sql");
}

QString TBackgroundDBThread::ProgressFile() const {
    return QFileInfo(pendingFile_).absolutePath() + QStringLiteral("/pending.progress");
}

QStringList TBackgroundDBThread::Pending() const {
    QMutexLocker locker(&lock_);
    return pending_;
}

void TBackgroundDBThread::Stop() {
    QMutexLocker locker(&lock_);
    stop_ = true;
    queued_.wakeAll();
    stopped_.wakeAll();
}

void TBackgroundDBThread::LoadLocked() {
    QByteArray data;
    QFile file(pendingFile_);
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    pending_ = QString::fromUtf8(data).split(kLineBreak);
    if (!pending_.isEmpty() && pending_.last().isEmpty())
        pending_.removeLast();
    fileCrc_ = Crc(data);
    fileSize_ = data.size();
    headDone_ = 0;

    // Statements done by the previous run after its last rewrite of the queue file.
    progress_.setFileName(ProgressFile());
    QFile previous(ProgressFile());
    if (previous.open(QIODevice::ReadOnly)) {
        const QByteArray rec = previous.read(kProgressSize);
        if (rec.size() == kProgressSize) {
            auto u32 = [&](int at) {
                return qFromLittleEndian<quint32>(rec.constData() + at);
            };
            const qint64 size = qFromLittleEndian<qint64>(rec.constData() + 4);
            const bool valid = u32(0) == kProgressMagic && Crc(rec.left(20)) == u32(20) &&
                               size == fileSize_ && u32(12) == fileCrc_;
            const int done = int(u32(16));
            if (valid && done <= pending_.size()) {
                pending_.erase(pending_.begin(), pending_.begin() + done);
                headDone_ = done;
            }
        }
    }
    sinceRewrite_.start();
}

void TBackgroundDBThread::WriteProgressLocked() {
    char rec[kProgressSize];
    qToLittleEndian<quint32>(kProgressMagic, rec);
    qToLittleEndian<qint64>(fileSize_, rec + 4);
    qToLittleEndian<quint32>(fileCrc_, rec + 12);
    qToLittleEndian<quint32>(quint32(headDone_), rec + 16);
    qToLittleEndian<quint32>(Crc(QByteArray(rec, 20)), rec + 20);
    // One small write in place: a torn record fails its checksum and only means that the
    // statements it counted are sent once more.
    if (!progress_.isOpen() && !progress_.open(QIODevice::ReadWrite))
        return;
    if (!progress_.seek(0) || progress_.write(rec, kProgressSize) != kProgressSize ||
        !progress_.flush())
        progress_.close();
}

bool TBackgroundDBThread::WritePendingLocked(QString* error) {
    QByteArray data;
    for (const QString& line : std::as_const(pending_)) {
        data += line.toUtf8();
        data += "\r\n";
    }
    if (int err = platform::WriteFileAtomically(pendingFile_, data)) {
        if (error)
            *error = QStringLiteral("写入%1失败: %2")
                         .arg(pendingFile_, QString::fromLocal8Bit(strerror(err)));
        return false;
    }
    fileCrc_ = Crc(data);
    fileSize_ = data.size();
    headDone_ = 0;
    WriteProgressLocked();
    sinceRewrite_.restart();
    return true;
}

void TBackgroundDBThread::HeadDoneLocked() {
    pending_.removeFirst();
    ++headDone_;
    WriteProgressLocked();
    if (pending_.isEmpty() || sinceRewrite_.elapsed() >= kRewriteEveryMs) {
        QString error;
        if (!WritePendingLocked(&error))
            LogError(error);
    }
}

void TBackgroundDBThread::AddSQL(const QString& sql) {
    QMutexLocker locker(&lock_);
    pending_.append(Escape(sql));
    queued_.wakeAll();
    QString error;
    if (!WritePendingLocked(&error))
        throw EBackgroundDB(error);
}

void TBackgroundDBThread::Pause() {
    QMutexLocker locker(&lock_);
    if (!stop_)
        stopped_.wait(&lock_, options_.RetryDelayMs);
}

bool TBackgroundDBThread::EnsureConnection(bool* fresh) {
    *fresh = false;
    if (db_.isValid() && db_.isOpen())
        return true;
    try {
        if (!lib_.Enabled()) {
            const QString path = TAppConfig::DBClientLibPath();
            if (QFileInfo::exists(path))
                lib_.Enable(path);
        }
        if (!db_.isValid()) {
            db_ = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connectionName_);
            db_.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10"));
        }
        // A private copy of global.cfg, read afresh for every attempt: it sees the edits of
        // other programs without dropping changes the GUI thread has not saved yet.
        TDBParams params;
        TGlobalConfig(globalCfgFile_).GetAppDBParams(params);
        db_.setHostName(params.Server);
        db_.setPort(params.Port);
        db_.setDatabaseName(params.Database);
        db_.setUserName(params.User);
        db_.setPassword(params.Password);
        OpenConnection(db_);
        *fresh = true;
        return true;
    } catch (const EDatabaseError& e) {
        LogError(QStringLiteral("后台连接数据库失败: %1").arg(e.Message()));
    } catch (const EDBClientLibrary& e) {
        LogError(QStringLiteral("后台连接数据库失败: %1").arg(e.Message()));
    }
    return false;
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::Execute(const QString& sql, QString* error) {
    // The session runs in autocommit: one statement is one transaction, committed by the
    // server when it succeeds and rolled back when it fails, in a single round trip.
    QSqlQuery q(db_);
    if (q.exec(sql))
        return TOutcome::Done;
    const QSqlError e = q.lastError();
    *error = ErrorOf(e);
    const int code = CodeOf(e);
    if (IsConnectionError(code))
        return TOutcome::ConnectionLost;
    return IsTransientError(code) ? TOutcome::Transient : TOutcome::Rejected;
}

bool TBackgroundDBThread::SetAside(const QString& sql, const QString& error) {
    QByteArray data;
    QFile old(FailedFile());
    if (old.open(QIODevice::ReadOnly))
        data = old.readAll();
    QString note = error;
    note.replace(u'\r', u' ').replace(u'\n', u' ');
    data += (QStringLiteral("-- %1 %2").arg(FormatDateTime(Clock().Now()), note) + kLineBreak +
             Escape(sql) + kLineBreak)
                .toUtf8();
    if (int err = platform::WriteFileAtomically(FailedFile(), data)) {
        LogError(QStringLiteral("写入%1失败: %2")
                     .arg(FailedFile(), QString::fromLocal8Bit(strerror(err))));
        return false;
    }
    LogError(QStringLiteral("后台执行SQL被数据库拒绝%1次，已移入%2: %3")
                 .arg(options_.MaxRejections)
                 .arg(FailedFile(), note));
    return true;
}

void TBackgroundDBThread::run() {
    for (;;) {
        QString sql;
        {
            QMutexLocker locker(&lock_);
            while (!stop_ && pending_.isEmpty())
                queued_.wait(&lock_);
            if (stop_)
                break;
            sql = Unescape(pending_.first());
            if (sql.isEmpty()) {
                HeadDoneLocked();
                continue;
            }
        }
        bool fresh = false;
        if (!EnsureConnection(&fresh)) {
            Pause();
            continue;
        }
        QString error;
        switch (Execute(sql, &error)) {
        case TOutcome::Done: {
            rejections_ = 0;
            QMutexLocker locker(&lock_);
            HeadDoneLocked();
            break;
        }
        case TOutcome::ConnectionLost:
            // Reopened on the next pass; at once unless this connection was new already.
            CloseConnection(db_);
            if (fresh)
                Pause();
            break;
        case TOutcome::Transient:
            Pause();
            break;
        case TOutcome::Rejected:
            if (++rejections_ < options_.MaxRejections) {
                Pause();
            } else if (SetAside(sql, error)) {
                rejections_ = 0;
                QMutexLocker locker(&lock_);
                HeadDoneLocked();
            } else {
                Pause();
            }
            break;
        }
    }
    if (db_.isValid()) {
        CloseConnection(db_);
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName_);
    }
    // While the program is not running the queue file alone says what is still to be sent:
    // no progress record has to be trusted (or can be lost) between two runs.
    QMutexLocker locker(&lock_);
    if (headDone_ > 0) {
        QString error;
        if (!WritePendingLocked(&error))
            LogError(error);
    }
}

TBackgroundDBThread& BackgroundDB() {
    if (!gWriter)
        gWriter = std::make_unique<TBackgroundDBThread>(TAppConfig::ProgramConfigDir() +
                                                        QStringLiteral("pending.sql"));
    return *gWriter;
}

void FinalizeBackgroundDB() {
    gWriter.reset();
}
