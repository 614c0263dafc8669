#include "config/error_words.h"
#include "config/log_writer.h"
#include "platform/system_error.h"

#include <QFileDevice>
#include <QHash>
#include <QRegularExpression>

#include <cerrno>

QString SystemErrorWords(int code) {
    static const QHash<int, QString> words = {
        {EPERM, QStringLiteral("不允许的操作")},
        {ENOENT, QStringLiteral("文件或目录不存在")},
        {ESRCH, QStringLiteral("进程不存在")},
        {EINTR, QStringLiteral("操作被中断")},
        {EIO, QStringLiteral("输入/输出错误")},
        {ENXIO, QStringLiteral("设备或地址不存在")},
        {E2BIG, QStringLiteral("参数过长")},
        {ENOEXEC, QStringLiteral("不是可以运行的程序文件")},
        {EBADF, QStringLiteral("文件未打开或已关闭")},
        {ECHILD, QStringLiteral("子进程不存在")},
        {EAGAIN, QStringLiteral("资源暂时不可用")},
        {ENOMEM, QStringLiteral("内存不足")},
        {EACCES, QStringLiteral("没有访问权限")},
        {EFAULT, QStringLiteral("地址错误")},
        {EBUSY, QStringLiteral("设备或资源正忙")},
        {EEXIST, QStringLiteral("文件已经存在")},
        {EXDEV, QStringLiteral("不能跨磁盘移动")},
        {ENODEV, QStringLiteral("设备不存在")},
        {ENOTDIR, QStringLiteral("不是文件夹")},
        {EISDIR, QStringLiteral("是一个文件夹")},
        {EINVAL, QStringLiteral("参数无效")},
        {ENFILE, QStringLiteral("系统打开的文件过多")},
        {EMFILE, QStringLiteral("程序打开的文件过多")},
        {ENOTTY, QStringLiteral("不是串口或终端设备")},
        {ETXTBSY, QStringLiteral("文件正在使用")},
        {EFBIG, QStringLiteral("文件过大")},
        {ENOSPC, QStringLiteral("磁盘空间不足")},
        {ESPIPE, QStringLiteral("不能定位")},
        {EROFS, QStringLiteral("磁盘是只读的")},
        {EMLINK, QStringLiteral("链接过多")},
        {EPIPE, QStringLiteral("连接的另一端已经关闭")},
        {ERANGE, QStringLiteral("结果超出范围")},
        {EDEADLK, QStringLiteral("资源死锁")},
        {ENAMETOOLONG, QStringLiteral("文件名过长")},
        {ENOLCK, QStringLiteral("没有可用的锁")},
        {ENOSYS, QStringLiteral("系统不支持此功能")},
        {ENOTEMPTY, QStringLiteral("文件夹不是空的")},
        {ELOOP, QStringLiteral("符号链接层数过多")},
        {ENOMSG, QStringLiteral("没有所需的消息")},
        {ENODATA, QStringLiteral("没有数据")},
        {ETIME, QStringLiteral("计时器超时")},
        {ENOLINK, QStringLiteral("链接已断开")},
        {EPROTO, QStringLiteral("协议错误")},
        {EOVERFLOW, QStringLiteral("数值超出范围")},
        {EILSEQ, QStringLiteral("无效的字符")},
        {ENOTSOCK, QStringLiteral("不是网络连接")},
        {EMSGSIZE, QStringLiteral("消息过长")},
        {EPROTONOSUPPORT, QStringLiteral("不支持的协议")},
        {EOPNOTSUPP, QStringLiteral("不支持的操作")},
        {EAFNOSUPPORT, QStringLiteral("不支持的地址类型")},
        {EADDRINUSE, QStringLiteral("地址已经被使用")},
        {EADDRNOTAVAIL, QStringLiteral("地址不可用")},
        {ENETDOWN, QStringLiteral("网络已断开")},
        {ENETUNREACH, QStringLiteral("网络不可达")},
        {ENETRESET, QStringLiteral("网络连接被重置")},
        {ECONNABORTED, QStringLiteral("连接被中止")},
        {ECONNRESET, QStringLiteral("连接被对方重置")},
        {ENOBUFS, QStringLiteral("缓冲区不足")},
        {EISCONN, QStringLiteral("已经连接")},
        {ENOTCONN, QStringLiteral("没有连接")},
        {ETIMEDOUT, QStringLiteral("连接超时")},
        {ECONNREFUSED, QStringLiteral("连接被拒绝")},
        {EHOSTDOWN, QStringLiteral("主机已关闭")},
        {EHOSTUNREACH, QStringLiteral("无法到达主机")},
        {EALREADY, QStringLiteral("操作已经在进行")},
        {EINPROGRESS, QStringLiteral("操作正在进行")},
        {ESTALE, QStringLiteral("文件已经失效")},
        {EDQUOT, QStringLiteral("超出磁盘配额")},
        {ENOMEDIUM, QStringLiteral("没有存储介质")},
        {ECANCELED, QStringLiteral("操作已取消")},
    };
    return words.value(code);
}

QString OperatorSystemError(int code) {
    QString words = SystemErrorWords(code);
    if (words.isEmpty())
        words = QStringLiteral("系统错误");
    LogInfo(
        QStringLiteral("系统错误代码%1的原文：%2").arg(code).arg(platform::SystemErrorText(code)));
    return QStringLiteral("%1，错误代码：%2").arg(words).arg(code);
}

QString OperatorFileError(const QFileDevice& file, int err) {
    LogInfo(QStringLiteral("文件%1出错的原文：%2").arg(file.fileName(), file.errorString()));
    if (err != 0)
        return OperatorSystemError(err);
    switch (file.error()) {
    case QFileDevice::ReadError:
        return QStringLiteral("读取文件出错");
    case QFileDevice::WriteError:
        return QStringLiteral("写入文件出错");
    case QFileDevice::OpenError:
        return QStringLiteral("无法打开文件");
    case QFileDevice::PermissionsError:
        return QStringLiteral("没有访问权限");
    case QFileDevice::ResourceError:
        return QStringLiteral("磁盘空间或系统资源不足");
    default:
        return QStringLiteral("文件操作出错");
    }
}

QString DatabaseErrorWords(int code) {
    static const QHash<int, QString> words = {
        // the client library's
        {2000, QStringLiteral("数据库客户端出现未知错误")},
        {2001, QStringLiteral("无法建立与数据库服务器的连接")},
        {2002, QStringLiteral("无法连接数据库服务器")},
        {2003, QStringLiteral("无法连接数据库服务器")},
        {2004, QStringLiteral("无法建立与数据库服务器的连接")},
        {2005, QStringLiteral("找不到数据库服务器的地址")},
        {2006, QStringLiteral("与数据库服务器的连接已经断开")},
        {2007, QStringLiteral("数据库服务器的协议版本不相符")},
        {2008, QStringLiteral("数据库客户端内存不足")},
        {2009, QStringLiteral("数据库服务器的地址不正确")},
        {2012, QStringLiteral("与数据库服务器握手失败")},
        {2013, QStringLiteral("查询时与数据库服务器的连接断开")},
        {2014, QStringLiteral("数据库命令的顺序不对")},
        {2026, QStringLiteral("与数据库服务器的加密连接出错")},
        {2027, QStringLiteral("数据库服务器发来的数据有误")},
        {2048, QStringLiteral("数据库连接无效")},
        {2055, QStringLiteral("与数据库服务器的连接断开")},
        {2059, QStringLiteral("数据库服务器要求的认证方式无法使用")},
        // the server's
        {1040, QStringLiteral("数据库服务器的连接数已满")},
        {1043, QStringLiteral("与数据库服务器握手失败")},
        {1044, QStringLiteral("该用户没有访问此数据库的权限")},
        {1045, QStringLiteral("数据库的用户名或密码不正确")},
        {1046, QStringLiteral("没有选择数据库")},
        {1048, QStringLiteral("数据项不能为空")},
        {1049, QStringLiteral("数据库不存在")},
        {1053, QStringLiteral("数据库服务器正在关闭")},
        {1054, QStringLiteral("数据表中没有这一列")},
        {1062, QStringLiteral("数据重复")},
        {1064, QStringLiteral("数据库语句有语法错误")},
        {1129, QStringLiteral("这台电脑连接出错过多，已被数据库服务器拒绝")},
        {1130, QStringLiteral("这台电脑不允许连接数据库服务器")},
        {1142, QStringLiteral("该用户没有操作这个数据表的权限")},
        {1146, QStringLiteral("数据表不存在")},
        {1153, QStringLiteral("数据包超过数据库服务器的限制")},
        {1203, QStringLiteral("该用户的连接数已满")},
        {1205, QStringLiteral("等待数据锁超时")},
        {1213, QStringLiteral("数据库事务发生死锁")},
        {1264, QStringLiteral("数值超出范围")},
        {1290, QStringLiteral("数据库服务器只允许读取")},
        {1292, QStringLiteral("数据格式不正确")},
        {1317, QStringLiteral("查询被中断")},
        {1364, QStringLiteral("数据项没有默认值")},
        {1366, QStringLiteral("数据项的值不正确")},
        {1406, QStringLiteral("数据过长")},
        {1451, QStringLiteral("有其他数据引用这条记录")},
        {1452, QStringLiteral("引用的记录不存在")},
        {1792, QStringLiteral("只读事务中不能修改数据")},
        {1836, QStringLiteral("数据库服务器处于只读模式")},
        {1927, QStringLiteral("与数据库服务器的连接被终止")},
        {4031, QStringLiteral("空闲过久，数据库服务器断开了连接")},
    };
    return words.value(code);
}

QString OperatorDatabaseError(int code, const QString& original) {
    QString words = DatabaseErrorWords(code);
    // A message of the server's own in the operator's language (raised by a stored
    // routine) says more than any general words.
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    const bool ownLanguage = !original.isEmpty() && !original.contains(latinWord);
    if (words.isEmpty())
        words = ownLanguage ? original : QStringLiteral("数据库出错");
    else if (ownLanguage)
        words = original;
    if (words != original && !original.isEmpty())
        LogInfo(QStringLiteral("数据库错误代码%1的原文：%2").arg(code).arg(original));
    return code == 0 ? words : QStringLiteral("%1（错误代码：%2）").arg(words).arg(code);
}
