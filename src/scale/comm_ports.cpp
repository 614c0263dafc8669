// Which serial ports exist and which are free.
#include "scale/comm_utils.h"

#include "config/error_words.h"
#include "platform/serial_ports.h"
#include "platform/system_error.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cerrno>

namespace {

// The names the system enumerates; a device under /dev/ by its bare name.
QStringList EnumeratedPorts() {
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString location = info.systemLocation();
        if (location == QStringLiteral("/dev/") + info.portName())
            names << info.portName();
        else
            names << location;
    }
    return names;
}

} // namespace

QString FormatSystemError(int code) {
    // The operator reads what happened to the port, then the system's error in Chinese words
    // with its code; the system's own text goes to the log.
    QString words;
    switch (code) {
    case EIO:
        words = QStringLiteral("串口设备读写出错，可能已经拔出");
        break;
    case ENODEV:
    case ENXIO:
        words = QStringLiteral("串口设备不存在或已经拔出");
        break;
    case ENOENT:
        words = QStringLiteral("串口不存在");
        break;
    case EBUSY:
        words = QStringLiteral("串口已经被占用");
        break;
    case EACCES:
    case EPERM:
        words = QStringLiteral("没有使用串口的权限");
        break;
    default:
        words = QStringLiteral("串口出错");
        break;
    }
    return QStringLiteral("%1（%2）").arg(words, OperatorSystemError(code));
}

int TestPort(const QString& portName) {
    int error = 0;
    switch (platform::ProbeSerialPort(portName, &error)) {
    case platform::TSerialProbe::Missing:
        return 0;
    case platform::TSerialProbe::Free:
        return 1;
    case platform::TSerialProbe::Busy:
        return 2;
    case platform::TSerialProbe::Failed:
        break;
    }
    throw ECommError(QStringLiteral("测试串口遇到意外错误：%1").arg(OperatorSystemError(error)));
}

void ListPorts(QList<TPortEntry>& list, const QString& configuredPort) {
    list.clear();
    QStringList names = EnumeratedPorts();
    if (!configuredPort.isEmpty()) {
        const QString path = platform::SerialDevicePath(configuredPort);
        const bool listed = std::any_of(names.begin(), names.end(), [&](const QString& n) {
            return platform::SerialDevicePath(n) == path;
        });
        if (!listed)
            names << configuredPort;
    }
    for (const QString& name : names) {
        const int probe = TestPort(name);
        if (probe != 0)
            list.append(TPortEntry{name, probe});
    }
}

QString FirstPort() {
    for (const QString& name : EnumeratedPorts()) {
        try {
            if (TestPort(name) != 0)
                return name;
        } catch (const ECommError&) {
            return name; // it exists; what is wrong with it shows when it is opened
        }
    }
    return {};
}

// The settings are read when the port is opened (OpenConfigured), not here: probing every
