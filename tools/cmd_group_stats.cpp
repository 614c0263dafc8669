// group-stats: the statistics and the proposed sorting window of a weight group file, as
// the weighing workstation computes them.
#include "tool_command.h"

#include "config/currency.h"
#include "weighing/lcy_weight_group.h"

#include <cstdio>

namespace {

const char* kHelp =
    "usage: shahengtong-tool group-stats FILE [--width W]\n"
    "  prints count, min, max, avg and stddev of the net weights in the weight group file\n"
    "  FILE, then the proposed sorting window of width W grams (default 10, as on the\n"
    "  weighing screen):\n"
    "  window=[<from>,<to>) count=<bobbins in it> waste=<grams> percent=<of their weight>\n"
    "  where waste is what the bobbins in the window weigh above the lightest of them,\n"
    "  summed, and percent that waste against the bobbins' total net weight,\n"
    "  and the process capability against that window (cpk=- without spread or window)\n";

QByteArray F4(Currency value) {
    return FormatCurrency(value, 4).toUtf8();
}

int Run(const QStringList& args) {
    TToolOptions options("group-stats", args);
    QString file;
    Currency width = kDefaultPreFilterWidth;
    while (options.Next()) {
        if (options.Is("--width")) {
            QString text;
            if (!options.Value(text))
                break;
            const auto w = ParseCurrency(text.trimmed());
            if (w && *w > Currency())
                width = *w;
            else
                options.BadValue(text, QStringLiteral("a weight in grams above 0"));
        } else if (options.Arg().startsWith(u'-') || !file.isEmpty()) {
            options.Unexpected();
        } else {
            file = options.Arg();
        }
    }
    if (!options.Failed() && file.isEmpty())
        options.Fail(QStringLiteral("needs FILE"));
    if (options.Failed())
        return options.Report();

    TLCYWeightGroup group;
    if (QString error; !group.LoadFromFile(file, &error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    TWeightStatistics stats;
    group.Statistics(stats);
    TPreFilterResult r;
    group.EvaluatePreFilter(r, width);
    std::printf("count=%d\nmin=%s\nmax=%s\navg=%s\nstddev=%s\n", group.Count(),
                F4(stats.MinNet).constData(), F4(stats.MaxNet).constData(),
                F4(stats.AvgNet).constData(), F4(stats.StdDevNet).constData());
    std::printf("window=[%s,%s) count=%d waste=%s percent=%.4f\n", F4(r.RangeMin).constData(),
                F4(r.RangeMax).constData(), r.Count, F4(r.WastedWeight).constData(),
                r.WastedPercent);
    const std::optional<double> cpk = ProcessCapability(stats, r.RangeMin, r.RangeMax);
    if (cpk)
        std::printf("cpk=%.4f\n", *cpk);
    else
        std::printf("cpk=-\n");
    return 0;
}

TToolCommand command("group-stats",
                     "FILE [--width W]  statistics and proposed sorting window of a group file",
                     Run, kHelp);

} // namespace
