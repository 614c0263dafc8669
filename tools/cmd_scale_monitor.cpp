// scale-monitor: opens the scale's port with the program's own port object and prints one
// line per reading, so a technician can check a scale and its cable on site.
#include "tool_command.h"

#include "config/currency.h"
#include "config/date_time.h"
#include "scale/comm_port.h"
#include "scale/scale_frame.h"
#include "scale/scale_source.h"

#include "platform/serial_ports.h"

#include <QCoreApplication>
#include <QTimer>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const char* kHelp =
    "usage: shahengtong-tool scale-monitor [options]\n"
    "  without --port the configured port (comm.* of the program's configuration) is used\n"
    "  --port NAME         port name (bare name under /dev/, or a path)\n"
    "  --bps N             line speed in bit/s (default 9600)\n"
    "  --data N            data bits 5 to 8 (default 8)\n"
    "  --parity 0|1|2      none, odd or even (default 0)\n"
    "  --stop 1|2          stop bits (default 1)\n"
    "  --protocol NAME     frame, ascii, sics, print, xk3190, toledo, pos (asked W CR at\n"
    "                      comm.poll_ms unless comm.poll is set) or auto (default:\n"
    "                      comm.protocol, else frame); auto tries every protocol but\n"
    "                      pos and the usual line settings (9600, 4800, 2400, 1200 bit/s\n"
    "                      with 8N1, 7E1, 7N2) and prints protocol=NAME once one reads,\n"
    "                      its line settings on standard error, then the readings\n"
    "                      the line options override the configured ones\n"
    "  --count N           stop after N readings\n"
    "  --seconds S         stop after S seconds\n"
    "each line: time  weight=<grams> flags=<names> repeat=<frames folded>\n"
    "at the end on standard error: the readings, and the frames or lines not understood\n";

QString SpeedList() {
    QStringList names;
    for (int bps : platform::SupportedSerialSpeeds())
        names << QString::number(bps);
    return names.join(QStringLiteral(", "));
}

int RunScaleMonitor(const QStringList& args) {
    TToolOptions options("scale-monitor", args);
    QString portName;
    std::optional<int32_t> bps, data, parity, stop;
    QString protocol;
    long long maxReadings = -1;
    double seconds = -1;
    while (options.Next()) {
        if (options.Is("--port")) {
            if (options.Value(portName) && portName.isEmpty())
                options.BadValue(portName, QStringLiteral("a port name"));
        } else if (options.Is("--bps")) {
            int32_t v = 0;
            if (options.Integer(1, INT32_MAX, "a line speed in bit/s", v)) {
                if (platform::SupportedSerialSpeeds().contains(v))
                    bps = v;
                else
                    options.BadValue(QString::number(v), QStringLiteral("one of ") + SpeedList());
            }
        } else if (options.Is("--data")) {
            data.emplace();
            options.Integer(5, 8, "5, 6, 7 or 8", *data);
        } else if (options.Is("--parity")) {
            parity.emplace();
            options.Integer(0, 2, "0, 1 or 2", *parity);
        } else if (options.Is("--stop")) {
            stop.emplace();
            options.Integer(1, 2, "1 or 2", *stop);
        } else if (options.Is("--protocol")) {
            TScaleProtocol p;
            if (options.Value(protocol) && !ParseScaleProtocol(protocol, p) &&
                !IsAutoScaleProtocol(protocol))
                options.BadValue(protocol, (ScaleProtocolNames() + QStringList{kAutoScaleProtocol})
                                               .join(QStringLiteral(", ")));
        } else if (options.Is("--count")) {
            options.Integer(1, INT64_MAX, "a number of readings from 1", maxReadings);
        } else if (options.Is("--seconds")) {
            options.Number(0, INT32_MAX / 1000, "a number of seconds above 0", seconds);
        } else {
            options.Unexpected();
        }
    }
    if (options.Failed())
        return options.Report();

    TCommParams params;
    if (portName.isEmpty())
        params.LoadOrDefault();
    else
        params.Port = portName;
    params.Bps = bps.value_or(params.Bps);
    params.Data = data.value_or(params.Data);
    params.Parity = parity.value_or(params.Parity);
    params.Stop = stop.value_or(params.Stop);
    if (!protocol.isEmpty())
        params.Protocol = protocol;

    int exitCode = 0;
    long long readings = 0;
    // The workstations' own source: decoded on the reader thread with the configured protocol.
    TScaleSource source;
    TCommPort& port = *source.Port();
    QObject context;
    QObject::connect(&source, &TScaleSource::StateChanged, &context, [&](TCommPort* p) {
        if (p->State() == csOpenFailed || p->State() == csReadFailed) {
            std::fprintf(stderr, "scale-monitor: %s: %s\n", qPrintable(p->Description()),
                         qPrintable(p->LastError()));
            exitCode = 1;
            QCoreApplication::exit(1);
        }
    });
    QObject::connect(
        &source, &TScaleSource::ProtocolDetected, &context, [&](const TCommParams& chosen) {
            std::printf("protocol=%s\n", qPrintable(chosen.Protocol));
            std::fflush(stdout);
            std::fprintf(stderr, "scale-monitor: %s\n", qPrintable(DetectedText(chosen)));
        });
    QObject::connect(&source, &TScaleSource::ReadingReceived, &context,
                     [&](const TScaleReading& r) {
                         if (maxReadings >= 0 && readings >= maxReadings)
                             return;
                         std::printf("%s  weight=%s flags=%s repeat=%d\n",
                                     qPrintable(FormatDateTimeMs(Clock().Now()).mid(11)),
                                     qPrintable(FormatCurrency(r.Weight, 4)),
                                     qPrintable(ScaleFlagsText(r.Flags)), r.RepeatCount);
                         std::fflush(stdout);
                         if (maxReadings >= 0 && ++readings >= maxReadings) {
                             source.Close();
                             QCoreApplication::exit(0);
                         }
                     });
    if (!source.Open(params)) {
        if (port.PortName().isEmpty())
            std::fprintf(stderr, "scale-monitor: no serial port configured or found\n");
        return 1;
    }
    std::fprintf(
        stderr, "scale-monitor: reading %s, protocol %s\n", qPrintable(port.Description()),
        qPrintable(source.Detecting() ? kAutoScaleProtocol : ScaleProtocolName(source.Protocol())));
    if (seconds >= 0)
        QTimer::singleShot(int(seconds * 1000), [] { QCoreApplication::exit(0); });
    const int rc = QCoreApplication::exec();
    std::fprintf(stderr, "scale-monitor: %lld readings, %lld not understood\n",
                 (long long)source.Delivered(), (long long)source.BadCount());
    return exitCode ? exitCode : rc;
}

const TToolCommand scaleMonitorCommand("scale-monitor",
                                       "print the readings of a scale on a serial port",
                                       RunScaleMonitor, kHelp);

} // namespace
