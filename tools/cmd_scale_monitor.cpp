// scale-monitor: opens the scale's port with the program's own port object and prints one
// line per reading, so a technician can check a scale and its cable on site.
#include "tool_command.h"

#include "config/currency.h"
#include "config/date_time.h"
#include "scale/comm_port.h"
#include "scale/scale_frame.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

const char* kUsage =
    "usage: shahengtong-tool scale-monitor [options]\n"
    "  without --port the configured port (comm.* of the program's configuration) is used\n"
    "  --port NAME         port name (bare name under /dev/, or a path)\n"
    "  --bps N  --data N  --parity 0|1|2  --stop N   line settings (default 9600 8N1)\n"
    "  --count N           stop after N readings\n"
    "  --seconds S         stop after S seconds\n"
    "each line: time  weight=<grams> flags=<names> repeat=<frames folded>\n";

int RunScaleMonitor(const QStringList& args) {
    TCommParams params;
    params.Port.clear();
    bool configured = true;
    long long maxReadings = -1;
    double seconds = -1;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString v = args.value(i + 1);
        bool ok = i + 1 < args.size();
        if (a == QStringLiteral("--port"))
            params.Port = v, configured = false;
        else if (a == QStringLiteral("--bps"))
            ok = ok && ParseCommInteger(v, params.Bps);
        else if (a == QStringLiteral("--data"))
            ok = ok && ParseCommInteger(v, params.Data);
        else if (a == QStringLiteral("--parity"))
            ok = ok && ParseCommInteger(v, params.Parity);
        else if (a == QStringLiteral("--stop"))
            ok = ok && ParseCommInteger(v, params.Stop);
        else if (a == QStringLiteral("--count"))
            maxReadings = v.toLongLong(&ok);
        else if (a == QStringLiteral("--seconds"))
            seconds = v.toDouble(&ok);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "scale-monitor: bad option %s\n%s", qPrintable(a), kUsage);
            return 2;
        }
        ++i;
    }

    int exitCode = 0;
    long long readings = 0;
    uint8_t buffer[SCALE_BUFFER_SIZE];
    int32_t count = 0;
    TCommPort port;
    auto onState = [&](TCommPort* p) {
        if (p->State() == csOpenFailed || p->State() == csReadFailed) {
            std::fprintf(stderr, "scale-monitor: %s: %s\n", qPrintable(p->Description()),
                         qPrintable(p->LastError()));
            exitCode = 1;
            QCoreApplication::exit(1);
        }
    };
    auto onData = [&](TCommPort* p) {
        count += p->Read(buffer + count, SCALE_BUFFER_SIZE - count);
        TScaleReading r;
        while (ParseScaleBuffer(buffer, count, r)) {
            std::printf("%s  weight=%s flags=%s repeat=%d\n",
                        qPrintable(FormatDateTimeMs(Clock().Now()).mid(11)),
                        qPrintable(FormatCurrency(r.Weight, 4)),
                        qPrintable(ScaleFlagsText(r.Flags)), r.RepeatCount);
            std::fflush(stdout);
            if (maxReadings >= 0 && ++readings >= maxReadings) {
                p->Close();
                QCoreApplication::exit(0);
                return;
            }
        }
    };
    const bool opened =
        configured ? port.OpenConfigured(onState, onData) : port.Open(params, onState, onData);
    if (!opened) {
        if (port.PortName().isEmpty())
            std::fprintf(stderr, "scale-monitor: no serial port configured or found\n");
        return 1;
    }
    std::fprintf(stderr, "scale-monitor: reading %s\n", qPrintable(port.Description()));
    if (seconds >= 0)
        QTimer::singleShot(int(seconds * 1000), [] { QCoreApplication::exit(0); });
    const int rc = QCoreApplication::exec();
    return exitCode ? exitCode : rc;
}

const TToolCommand scaleMonitorCommand("scale-monitor",
                                       "print the readings of a scale on a serial port",
                                       RunScaleMonitor);

} // namespace
