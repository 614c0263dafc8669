// Cost of painting the sorting display at 1280 × 480 with 8 bands: a full paint (static part
// drawn anew, then copied, then marker, pointer, verdict and highlight) and the dynamic
// part alone (copy of the cached static part and the overlay), as every reading while
// sorting repaints it. The floor is the copy of a picture of that size; the widget's own
// repaint through the offscreen platform's backing store is measured alongside.
#include "sorting/wl_sorting_display.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <benchmark/benchmark.h>

namespace {

constexpr int kW = 1280, kH = 480;

Currency G(double grams) {
    return *Currency::FromDouble(grams, TRounding::HalfEven);
}

TSortingDisplayData EightBands() {
    TSortingDisplayData d;
    for (int i = 0; i < 8; ++i)
        d.Bands.push_back({G(1800 + 10 * i), G(1810 + 10 * i), i + 1, 100 + 37 * i});
    d.Target = TWLSortingDisplay::TargetText(QStringLiteral("维络-1850"), QStringLiteral("A类"),
                                             QStringLiteral("CY2405A"), QStringLiteral("S捻"));
    d.State = TSortingState::Reading;
    d.Net = G(1843.2);
    return d;
}

// Readings as they come while sorting: bobbins in different bands and rejects both sides.
const double kNets[] = {1843.2, 1805.5, 1877.9, 1790.0, 1852.4, 1901.3, 1826.0, 1868.8};

// full: the static part is drawn anew at every paint; otherwise it comes from the cache.
void BM_Paint(benchmark::State& state, bool full) {
    TWLSortingDisplay display;
    display.SetData(EightBands());
    QImage target(kW, kH, QImage::Format_RGB32);
    size_t i = 0;
    for (auto _ : state) {
        if (full)
            display.InvalidateBackground();
        display.SetReading(TSortingState::Reading, G(kNets[i++ % std::size(kNets)]));
        QPainter p(&target);
        display.Render(p, QSize(kW, kH));
    }
    state.counters["background_draws"] = display.BackgroundDrawCount();
}
BENCHMARK_CAPTURE(BM_Paint, Full, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_Paint, DynamicPart, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Floor of the dynamic part: copying the static picture alone.
void BM_CopyFloor(benchmark::State& state) {
    QPixmap picture(kW, kH);
    picture.fill(Qt::blue);
    QImage target(kW, kH, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter p(&target);
        p.drawPixmap(0, 0, picture);
    }
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The shown widget repainted after a reading, through its paint event and backing store.
void BM_WidgetRepaint(benchmark::State& state) {
    TWLSortingDisplay display;
    display.SetData(EightBands());
    display.resize(kW, kH);
    display.show();
    if (!QTest::qWaitForWindowExposed(&display)) {
        state.SkipWithError("the display was not exposed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        display.SetReading(TSortingState::Reading, G(kNets[i++ % std::size(kNets)]));
        display.repaint();
    }
    if (display.Overlay().StatusText.isEmpty())
        state.SkipWithError("no paint event reached the display");
}
BENCHMARK(BM_WidgetRepaint)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
