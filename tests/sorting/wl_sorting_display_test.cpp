// The sorting display rendered offscreen into images of known size: band geometry,
// highlight, margins, marker, status texts, and the cases where the bands leave the scale
// without width.
#include "frames/painted_texts.h"
#include "sorting/wl_sorting_display.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

Currency G(double grams) {
    return *Currency::FromDouble(grams, TRounding::HalfEven);
}

std::vector<TSortingBand> Bands(std::initializer_list<std::pair<double, double>> bounds) {
    std::vector<TSortingBand> bands;
    int n = 0;
    for (auto [lo, hi] : bounds)
        bands.push_back({G(lo), G(hi), ++n, 0});
    return bands;
}

TSortingDisplayData Sorting(std::vector<TSortingBand> bands, TSortingState state, double net = 0) {
    TSortingDisplayData d;
    d.Bands = std::move(bands);
    d.Target = TWLSortingDisplay::TargetText(QStringLiteral("R1"), QStringLiteral("A类"),
                                             QStringLiteral("CY001"), QStringLiteral("S捻"));
    d.State = state;
    d.Net = G(net);
    return d;
}

// Paints the display through its paint event into an image of the given size.
QImage Render(TWLSortingDisplay& display, int w, int h) {
    display.resize(w, h);
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::black);
    display.render(&img);
    return img;
}

// Right and bottom edges, exclusive, as the geometry is written.
int Right(const QRect& r) {
    return r.x() + r.width();
}
int Bottom(const QRect& r) {
    return r.y() + r.height();
}

::testing::AssertionResult Near(const QImage& img, int x, int y, QColor want, int tol = 3) {
    QColor got = img.pixelColor(x, y);
    if (std::abs(got.red() - want.red()) <= tol && std::abs(got.green() - want.green()) <= tol &&
        std::abs(got.blue() - want.blue()) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is " << got.name().toStdString() << ", want "
           << want.name().toStdString();
}

// The bands' purple ramp from (127, 0, 127) to (255, 0, 255).
bool InRamp(QColor c) {
    return c.green() == 0 && c.red() == c.blue() && c.red() >= 127 && c.red() <= 255;
}

int CountPixels(const QImage& img, const QRect& area, QColor colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += img.pixelColor(x, y) == colour;
    return n;
}

} // namespace

TEST(SortingDisplay, StoppedShowsOnlyTheInvitationAndAClickIsReported) {
    TWLSortingDisplay display;
    display.SetData(Sorting(Bands({{100, 110}, {110, 130}}), TSortingState::Stopped));
    QImage img = Render(display, 800, 400);

    EXPECT_TRUE(Near(img, 2, 2, QColor(166, 202, 240), 0));
    EXPECT_TRUE(Near(img, 797, 397, QColor(166, 202, 240), 0));
    // "点击开始分拣" in purple, centred.
    EXPECT_GT(CountPixels(img, QRect(200, 150, 400, 100), QColor(128, 0, 128)), 500);
    EXPECT_EQ(CountPixels(img, img.rect(), QColor(128, 0, 128)),
              CountPixels(img, QRect(100, 140, 600, 120), QColor(128, 0, 128)));
    EXPECT_EQ(CountPixels(img, img.rect(), QColor(255, 0, 0)), 0); // no bands, no margins
    EXPECT_TRUE(display.Overlay().StatusText.isEmpty());

    QSignalSpy clicks(&display, &TWLSortingDisplay::clicked);
    QTest::mouseClick(&display, Qt::LeftButton, {}, QPoint(10, 390));
    QTest::mouseClick(&display, Qt::RightButton, {}, QPoint(10, 390));
    EXPECT_EQ(clicks.count(), 1);
}

// Band rectangles where the fixed-point scale puts them: the pixels per gram keep four
// decimals and each edge is rounded down, so 11 g over 1400 pixels end one pixel short.
TEST(SortingDisplay, BandRectanglesSitAtTheirScalePositions) {
    struct Case {
        std::vector<TSortingBand> bands;
        std::vector<std::pair<int, int>> edges; // left, right of margin, bands, margin
        int64_t ppgRaw;
    } cases[] = {
        {Bands({{100, 110}, {110, 130}}),
         {{0, 100}, {100, 566}, {566, 1500}, {1500, 1600}},
         466667},
        {Bands({{100, 104}, {104, 111}}),
         {{0, 100}, {100, 609}, {609, 1499}, {1499, 1599}},
         1272727},
        // A gap between the bands stays blue.
        {Bands({{100, 105}, {110, 120}}),
         {{0, 100}, {100, 450}, {800, 1500}, {1500, 1600}},
         700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ppg " << c.ppgRaw);
        TWLSortingDisplay display;
        display.SetData(Sorting(c.bands, TSortingState::WaitingForLoad));
        QImage img = Render(display, 1600, 600);
        const TSortingGeometry& g = display.Geometry();

        EXPECT_EQ(g.BandArea, QRect(100, 100, 1400, 200));
        EXPECT_EQ(g.StatusRect, QRect(100, 350, 1400, 190));
        EXPECT_EQ(g.PointerHeight, 50);
        EXPECT_EQ(g.PointerHalf, 15);
        EXPECT_EQ(g.PixelsPerGram.Raw(), c.ppgRaw);
        ASSERT_EQ(g.BandRects.size(), c.edges.size());
        for (size_t i = 0; i < c.edges.size(); ++i) {
            const QRect& r = g.BandRects[i];
            EXPECT_EQ(std::pair(r.x(), Right(r)), c.edges[i]) << "rect " << i;
            EXPECT_EQ(std::pair(r.y(), Bottom(r)), std::pair(100, 300));
        }

        // What was drawn there: red margins, the purple ramp inside the bands rising from
        // left to right, blue above, between and below.
        const int y = 200;
        EXPECT_TRUE(Near(img, 20, y, Qt::red, 0));
        EXPECT_TRUE(Near(img, Right(g.BandRects.back()) - 20, y, Qt::red, 0));
        for (size_t i = 1; i + 1 < g.BandRects.size(); ++i) {
            const QRect& r = g.BandRects[i];
            QColor lo = img.pixelColor(r.x() + 3, y), hi = img.pixelColor(Right(r) - 3, y);
            EXPECT_TRUE(InRamp(lo) && InRamp(hi)) << lo.name().toStdString();
            EXPECT_LT(lo.red(), hi.red());
            EXPECT_TRUE(Near(img, r.x() + 3, r.y() - 1 - 40, Qt::blue, 0));
            EXPECT_TRUE(Near(img, r.x() + 3, Bottom(r) + 10, Qt::blue, 0));
        }
        EXPECT_TRUE(Near(img, g.BandRects[1].x() + 3, y, QColor(127, 0, 127), 2));
        if (Right(g.BandRects[1]) < g.BandRects[2].x()) {
            EXPECT_TRUE(Near(img, Right(g.BandRects[1]) + 5, y, Qt::blue, 0));
        }
        // The title in yellow at the top left.
        EXPECT_GT(CountPixels(img, QRect(0, 0, 800, 60), QColor(255, 255, 0)), 100);
    }
}

// The Part's bobbins with bands [100, 110), [110, 130): inside highlights its band, outside
// highlights a margin; the marker never leaves the paint box.
TEST(SortingDisplay, VerdictHighlightAndMarker) {
    struct Case {
        std::vector<TSortingBand> bands;
        double net;
        int bandIndex;
        QString text;
        QColor letters, fill;
        int markerX;
    } cases[] = {
        {Bands({{100, 110}, {110, 130}}), 105.0, 0, QStringLiteral("净重：105.0克"),
         QColor(0, 255, 0), QColor(148, 0, 148), 333},
        {Bands({{100, 110}, {110, 130}}), 110.0, 1, QStringLiteral("净重：110.0克"),
         QColor(0, 255, 0), QColor(169, 0, 169), 566},
        // Near the top of the scale the bobbin's colour is bright magenta, on which lime
        // letters would not read: the box darkens it.
        {Bands({{100, 110}, {110, 130}}), 129.0, 1, QStringLiteral("净重：129.0克"),
         QColor(0, 255, 0), QColor(250, 0, 250), 1453},
        {Bands({{100, 110}, {110, 130}}), 140.0, 2, QStringLiteral("剔除：140.0克"), Qt::black,
         Qt::red, 1600 - 15},
        {Bands({{100, 110}, {110, 130}}), 70.0, -1, QStringLiteral("剔除：70.0克"), Qt::black,
         Qt::red, 15},
        {Bands({{100, 110}, {110, 130}}), 1.0e12, 2, QStringLiteral("剔除：1,000,000,000,000.0克"),
         Qt::black, Qt::red, 1600 - 15},
        {Bands({{100, 110}, {110, 130}}), -1.0e12, -1,
         QStringLiteral("剔除：-1,000,000,000,000.0克"), Qt::black, Qt::red, 15},
        // In the gap between two bands: the right margin takes the bobbin, the marker
        // stays in the gap.
        {Bands({{100, 105}, {110, 120}}), 107.0, 2, QStringLiteral("剔除：107.0克"), Qt::black,
         QColor(171, 0, 171), 590},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TWLSortingDisplay display;
        display.SetData(Sorting(c.bands, TSortingState::Reading, c.net));
        QImage img = Render(display, 1600, 600);
        const TSortingGeometry& g = display.Geometry();
        const TSortingOverlay& o = display.Overlay();

        EXPECT_EQ(o.BandIndex, c.bandIndex);
        EXPECT_EQ(o.Found, c.bandIndex >= 0 && c.bandIndex < 2);
        EXPECT_EQ(o.StatusText, c.text);
        EXPECT_EQ(o.TextColour, c.letters);
        // The bobbin's colour, darkened or lightened only as far as its letters need.
        EXPECT_GE(ContrastRatio(o.Background, o.TextColour), kMinContrast)
            << o.Background.name().toStdString();
        EXPECT_EQ(o.Background.hsvHue(), c.fill.hsvHue());
        if (ContrastRatio(c.fill, c.letters) >= kMinContrast) {
            EXPECT_EQ(o.Background, c.fill);
        }
        EXPECT_TRUE(o.MarkerDrawn);
        EXPECT_EQ(o.MarkerX, c.markerX);

        // The pointer below the marker and the verdict box carry the weight's colour;
        // the verdict's letters are in the box.
        EXPECT_TRUE(Near(img, c.markerX, 325, o.Background, 0));
        EXPECT_TRUE(Near(img, g.StatusRect.x() + 4, g.StatusRect.y() + 4, o.Background, 0));
        EXPECT_GT(CountPixels(img, g.StatusRect, c.letters), 200);

        const QRect& hl = g.BandRects[size_t(c.bandIndex + 1)];
        const int y = g.BandArea.y() + 3; // above the band label
        int split = std::clamp(c.markerX, hl.x(), Right(hl));
        // The gradients run from the colour at the rectangle's edges to white at the marker.
        QColor edge = o.Found ? QColor(255, 255, 0) : QColor(255, 0, 0);
        if (split > hl.x()) {
            EXPECT_TRUE(Near(img, hl.x(), y, edge, 255 / (split - hl.x()) + 2));
        }
        if (split < Right(hl)) {
            EXPECT_TRUE(Near(img, Right(hl) - 1, y, edge, 255 / (Right(hl) - split) + 2));
        }
        if (split > hl.x() + 2 && split < Right(hl) - 2) {
            EXPECT_TRUE(Near(img, split - 1, y, Qt::white, 12));
        }
        if (o.Found) {
            // The label in green; the other bands keep their ramp.
            EXPECT_GT(CountPixels(img, hl, QColor(0, 100, 0)), 100);
            for (size_t i = 1; i + 1 < g.BandRects.size(); ++i) {
                if (int(i) != c.bandIndex + 1) {
                    EXPECT_TRUE(InRamp(img.pixelColor(g.BandRects[i].x() + 3, y)));
                }
            }
        } else {
            // Black diagonals; the other margin keeps its plain red.
            EXPECT_GT(CountPixels(img, hl, Qt::black), hl.width());
            const QRect& other = c.bandIndex < 0 ? g.BandRects.back() : g.BandRects.front();
            EXPECT_TRUE(Near(img, other.x() + other.width() / 2, y + 30, Qt::red, 0));
        }
        if (c.markerX < hl.x()) {
            EXPECT_TRUE(Near(img, c.markerX + 5, y, Qt::blue, 0)); // the gap is untouched
        }
        EXPECT_GE(o.MarkerX, g.PointerHalf);
        EXPECT_LE(o.MarkerX, 1600 - g.PointerHalf);
    }
}

TEST(SortingDisplay, WaitingTextsWhileSorting) {
    struct Case {
        TSortingState state;
        QString text;
        QColor background, letters;
    } cases[] = {
        {TSortingState::WaitingForLoad, QStringLiteral("等待称重"), QColor(192, 192, 192),
         QColor(0, 0, 255)},
        {TSortingState::Unstable, QStringLiteral("等待数据稳定"),
         QToolTip::palette().color(QPalette::ToolTipBase), QColor(128, 0, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TWLSortingDisplay display;
        display.SetData(Sorting(Bands({{100, 110}, {110, 130}}), c.state, 105));
        QImage img = Render(display, 1280, 480);
        const TSortingGeometry& g = display.Geometry();
        const TSortingOverlay& o = display.Overlay();

        EXPECT_EQ(o.StatusText, c.text);
        EXPECT_EQ(o.TextColour, c.letters);
        EXPECT_FALSE(o.MarkerDrawn);
        // The box filled, outlined in white, the text inside and not too wide.
        EXPECT_TRUE(Near(img, g.StatusRect.x() + 3, g.StatusRect.y() + 3, c.background, 0));
        EXPECT_TRUE(Near(img, g.StatusRect.x(), g.StatusRect.y() + 20, Qt::white, 0));
        EXPECT_GT(CountPixels(img, g.StatusRect, c.letters), 200);
        QFont f = display.font();
        f.setPointSize(o.StatusFontSize);
        EXPECT_LE(QFontMetrics(f, &img).horizontalAdvance(c.text), g.StatusRect.width() * 8 / 10);
        // No band is highlighted.
        for (size_t i = 1; i + 1 < g.BandRects.size(); ++i)
            EXPECT_TRUE(InRamp(img.pixelColor(g.BandRects[i].x() + 3, g.BandArea.y() + 3)));
    }
}

TEST(SortingDisplay, StateOfTheWorkstationsReading) {
    const Currency tube = G(20);
    EXPECT_EQ(SortingStateOf(false, true, G(105), tube), TSortingState::Stopped);
    EXPECT_EQ(SortingStateOf(true, false, G(105), tube), TSortingState::Unstable);
    EXPECT_EQ(SortingStateOf(true, true, G(-20), tube), TSortingState::WaitingForLoad);
    EXPECT_EQ(SortingStateOf(true, true, G(-5), tube), TSortingState::Reading);
    EXPECT_EQ(SortingStateOf(true, false, G(-20), tube), TSortingState::Unstable);
}

TEST(SortingDisplay, LookupFollowsThePartitionRules) {
    auto bands = Bands({{100, 110}, {110, 130}, {105, 140}});
    struct {
        double w;
        int index;
    } cases[] = {{99.9999, -1}, {100, 0},   {109.9999, 0}, {110, 1},
                 {130, 2},      {139.9, 2}, {140, 3},      {1e9, 3}};
    for (auto c : cases)
        EXPECT_EQ(FindSortingBand(bands, G(c.w)), c.index) << c.w;
    EXPECT_EQ(FindSortingBand({}, G(100)), -1);
    // Bands out of order: below the first band's minimum is not found even when a later
    // band holds the weight.
    EXPECT_EQ(FindSortingBand(Bands({{110, 120}, {100, 110}}), G(105)), -1);
}

// The label font follows the narrowest band; every label that is drawn fits its band.
TEST(SortingDisplay, BandFontShrinksForANarrowBand) {
    TWLSortingDisplay wide, narrow;
    wide.SetData(Sorting(Bands({{100, 110}, {110, 130}}), TSortingState::WaitingForLoad));
    narrow.SetData(
        Sorting(Bands({{100, 110}, {110, 113}, {113, 130}}), TSortingState::WaitingForLoad));
    Render(wide, 1280, 480);
    QImage img = Render(narrow, 1280, 480);

    // The band area is 160 pixels high; two wide bands only shrink for the label's height.
    const TSortingGeometry& gw = wide.Geometry();
    const TSortingGeometry& gn = narrow.Geometry();
    EXPECT_LE(gw.BandFontSize, 160 * 8 / 10);
    EXPECT_GT(gw.BandFontSize, 30);
    EXPECT_LT(gn.BandFontSize, gw.BandFontSize / 2);
    EXPECT_GE(gn.BandFontSize, TWLSortingDisplay::kMinFontSize);

    const QRect& thin = gn.BandRects[2];
    EXPECT_EQ(thin.width(), 112);
    for (const TSortingGeometry* g : {&gw, &gn})
        for (size_t i = 0; i < g->BandLabels.size(); ++i) {
            const TSortingLabel& l = g->BandLabels[i];
            EXPECT_TRUE(l.Shown) << i;
            EXPECT_TRUE(g->BandRects[i + 1].contains(l.Rect)) << i;
        }
    // Fitted to 80 % of the thin band, up to the rounding of the size.
    EXPECT_LE(gn.BandLabels[1].Rect.width(), thin.width() * 8 / 10 + 2);
    EXPECT_GT(CountPixels(img, thin, QColor(255, 255, 0)), 20);
}

// Bands without width in grams and bands under 2 pixels: nothing divides by zero, band
// labels that do not fit and bound labels that would overlap are left out.
TEST(SortingDisplay, DegenerateBandsDrawWithoutGarbage) {
    std::vector<TSortingBand> many;
    for (int i = 0; i < 400; ++i)
        many.push_back({G(100 + i), G(101 + i), i + 1, i});
    struct Case {
        const char* name;
        std::vector<TSortingBand> bands;
        QSize size;
        bool flat; // no width in grams at all
        int labelsShown;
    } cases[] = {
        {"all bands equal", Bands({{100, 100}, {100, 100}, {100, 100}}), {1280, 480}, true, 0},
        {"one band of zero width",
         Bands({{100, 110}, {110, 110}, {110, 130}}),
         {1280, 480},
         false,
         2},
        {"a band under two pixels",
         Bands({{100, 110}, {110, 110.02}, {110.02, 130}}),
         {1280, 480},
         false,
         2},
        {"a band stored upside down", Bands({{110, 100}}), {1280, 480}, true, 0},
        {"hundreds of bands", many, {1280, 480}, false, 0},
        {"a tiny paint box", Bands({{100, 110}, {110, 130}}), {12, 9}, false, 0},
        {"a paint box of one pixel", Bands({{100, 110}, {110, 130}}), {1, 1}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWLSortingDisplay display;
        display.SetData(Sorting(c.bands, TSortingState::WaitingForLoad));
        for (double net : {-1e12, 0.0, 50.0, 100.0, 105.0, 110.0, 110.01, 129.9, 500.0, 1e12}) {
            display.SetReading(TSortingState::Reading, G(net));
            QImage img(c.size, QImage::Format_RGB32);
            QPainter p(&img);
            display.Render(p, c.size);
        }
        const TSortingGeometry& g = display.Geometry();
        const TSortingOverlay& o = display.Overlay();
        EXPECT_TRUE(g.ScaleValid);
        EXPECT_EQ(g.PixelsPerGram == Currency(), c.flat);
        EXPECT_GE(g.BandFontSize, TWLSortingDisplay::kMinFontSize);
        EXPECT_EQ(o.StatusText, QStringLiteral("剔除：1,000,000,000,000.0克"));
        EXPECT_GE(o.MarkerX, g.PointerHalf);
        EXPECT_LE(o.MarkerX, std::max(g.PointerHalf, c.size.width() - g.PointerHalf));

        int shown = 0;
        for (size_t i = 0; i < g.BandLabels.size(); ++i) {
            const TSortingLabel& l = g.BandLabels[i];
            const QRect& r = g.BandRects[i + 1];
            EXPECT_GE(r.width(), 0);
            if (l.Shown) {
                ++shown;
                EXPECT_TRUE(r.contains(l.Rect)) << i;
            }
        }
        EXPECT_EQ(shown, c.labelsShown);
        // A band too narrow for any label does not shrink the others' labels.
        if (c.labelsShown > 0) {
            EXPECT_GT(g.BandFontSize, 2 * TWLSortingDisplay::kMinFontSize);
        }
        int bounds = 0;
        for (size_t i = 0; i < g.BoundLabels.size(); ++i) {
            if (!g.BoundLabels[i].Shown)
                continue;
            ++bounds;
            for (size_t j = i + 1; j < g.BoundLabels.size(); ++j) {
                if (g.BoundLabels[j].Shown) {
                    EXPECT_FALSE(g.BoundLabels[i].Rect.intersects(g.BoundLabels[j].Rect))
                        << g.BoundLabels[i].Text.toStdString() << " "
                        << g.BoundLabels[j].Text.toStdString();
                }
            }
        }
        EXPECT_GE(bounds, 1);

        // Bands without width take nothing: even the one weight on the scale is a reject.
        if (c.flat) {
            display.SetReading(TSortingState::Reading, c.bands.front().MinW);
            QImage img(c.size, QImage::Format_RGB32);
            QPainter p(&img);
            display.Render(p, c.size);
            EXPECT_FALSE(display.Overlay().Found);
            EXPECT_EQ(display.Overlay().Background, QColor(Qt::red));
        }
    }
}

// The static part is drawn once per change of bands, target, stopped/sorting or size; the
// readings in between only repaint the overlay.
TEST(SortingDisplay, ReadingsDoNotRedrawTheStaticPart) {
    TWLSortingDisplay display;
    auto data = Sorting(Bands({{100, 110}, {110, 130}}), TSortingState::WaitingForLoad);
    display.SetData(data);
    Render(display, 800, 400);
    EXPECT_EQ(display.BackgroundDrawCount(), 1);

    for (double net : {105.0, 140.0, 70.0}) {
        display.SetReading(TSortingState::Reading, G(net));
        Render(display, 800, 400);
    }
    display.SetReading(TSortingState::Unstable);
    display.SetData(display.Data()); // unchanged
    Render(display, 800, 400);
    EXPECT_EQ(display.BackgroundDrawCount(), 1);

    // A counted bobbin changes its band's label.
    data.Bands[0].Count = 1;
    display.SetData(data);
    Render(display, 800, 400);
    EXPECT_EQ(display.BackgroundDrawCount(), 2);
    EXPECT_EQ(display.Geometry().BandLabels[0].Text, QStringLiteral("第1组\n已拣出   1只"));

    Render(display, 900, 400);
    EXPECT_EQ(display.BackgroundDrawCount(), 3);
    display.SetReading(TSortingState::Stopped);
    QImage img = Render(display, 900, 400);
    EXPECT_EQ(display.BackgroundDrawCount(), 4);
    EXPECT_TRUE(Near(img, 450, 100, QColor(166, 202, 240), 0));
}
