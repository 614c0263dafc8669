// scale-sim: a scale on a pseudo-terminal. Sends frames continuously at a fixed rate, driven
// by a script of loads; a program under test opens the printed slave path as its port.
#include "tool_command.h"

#include "scale/comm_utils.h"
#include "scale/scale_protocols.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Plays a script of loads as a scale would send them, writing one frame or text line per period to
// the master side of a pseudo-terminal. RunScaleSim parses the options, takes the lock on the
// link, creates the terminal and the link, prints the path and then loops until a signal or the
// frame limit. In the loop each load is turned into a weight, unsteady for a few frames after a
// change, and BuildFrame encodes it. BuildLine derives the text protocols from that same frame, so
// all protocols round, clamp and sign alike. The lock has to be held before the link is touched
// and is given up after the link is removed.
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
    QString protocol = QStringLiteral("frame");
    // --line: the serial line the scale is set to; 0 bps for any.
    int lineBps = 0;
    int lineData = 8;
    int lineParity = 0;
    int lineStop = 1;
    QByteArray polled; // the question a polled scale answers; empty: it sends on its own
};

// A handler may do very little in a running program, so it only sets this flag, of the type the
// language allows for that. The loops in RunScaleSim poll it.
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}

const char* kHelp =
    "usage: shahengtong-tool scale-sim [options]\n"
    "  prints the path of the pseudo-terminal a program opens as its scale port\n"
    "  --link PATH         also make PATH a symbolic link to it; PATH.lock beside it is held\n"
    "                      while the simulator runs, and a second simulator refuses the link\n"
    "  --rate N            frames per second, above 0 up to 1000 (default 10)\n"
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
    "  --frames N          stop after N frames\n"
    "  --line DPS@BPS      the scale's own line settings, e.g. 7E1@4800 (data bits 7 or 8,\n"
    "                      parity N, O or E, stop bits 1 or 2): while the program's end of\n"
    "                      the pseudo-terminal is set otherwise, what the scale sends arrives\n"
    "                      garbled (every byte XOR 0x55) and what it is sent is not understood\n"
    "                      (a pseudo-terminal keeps 8 data bits and no parity whatever is set,\n"
    "                      so only the speed and the stop bits are compared)\n"
    "  --polled CMD        answer only when asked: each CMD received (escapes \\r \\n \\t\n"
    "                      \\\\ \\xHH as in comm.poll) is answered with the reading of the\n"
    "                      moment; the script runs on at --rate all the same\n"
    "  --protocol NAME     frame (default: the 6-byte frames), ascii (lines like\n"
    "                      ST,GS,+0001.850kg, in kg or with --pounds in lb), sics (lines\n"
    "                      like S S      1.850 g, sent only once \"SIR\" has been received),\n"
    "                      print (lines like    1234.5 g  ? with ? while moving, H over\n"
    "                      range), xk3190 (STX +001234 4 check ETX frames in kg, at most\n"
    "                      --decimals 2, no --pounds; over range the OL line) or toledo\n"
    "                      (STX, status words, weight, tare, CR, checksum; in g or lb) or\n"
    "                      pos (answers each W, or --polled CMD, with STX  1.2345 CR in kg\n"
    "                      without a unit, lb with --pounds; STX ? status CR while moving\n"
    "                      or over range);\n"
    "                      --decimals counts as for frames (2: tenths of the unit); the mode\n"
    "                      bit has a form in toledo only and is not sent otherwise\n";

// False with the bad item in `bad`.
bool ParseScript(const QString& text, std::vector<TStep>& script, QString& bad) {
    // The default script is dropped before parsing, so the given loads replace it. After a failure
    // the list may hold the items before the bad one, and ParseOptions then reports an error.
    script.clear();
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        bool okG = false, okS = parts.size() == 2;
        const double g = parts.value(0).toDouble(&okG);
        const double s = okS ? parts[1].toDouble(&okS) : 0;
        if (!okG || !okS || !std::isfinite(g) || !std::isfinite(s) || s <= 0) {
            bad = item;
            return false;
        }
        script.push_back({g, s});
    }
    // Empty items are skipped, so "" or "," gets here with no steps; the whole text is then the
    // bad item.
    bad = text;
    return !script.empty();
}

speed_t SpeedConstant(int bps) {
    switch (bps) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    }
    return 0;
}

// "7E1@4800".
bool ParseLine(const QString& text, TSimOptions& o) {
    const QStringList parts = text.split(QLatin1Char('@'));
    if (parts.size() != 2 || parts[0].size() != 3)
        return false;
    bool ok = false;
    const int bps = parts[1].toInt(&ok);
    const QString d = parts[0];
    const int parity = QStringLiteral("NOE").indexOf(d[1]);
    if (!ok || !SpeedConstant(bps) || (d[0] != QLatin1Char('7') && d[0] != QLatin1Char('8')) ||
        parity < 0 || (d[2] != QLatin1Char('1') && d[2] != QLatin1Char('2')))
        return false;
    o.lineBps = bps;
    o.lineData = d[0].digitValue();
    o.lineParity = parity;
    o.lineStop = d[2].digitValue();
    return true;
}

// Whether the pseudo-terminal (its termios are the slave's) is set as the scale's line is.
// The kernel keeps a pseudo-terminal at 8 data bits without parity whatever is asked, so
// only the speed and the stop bits tell.
bool LineMatches(int master, const TSimOptions& o) {
    if (o.lineBps == 0)
        return true;
    termios t{};
    if (::tcgetattr(master, &t) != 0)
        return false;
    return ::cfgetospeed(&t) == SpeedConstant(o.lineBps) &&
           ((t.c_cflag & CSTOPB) != 0) == (o.lineStop == 2);
}

bool ParseOptions(const QStringList& args, TSimOptions& o) {
    TToolOptions options("scale-sim", args);
    while (options.Next()) {
        QString v;
        if (options.Is("--link")) {
            if (options.Value(o.link) && o.link.isEmpty())
                options.BadValue(o.link, QStringLiteral("a path"));
        } else if (options.Is("--rate")) {
            options.Number(0, 1000, "frames per second above 0 up to 1000", o.rate);
        } else if (options.Is("--script")) {
            QString bad;
            if (options.Value(v) && !ParseScript(v, o.script, bad)) {
                QString expected = QStringLiteral("GRAMS:SECONDS,... with seconds above 0");
                if (bad != v)
                    expected += QStringLiteral(" (not \"%1\")").arg(bad);
                options.BadValue(v, expected);
            }
        } else if (options.Is("--settle")) {
            options.Integer(0, 1000000, "a whole number from 0", o.settle);
        } else if (options.Is("--decimals")) {
            options.Integer(0, 7, "0 to 7", o.decimals);
        } else if (options.Is("--frames")) {
            options.Integer(0, INT64_MAX, "a whole number from 0", o.frames);
        } else if (options.Is("--line")) {
            if (options.Value(v) && !ParseLine(v, o))
                options.BadValue(v, QStringLiteral("DPS@BPS such as 8N1@9600 or 7E1@4800"));
        } else if (options.Is("--protocol")) {
            TScaleProtocol p;
            if (options.Value(o.protocol) && !ParseScaleProtocol(o.protocol, p))
                options.BadValue(o.protocol, ScaleProtocolNames().join(QStringLiteral(", ")));
        } else if (options.Is("--polled")) {
            if (options.Value(v) && !ParsePollCommand(v, o.polled))
                options.BadValue(v, QStringLiteral("a command, escapes \\r \\n \\t \\\\ \\xHH"));
        } else if (options.Is("--loop")) {
            o.loop = true;
        } else if (options.Is("--pounds")) {
            o.pounds = true;
        } else if (options.Is("--negative")) {
            o.negative = true;
        } else if (options.Is("--not-weighing")) {
            o.notWeighing = true;
        } else if (options.Is("--over-range")) {
            o.overRange = true;
        } else if (options.Is("--no-scale-stable")) {
            o.scaleStable = false;
        } else {
            options.Unexpected();
        }
    }
    if (options.Failed()) {
        options.Report();
        return false;
    }
    TScaleProtocol p = TScaleProtocol::Frame;
    ParseScaleProtocol(o.protocol, p);
    // A POS scale speaks only when asked; "W" alone, as the CR after it is not needed.
    if (p == TScaleProtocol::Pos && o.polled.isEmpty())
        o.polled = QByteArrayLiteral("W");
    TScaleSample probe;
    probe.Count = 1;
    probe.Decimals = std::max(o.decimals - 1, 0);
    probe.Pounds = o.pounds;
    if (p >= TScaleProtocol::Print && EncodeScaleSample(p, probe).isEmpty()) {
        std::fprintf(stderr,
                     "scale-sim: --protocol %s cannot send --decimals %d%s (xk3190 sends "
                     "kilograms: --decimals 0 to 2, no --pounds; toledo: --decimals 0 to 6)\n",
                     qPrintable(o.protocol), o.decimals, o.pounds ? " --pounds" : "");
        return false;
    }
    return true;
}

// "<link>.lock", held while the simulator runs: a second simulator cannot take over a link
// that a running one serves, and a killed simulator's lock goes with its process.
class TLinkLock {
public:
    TLinkLock() = default;
    TLinkLock(const TLinkLock&) = delete;
    TLinkLock& operator=(const TLinkLock&) = delete;
    ~TLinkLock() { Release(); }

    // 0 when held; EWOULDBLOCK when another simulator holds it; otherwise the errno.
    int Acquire(const QByteArray& path) {
        for (;;) {
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return errno;
            // LOCK_NB makes a held lock fail at once instead of waiting for the other simulator to
            // end.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // Saved before the close, which may change errno.
                const int error = errno;
                ::close(fd);
                return error;
            }
            // The holder may have ended and removed the file between our open and our lock:
            // a lock on that orphan keeps nobody out, so start again on the file now there.
            struct stat held {
            }, named{};
            if (::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                // Only a lock on the file that the path names right now is kept; in every other
                // case the descriptor is closed and the loop opens the path anew.
                fd_ = fd;
                path_ = path;
                return 0;
            }
            ::close(fd);
        }
    }

    // The file is removed before the lock is given up. The other way round, a newcomer could lock
    // the file and pass the check in Acquire just before it was unlinked, and a third process
    // could then lock a fresh file beside it. Calling this without a lock does nothing.
    void Release() {
        if (fd_ < 0)
            return;
        ::unlink(path_.constData()); // while still held, see Acquire
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    QByteArray path_;
};

// Packs two decimal digits into one byte, 45 becoming 0x45. The value must be 0 to 99.
uint8_t Bcd(int v) {
    return uint8_t(((v / 10) << 4) | (v % 10));
}

// One frame for `grams` as the scale would send it.
void BuildFrame(const TSimOptions& o, double grams, bool settled, uint8_t frame[6]) {
    double value = o.negative ? -grams : grams;
    if (o.pounds)
        value /= kGramsPerPound;
    // Scales the weight to the integer that is sent. With decimals 2 the divisor is 10, so 1234.5
    // g gives 12345; with decimals 0 it is 0.1, so the count is in tens and the same load gives
    // 123.
    const double divisor = std::pow(10.0, o.decimals - 1);
    long long count = std::llround(std::fabs(value) * divisor);
    uint8_t status = uint8_t(o.decimals);
    // Three bytes of two digits hold at most 999999. At decimals 2 a load of 100000 g would need
    // 1000000, so the count stays at the limit and the over-range bit is set.
    if (count > 999999) {
        count = 999999;
        status |= 0x80;
    }
    // The sign follows the rounded count: -0.04 g at decimals 2 rounds to 0 and is sent without a
    // minus.
    if (value < 0 && count != 0)
        status |= 0x20;
    if (o.notWeighing)
        status |= 0x08;
    if (o.overRange)
        status |= 0x80;
    // Both conditions are needed, so the unsteady frames after a change of load never carry the
    // stable bit.
    if (settled && o.scaleStable)
        status |= 0x40;
    frame[0] = 0xFF;
    frame[1] = status;
    // The lowest digits go first: a count of 12345 becomes 0x45, 0x23, 0x01.
    frame[2] = Bcd(int(count % 100));
    frame[3] = Bcd(int(count / 100 % 100));
    frame[4] = Bcd(int(count / 10000));
    frame[5] = o.pounds ? 1 : 0;
}

// The same reading as a text line: the count and decimals of the frame, the unit kg (ascii)
// or g (sics) unless in pounds.
std::string BuildLine(const TSimOptions& o, double grams, bool settled) {
    uint8_t frame[6];
    // Builds the binary frame and reads it back, instead of repeating its rounding, clamping and
    // sign rule here. For 0x45, 0x23, 0x01 the sum below is 10000 + 2300 + 45 = 12345.
    BuildFrame(o, grams, settled, frame);
    const bool over = frame[1] & 0x80;
    const bool stable = frame[1] & 0x40;
    const bool negative = frame[1] & 0x20;
    long long count = 10000LL * (10 * (frame[4] >> 4) + (frame[4] & 15)) +
                      100LL * (10 * (frame[3] >> 4) + (frame[3] & 15)) +
                      (10 * (frame[2] >> 4) + (frame[2] & 15));
    // Converts the field into digits after the point, which is one less.
    int decimals = o.decimals - 1;
    if (decimals < 0) { // decimal field 0: tens of the unit
        count *= 10;
        decimals = 0;
    }
    // Text in the frame's unit; ascii writes grams as kilograms (three more decimals).
    const bool kg = o.protocol == QStringLiteral("ascii") && !o.pounds;
    if (kg)
        decimals += 3;
    // At most 6 + 9 digits: the count, and up to nine decimals.
    std::string number = std::to_string(count);
    // Zeros are put in front until at least one digit stands before the point. With four decimals
    // a count of 5 becomes "00005" and then "0.0005", while 12345 becomes "1.2345".
    if (decimals > 0) {
        if (number.size() <= size_t(decimals))
            number.insert(0, size_t(decimals) + 1 - number.size(), '0');
        number.insert(number.size() - size_t(decimals), 1, '.');
    }
    const char* unit = o.pounds ? "lb" : kg ? "kg" : "g";
    char line[96];
    if (o.protocol == QStringLiteral("ascii")) {
        // The number is filled with zeros to eight characters, the point included, so 1234.5 g at
        // decimals 2 is sent as ST,GS,+001.2345kg. An overload takes precedence over stable and
        // unstable.
        std::string padded = number;
        if (padded.size() < 8)
            padded.insert(0, 8 - padded.size(), '0');
        std::snprintf(line, sizeof line, "%s,GS,%c%s%s\r\n",
                      over     ? "OL"
                      : stable ? "ST"
                               : "US",
                      negative ? '-' : '+', padded.c_str(), unit);
    } else if (over) {
        // An overloaded reading carries no number in this protocol.
        std::snprintf(line, sizeof line, "S +\r\n");
    } else {
        // The ten-character width belongs to the sign field; the number follows it directly,
        // however long it is.
        std::snprintf(line, sizeof line, "S %c %10s%s %s\r\n", stable ? 'S' : 'D',
                      negative ? "-" : "", number.c_str(), unit);
    }
    return line;
}

// The reading of `frame` in one of the protocols that came later.
QByteArray BuildSample(const TSimOptions& o, const uint8_t frame[6]) {
    TScaleSample s;
    s.Count = 10000LL * (10 * (frame[4] >> 4) + (frame[4] & 15)) +
              100LL * (10 * (frame[3] >> 4) + (frame[3] & 15)) +
              (10 * (frame[2] >> 4) + (frame[2] & 15));
    s.Decimals = o.decimals - 1;
    if (s.Decimals < 0) { // decimal field 0: tens of the unit
        s.Count *= 10;
        s.Decimals = 0;
    }
    s.Negative = frame[1] & 0x20;
    s.Stable = frame[1] & 0x40;
    s.OverRange = frame[1] & 0x80;
    s.NotWeighing = o.notWeighing;
    s.Pounds = o.pounds;
    TScaleProtocol p = TScaleProtocol::Frame;
    ParseScaleProtocol(o.protocol, p);
    return EncodeScaleSample(p, s);
}

// Keeps tv_nsec below one second, as clock_nanosleep requires. It has to be a loop because a slow
// rate adds several seconds at once: 0.1 frames per second is a period of 10000000000 ns.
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
    // Before the link and the path exist: a stop that comes as soon as the path is printed
    // still tidies up.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGHUP, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    const QByteArray link = QFile::encodeName(o.link);
    TLinkLock lock;
    if (!link.isEmpty()) {
        const QByteArray lockPath = link + ".lock";
        if (const int error = lock.Acquire(lockPath)) {
            if (error == EWOULDBLOCK) {
                std::fprintf(stderr,
                             "scale-sim: %s is held by a running simulator (lock %s); stop it "
                             "or choose another --link\n",
                             link.constData(), lockPath.constData());
                return 2;
            }
            std::fprintf(stderr, "scale-sim: cannot lock %s: %s\n", lockPath.constData(),
                         std::strerror(error));
            return 1;
        }
    }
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
    if (!link.isEmpty()) {
        // Only a link can be left by an earlier simulator; anything else is not ours.
        struct stat st {};
        if (::lstat(link.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(link.constData());
        if (::symlink(name, link.constData()) != 0) {
            std::fprintf(stderr, "scale-sim: cannot link %s: %s\n", link.constData(),
                         std::strerror(errno));
            ::close(master);
            return 1;
        }
    }
    std::printf("%s\n", name);
    std::fflush(stdout);

    const long long periodNs = std::llround(1e9 / o.rate);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    size_t step = 0;
    long long frameInStep = 0;
    double previous = o.script.front().grams;
    long long sent = 0;
    std::string asked; // what the program sent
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
        // A polled scale answers each question with the reading of the moment.
        int answers = 1;
        if (!o.polled.isEmpty()) {
            char in[64];
            ssize_t k;
            while ((k = ::read(master, in, sizeof in)) > 0)
                if (LineMatches(master, o))
                    asked.append(in, size_t(k));
            answers = 0;
            const std::string question = o.polled.toStdString();
            for (size_t at; (at = asked.find(question)) != std::string::npos;) {
                asked.erase(0, at + question.size());
                ++answers;
            }
        } else if (o.protocol == QStringLiteral("sics")) {
            // A balance answers once it has been asked to send ("SIR").
            char in[64];
            ssize_t k;
            while ((k = ::read(master, in, sizeof in)) > 0)
                if (LineMatches(master, o))
                    asked.append(in, size_t(k));
            if (asked.find("SIR\r\n") == std::string::npos) {
                AddNs(next, periodNs);
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR &&
                       !stopRequested) {
                }
                continue;
            }
        }
        uint8_t frame[6];
        BuildFrame(o, grams, settled, frame);
        std::string text;
        const void* out = frame;
        size_t outSize = sizeof frame;
        if (o.protocol == QStringLiteral("ascii") || o.protocol == QStringLiteral("sics")) {
            text = BuildLine(o, grams, settled);
            out = text.data();
            outSize = text.size();
        } else if (o.protocol != QStringLiteral("frame")) {
            text = BuildSample(o, frame).toStdString();
            out = text.data();
            outSize = text.size();
        }
        std::string garbled;
        if (!LineMatches(master, o)) {
            garbled.assign(static_cast<const char*>(out), outSize);
            for (char& c : garbled)
                c = char(c ^ 0x55);
            out = garbled.data();
        }
        // Nobody reading: the frame is lost, as with a real scale.
        bool failed = false;
        for (int i = 0; i < answers && !failed; ++i)
            if (::write(master, out, outSize) < 0 && errno != EAGAIN && errno != EIO) {
                std::fprintf(stderr, "scale-sim: write: %s\n", std::strerror(errno));
                failed = true;
            }
        if (failed)
            break;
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
    if (!link.isEmpty()) {
        char target[sizeof name] = {};
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
            std::strcmp(target, name) == 0)
            ::unlink(link.constData());
    }
    // Let the reader take the last frames before the master goes.
    ::tcdrain(master);
    ::close(master);
    return 0;
}

// The only place that refers to RunScaleSim; it ties the function to the command's name and help
// text.
const TToolCommand scaleSimCommand("scale-sim", "simulate a scale on a pseudo-terminal",
                                   RunScaleSim, kHelp);

} // namespace
