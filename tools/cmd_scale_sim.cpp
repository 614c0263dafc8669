// scale-sim: a scale on a pseudo-terminal. Sends frames continuously at a fixed rate, driven
// by a script of loads; a program under test opens the printed slave path as its port.
#include "tool_command.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kGramsPerPound = 453.5924;

struct TStep {
    double grams;
    double seconds;
};

struct TSimOptions {
    QString link;
    double rate = 10;
    std::vector<TStep> script{{0, 2}, {1234.5, 5}, {0, 3}};
    int settle = 3;
    bool loop = false;
    int decimals = 2;
    bool pounds = false;
    bool negative = false;
    bool notWeighing = false;
    bool overRange = false;
    bool scaleStable = true;
    long long frames = -1; // -1: until stopped
};

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}

const char* kUsage =
    "usage: shahengtong-tool scale-sim [options]\n"
    "  --link PATH         also make PATH a symbolic link to the slave device\n"
    "  --rate N            frames per second (default 10)\n"
    "  --script G:S,...    loads in grams, each held S seconds (default 0:2,1234.5:5,0:3);\n"
    "                      a load of 0 is the bobbin taken off; the last load stays\n"
    "  --loop              start the script again at its end\n"
    "  --settle N          unsteady frames after each change (default 3)\n"
    "  --decimals D        decimal-point field 0..7 (default 2: tenths of the unit)\n"
    "  --pounds            send pounds (unit byte 1)\n"
    "  --negative          negate every load (sign bit)\n"
    "  --not-weighing      set the mode bit (not in weighing mode)\n"
    "  --over-range        set the over-range bit\n"
    "  --no-scale-stable   never set the scale's stable bit\n"
    "  --frames N          stop after N frames\n";

bool ParseScript(const QString& text, std::vector<TStep>& script) {
    script.clear();
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        bool okG = false, okS = parts.size() == 2;
        const double g = parts.value(0).toDouble(&okG);
        const double s = okS ? parts[1].toDouble(&okS) : 0;
        if (!okG || !okS || s <= 0)
            return false;
        script.push_back({g, s});
    }
    return !script.empty();
}

bool ParseOptions(const QStringList& args, TSimOptions& o) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](QString& v) {
            if (i + 1 >= args.size())
                return false;
            v = args[++i];
            return true;
        };
        QString v;
        bool ok = true;
        if (a == QStringLiteral("--link"))
            ok = value(o.link);
        else if (a == QStringLiteral("--rate"))
            ok = value(v) && (o.rate = v.toDouble(&ok), ok && o.rate > 0);
        else if (a == QStringLiteral("--script"))
            ok = value(v) && ParseScript(v, o.script);
        else if (a == QStringLiteral("--settle"))
            ok = value(v) && (o.settle = v.toInt(&ok), ok && o.settle >= 0);
        else if (a == QStringLiteral("--decimals"))
            ok = value(v) && (o.decimals = v.toInt(&ok), ok && o.decimals >= 0 && o.decimals <= 7);
        else if (a == QStringLiteral("--frames"))
            ok = value(v) && (o.frames = v.toLongLong(&ok), ok && o.frames >= 0);
        else if (a == QStringLiteral("--loop"))
            o.loop = true;
        else if (a == QStringLiteral("--pounds"))
            o.pounds = true;
        else if (a == QStringLiteral("--negative"))
            o.negative = true;
        else if (a == QStringLiteral("--not-weighing"))
            o.notWeighing = true;
        else if (a == QStringLiteral("--over-range"))
            o.overRange = true;
        else if (a == QStringLiteral("--no-scale-stable"))
            o.scaleStable = false;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "scale-sim: bad option %s\n%s", qPrintable(a), kUsage);
            return false;
        }
    }
    return true;
}

uint8_t Bcd(int v) {
    return uint8_t(((v / 10) << 4) | (v % 10));
}

// One frame for `grams` as the scale would send it.
void BuildFrame(const TSimOptions& o, double grams, bool settled, uint8_t frame[6]) {
    double value = o.negative ? -grams : grams;
    if (o.pounds)
        value /= kGramsPerPound;
    const double divisor = std::pow(10.0, o.decimals - 1);
    long long count = std::llround(std::fabs(value) * divisor);
    uint8_t status = uint8_t(o.decimals);
    if (count > 999999) {
        count = 999999;
        status |= 0x80;
    }
    if (value < 0 && count != 0)
        status |= 0x20;
    if (o.notWeighing)
        status |= 0x08;
    if (o.overRange)
        status |= 0x80;
    if (settled && o.scaleStable)
        status |= 0x40;
    frame[0] = 0xFF;
    frame[1] = status;
    frame[2] = Bcd(int(count % 100));
    frame[3] = Bcd(int(count / 100 % 100));
    frame[4] = Bcd(int(count / 10000));
    frame[5] = o.pounds ? 1 : 0;
}

void AddNs(timespec& t, long long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
}

int RunScaleSim(const QStringList& args) {
    TSimOptions o;
    if (!ParseOptions(args, o))
        return 2;
    int master = -1, slave = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B9600);
    ::cfsetospeed(&raw, B9600);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::fprintf(stderr, "scale-sim: openpty: %s\n", std::strerror(errno));
        return 1;
    }
    ::close(slave); // the program under test opens it by name
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!o.link.isEmpty()) {
        const QByteArray link = QFile::encodeName(o.link);
        QFileInfo existing(o.link);
        if (existing.isSymLink())
            ::unlink(link.constData());
        if (::symlink(name, link.constData()) != 0) {
            std::fprintf(stderr, "scale-sim: cannot link %s: %s\n", link.constData(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("%s\n", name);
    std::fflush(stdout);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    const long long periodNs = std::llround(1e9 / o.rate);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    size_t step = 0;
    long long frameInStep = 0;
    double previous = o.script.front().grams;
    long long sent = 0;
    while (!stopRequested && (o.frames < 0 || sent < o.frames)) {
        const TStep& s = o.script[step];
        double grams = s.grams;
        bool settled = true;
        if (frameInStep < o.settle && s.grams != previous) {
            // Overshoot and swing back, each frame a different weight.
            const double k = double(o.settle - frameInStep) / double(o.settle + 1);
            grams = s.grams + (s.grams - previous) * k * (frameInStep % 2 == 0 ? 0.3 : -0.2);
            settled = false;
        }
        uint8_t frame[6];
        BuildFrame(o, grams, settled, frame);
        // Nobody reading: the frame is lost, as with a real scale.
        if (::write(master, frame, sizeof frame) < 0 && errno != EAGAIN && errno != EIO) {
            std::fprintf(stderr, "scale-sim: write: %s\n", std::strerror(errno));
            break;
        }
        ++sent;
        ++frameInStep;
        if (frameInStep >= std::llround(s.seconds * o.rate) &&
            (o.loop || step + 1 < o.script.size())) {
            previous = s.grams;
            step = (step + 1) % o.script.size();
            frameInStep = 0;
        }
        AddNs(next, periodNs);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR &&
               !stopRequested) {
        }
    }
    if (!o.link.isEmpty())
        ::unlink(QFile::encodeName(o.link).constData());
    // Let the reader take the last frames before the master goes.
    ::tcdrain(master);
    ::close(master);
    return 0;
}

const TToolCommand scaleSimCommand("scale-sim", "simulate a scale on a pseudo-terminal",
                                   RunScaleSim);

} // namespace
