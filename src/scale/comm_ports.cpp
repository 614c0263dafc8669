// Which serial ports exist and which are free.
#include "scale/comm_utils.h"

#include "platform/serial_ports.h"

#include <QSerialPortInfo>

#include <algorithm>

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
    return QStringLiteral("%1(错误代码：%2)").arg(platform::SystemErrorText(code)).arg(code);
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
    throw ECommError(
        QStringLiteral("测试串口遇到意外错误：%1").arg(platform::SystemErrorText(error)));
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
