#include "sorting/wl_sorting_display.h"

#include "frames/painted_texts.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

const QColor kSkyBlue(166, 202, 240);
const QColor kPurple(128, 0, 128);
const QColor kNavy(0, 0, 128);
const QColor kGrey(192, 192, 192); // light enough for blue letters
const QColor kLime(0, 255, 0);
const QColor kGreen(0, 100, 0); // dark enough to read on the highlight's yellow and white

// A rectangle given by its edges, right and bottom exclusive.
QRect Ltrb(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}
int Right(const QRect& r) {
    return r.x() + r.width();
}
int Bottom(const QRect& r) {
    return r.y() + r.height();
}

QFont SizedFont(const QFont& base, int points) {
    QFont f(base);
    f.setPointSize(std::max(1, points));
    return f;
}

// Shrinks `size` by the factor by which `extent` exceeds `limit` (rounded down).
int ShrinkToFit(int size, int extent, int limit) {
    if (limit <= 0)
        return 0;
    if (extent > limit)
        size = int(std::floor(double(size) * double(limit) / double(extent)));
    return size;
}

// A band's colour on the purple ramp, the ramp's bright end pulled in as far as the yellow
// label needs to be read on it: lighter bobbins still show darker, heavier ones brighter.
QColor BandShade(const QColor& c) {
    if (c.green() != 0 || c.red() != c.blue())
        return c;
    static const int top = ReadableBackground(QColor(255, 0, 255), Qt::yellow).red();
    const int v = 127 + (c.red() - 127) * (top - 127) / 128;
    return QColor(v, 0, v);
}

void FillGradient(QPainter& p, const QRect& r, const QColor& from, const QColor& to) {
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QLinearGradient g(r.x(), 0, Right(r), 0);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(r, g);
}

void DrawDiagonals(QPainter& p, const QRect& r) {
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.setPen(QPen(Qt::black, 0));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.bottomLeft(), r.topRight());
}

} // namespace

TSortingState SortingStateOf(bool sorting, bool stableReading, Currency net, Currency tubeWeight) {
    if (!sorting)
        return TSortingState::Stopped;
    if (!stableReading)
        return TSortingState::Unstable;
    if (net + tubeWeight == Currency())
        return TSortingState::WaitingForLoad;
    return TSortingState::Reading;
}

int FindSortingBand(const std::vector<TSortingBand>& bands, Currency w) {
    if (bands.empty() || w < bands.front().MinW)
        return -1;
    for (size_t i = 0; i < bands.size(); ++i)
        if (bands[i].MinW <= w && w < bands[i].MaxW)
            return int(i);
    return int(bands.size());
}

int TSortingGeometry::WeightX(Currency w) const {
    if (!ScaleValid)
        return BandArea.x();
    // Four-decimal fixed point as the scale's bounds: the product's digits beyond four
    // decimals are cut, then the offset is rounded down to a whole pixel. 128 bits keep a
    // weight far off the scale from overflowing; it is clamped to the marker's range anyway.
    __int128 diff = __int128(w.Raw()) - __int128(ScaleMin.Raw());
    __int128 offset = diff * __int128(PixelsPerGram.Raw()) / Currency::kScale;
    __int128 px = offset >= 0 ? offset / Currency::kScale
                              : -((-offset + Currency::kScale - 1) / Currency::kScale);
    constexpr __int128 kFar = 1 << 24;
    px = std::clamp(px, -kFar, kFar);
    return BandArea.x() + int(px);
}

int TSortingGeometry::MarkerX(Currency w) const {
    int x = WeightX(w);
    return std::max(PointerHalf, std::min(x, Size.width() - PointerHalf));
}

TWLSortingDisplay::TWLSortingDisplay(QWidget* parent) : QWidget(parent) {
    // The whole area is painted from the off-screen picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QString TWLSortingDisplay::TargetText(const QString& ruleName, const QString& classCaption,
                                      const QString& cyNo, const QString& cyDir) {
    return QStringLiteral("%1 - %2 %3 %4").arg(ruleName, classCaption, cyNo, cyDir);
}

QString TWLSortingDisplay::BandLabelText(int groupNo, int count) {
    return QStringLiteral("第%1组\n已拣出%2只").arg(groupNo).arg(count, 4);
}

void TWLSortingDisplay::SetData(const TSortingDisplayData& data) {
    bool wasSorting = data_.State != TSortingState::Stopped;
    bool sorting = data.State != TSortingState::Stopped;
    if (sorting != wasSorting || data.Bands != data_.Bands || data.Target != data_.Target)
        backgroundValid_ = false;
    data_ = data;
    update();
}

void TWLSortingDisplay::SetReading(TSortingState state, Currency net) {
    if ((state == TSortingState::Stopped) != (data_.State == TSortingState::Stopped))
        backgroundValid_ = false;
    data_.State = state;
    data_.Net = net;
    update();
}

void TWLSortingDisplay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Render(p, size());
}

void TWLSortingDisplay::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
}

void TWLSortingDisplay::mouseReleaseEvent(QMouseEvent* event) {
    bool click = pressed_ && event->button() == Qt::LeftButton &&
                 rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click)
        emit clicked();
}

void TWLSortingDisplay::Render(QPainter& painter, QSize size) {
    overlay_ = TSortingOverlay();
    BeginPaintedTexts(this);
    if (size.isEmpty())
        return;
    qreal dpr = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    if (!backgroundValid_ || geometry_.Size != size || backBuffer_.devicePixelRatio() != dpr) {
        DrawBackground(size, dpr);
        backgroundTexts_ = PaintedTextsOf(this);
    } else {
        for (const TPaintedText& t : backgroundTexts_)
            NotePaintedText(this, t);
    }
    painter.drawPixmap(0, 0, backBuffer_);

    switch (data_.State) {
    case TSortingState::Stopped:
        break;
    case TSortingState::Unstable:
        DrawStatus(painter, QStringLiteral("等待数据稳定"),
                   QToolTip::palette().color(QPalette::ToolTipBase), kPurple);
        break;
    case TSortingState::WaitingForLoad:
        DrawStatus(painter, QStringLiteral("等待称重"), kGrey, Qt::blue);
        break;
    case TSortingState::Reading:
        DrawWeight(painter, data_.Net);
        break;
    }
}

QColor TWLSortingDisplay::WeightColour(Currency w) const {
    const TSortingGeometry& g = geometry_;
    double span = double(g.ScaleMax.Raw()) - double(g.ScaleMin.Raw());
    // Bands without width take no weight at all: everything is a reject.
    if (!g.ScaleValid || span <= 0 || w < g.ScaleMin || w > g.ScaleMax)
        return Qt::red;
    // Under 0.01 g the bands have no width to spread the colours over.
    double f = span >= 0.01 * Currency::kScale ? double(w.Raw() - g.ScaleMin.Raw()) / span : 0.0;
    auto channel = [f](int from, int to) {
        return from + int(std::floor((to - from) * f));
    };
    return QColor(channel(127, 255), 0, channel(127, 255));
}

void TWLSortingDisplay::DrawBackground(QSize size, qreal dpr) {
    QSize pixels = size * dpr;
    if (backBuffer_.size() != pixels || backBuffer_.devicePixelRatio() != dpr) {
        backBuffer_ = QPixmap(pixels);
        backBuffer_.setDevicePixelRatio(dpr);
    }
    backgroundValid_ = true;
    ++backgroundDraws_;

    TSortingGeometry& g = geometry_;
    g = TSortingGeometry();
    g.Size = size;
    g.Sorting = data_.State != TSortingState::Stopped;
    const int W = size.width(), H = size.height();
    g.BandArea = Ltrb(W / 16, H / 6, W - W / 16, H / 6 + H / 3);
    const int top = g.BandArea.y(), bottom = Bottom(g.BandArea);
    const int bandHeight = g.BandArea.height();
    g.StatusRect = Ltrb(g.BandArea.x(), bottom + bandHeight / 4, Right(g.BandArea), H * 9 / 10);
    g.PointerHeight = bandHeight / 4;
    g.PointerHalf = g.PointerHeight * 618 / 2000;

    QPainter p(&backBuffer_);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (!g.Sorting) {
        p.fillRect(QRect(QPoint(0, 0), size), kSkyBlue);
        p.setFont(SizedFont(font(), std::min(W, H) / 8));
        p.setPen(kPurple);
        DrawNotedText(p, this, QRect(QPoint(0, 0), size), Qt::AlignCenter,
                      QStringLiteral("点击开始分拣"));
        return;
    }

    p.fillRect(QRect(QPoint(0, 0), size), Qt::blue);
    p.setFont(SizedFont(font(), std::min(W, H) / 24));
    p.setPen(Qt::yellow);
    DrawNotedText(p, this, QRect(5, 5, std::max(0, W - 5), std::max(0, H - 5)),
                  Qt::AlignLeft | Qt::AlignTop,
                  QStringLiteral("正在分拣[%1]，点击停止").arg(data_.Target));

    const std::vector<TSortingBand>& bands = data_.Bands;
    if (bands.empty())
        return;
    g.ScaleValid = true;
    for (const TSortingBand& b : bands) {
        g.ScaleMin = std::min(g.ScaleMin, b.MinW);
        g.ScaleMax = std::max(g.ScaleMax, b.MaxW);
    }
    // Bands without width in grams (all bounds equal, or bounds stored the wrong way round)
    // have no scale to spread over: every weight stands at the band area's left edge.
    double spanGrams = (double(g.ScaleMax.Raw()) - double(g.ScaleMin.Raw())) / Currency::kScale;
    if (spanGrams > 0)
        g.PixelsPerGram = Currency::FromDouble(double(g.BandArea.width()) / spanGrams,
                                               TRounding::HalfAwayFromZero)
                              .value_or(Currency());

    g.BandRects.reserve(bands.size() + 2);
    g.BandRects.push_back(Ltrb(0, top, g.BandArea.x(), bottom));
    // Bands under 2 pixels cannot show a label at any size: the font is fitted to the
    // narrowest of the others, or takes the smallest size when there are none.
    int narrowest = 0;
    for (const TSortingBand& b : bands) {
        int left = g.WeightX(b.MinW);
        int right = std::max(left, g.WeightX(b.MaxW)); // a band stored upside down has none
        g.BandRects.push_back(Ltrb(left, top, right, bottom));
        if (right - left >= 2 && (narrowest == 0 || right - left < narrowest))
            narrowest = right - left;
    }
    int lastRight = Right(g.BandRects.back());
    g.BandRects.push_back(Ltrb(lastRight, top, lastRight + g.BandArea.x(), bottom));

    // One measurement with the widest label (largest number and counter) fits the font to
    // the narrowest band; a label wrapped higher than the band is shrunk the same way.
    int maxGroup = 0, maxCount = 0;
    for (const TSortingBand& b : bands) {
        maxGroup = std::max(maxGroup, b.GroupNo);
        maxCount = std::max(maxCount, b.Count);
    }
    const QString widest = BandLabelText(maxGroup, maxCount);
    int fontSize = bandHeight * 8 / 10;
    if (fontSize >= kMinFontSize) {
        QRect measured = QFontMetrics(SizedFont(font(), fontSize), &backBuffer_)
                             .boundingRect(g.BandArea, Qt::AlignCenter, widest);
        int fitted = ShrinkToFit(fontSize, measured.width(), narrowest * 8 / 10);
        fontSize = std::min(fitted, ShrinkToFit(fontSize, measured.height(), bandHeight));
    }
    g.BandFontSize = std::max(fontSize, int(kMinFontSize));

    // Labels are placed before drawing: a band label that does not fit its band at this
    // size, and a bound label that would cover one already placed, are left out.
    QFontMetrics labelMetrics(SizedFont(font(), g.BandFontSize), &backBuffer_);
    QFontMetrics boundMetrics(SizedFont(font(), bandHeight / 8), &backBuffer_);
    for (size_t i = 0; i < bands.size(); ++i) {
        const QRect& r = g.BandRects[i + 1];
        TSortingLabel label;
        label.Text = BandLabelText(bands[i].GroupNo, bands[i].Count);
        label.Rect = labelMetrics.boundingRect(r, Qt::AlignCenter, label.Text);
        label.Shown = label.Rect.width() <= r.width() && label.Rect.height() <= r.height();
        g.BandLabels.push_back(label);
        for (auto [value, x] :
             {std::pair{bands[i].MinW, r.x()}, std::pair{bands[i].MaxW, Right(r)}}) {
            TSortingLabel bound;
            bound.Text = FormatCurrency(value, 1) + QStringLiteral("克");
            int w = boundMetrics.horizontalAdvance(bound.Text), h = boundMetrics.height();
            bound.Rect = QRect(x - w / 2, top - h - 3, w, h);
            bound.Shown = std::none_of(
                g.BoundLabels.begin(), g.BoundLabels.end(),
                [&](const TSortingLabel& o) { return o.Shown && o.Rect.intersects(bound.Rect); });
            g.BoundLabels.push_back(bound);
        }
    }

    DrawMargin(p, g.BandRects.front());
    for (size_t i = 0; i < bands.size(); ++i)
        DrawBand(p, int(i));
    DrawMargin(p, g.BandRects.back());
}

void TWLSortingDisplay::DrawMargin(QPainter& p, const QRect& r) {
    p.fillRect(r, Qt::red);
    DrawDiagonals(p, r);
}

void TWLSortingDisplay::DrawBand(QPainter& p, int index) {
    const TSortingGeometry& g = geometry_;
    const TSortingBand& b = data_.Bands[size_t(index)];
    const QRect& r = g.BandRects[size_t(index) + 1];
    FillGradient(p, r, BandShade(WeightColour(b.MinW)), BandShade(WeightColour(b.MaxW)));
    p.setPen(QPen(kNavy, 0));
    p.drawLine(r.x(), r.y(), r.x(), Bottom(r) - 1);
    p.setPen(QPen(kNavy, 2));
    p.drawLine(Right(r), r.y(), Right(r), Bottom(r) - 1);

    const TSortingLabel& label = g.BandLabels[size_t(index)];
    if (label.Shown) {
        p.setFont(SizedFont(font(), g.BandFontSize));
        p.setPen(Qt::yellow);
        DrawNotedText(p, this, r, Qt::AlignCenter, label.Text);
    }
    p.setFont(SizedFont(font(), g.BandArea.height() / 8));
    p.setPen(Qt::white);
    for (size_t k = size_t(index) * 2; k < size_t(index) * 2 + 2; ++k)
        if (g.BoundLabels[k].Shown)
            DrawNotedText(p, this, g.BoundLabels[k].Rect, Qt::AlignLeft | Qt::AlignTop,
                          g.BoundLabels[k].Text);
}

void TWLSortingDisplay::DrawWeight(QPainter& p, Currency net) {
    const TSortingGeometry& g = geometry_;
    overlay_.BandIndex = FindSortingBand(data_.Bands, net);
    overlay_.Found = overlay_.BandIndex >= 0 && overlay_.BandIndex < int(data_.Bands.size());
    const QString verdict =
        (overlay_.Found ? QStringLiteral("净重：%1克") : QStringLiteral("剔除：%1克"))
            .arg(FormatCurrencyThousands(net, 1));
    const QColor letters = overlay_.Found ? kLime : QColor(Qt::black);
    if (!g.ScaleValid) {
        // No bands: nowhere to put the marker, the verdict alone.
        DrawStatus(p, verdict, Qt::red, letters);
        return;
    }

    const int x = g.MarkerX(net);
    const int top = g.BandArea.y(), bottom = Bottom(g.BandArea);
    const int c = g.PointerHeight, d = g.PointerHalf;
    overlay_.MarkerDrawn = true;
    overlay_.MarkerX = x;

    p.setPen(QPen(Qt::blue, 2));
    p.drawLine(x, top, x, bottom);

    const QRect& s = g.StatusRect;
    const QPolygon pointer({QPoint(x, bottom), QPoint(x - d, bottom + c), QPoint(s.x(), s.y()),
                            QPoint(s.x(), Bottom(s)), QPoint(Right(s), Bottom(s)),
                            QPoint(Right(s), s.y()), QPoint(x + d, bottom + c)});
    // The bobbin's colour, as dark or light as the verdict's letters need to be read.
    overlay_.Background = ReadableBackground(WeightColour(net), letters);
    p.setPen(QPen(Qt::white, 0));
    p.setBrush(overlay_.Background);
    p.drawPolygon(pointer);
    p.setBrush(Qt::NoBrush);

    DrawStatusText(p, verdict, letters);
    HighlightBand(p, overlay_.BandIndex, x);
}

void TWLSortingDisplay::HighlightBand(QPainter& p, int index, int x) {
    const TSortingGeometry& g = geometry_;
    const QRect& r = g.BandRects[size_t(index + 1)];
    // In a gap between bands the marker stands outside the highlighted right margin.
    int split = std::clamp(x, r.x(), Right(r));
    QRect leftPart = Ltrb(r.x(), r.y(), split, Bottom(r));
    QRect rightPart = Ltrb(split, r.y(), Right(r), Bottom(r));
    if (overlay_.Found) {
        FillGradient(p, leftPart, Qt::yellow, Qt::white);
        FillGradient(p, rightPart, Qt::white, Qt::yellow);
        const TSortingLabel& label = g.BandLabels[size_t(index)];
        if (label.Shown) {
            p.setFont(SizedFont(font(), g.BandFontSize));
            p.setPen(kGreen);
            DrawNotedText(p, this, r, Qt::AlignCenter, label.Text);
        }
    } else {
        FillGradient(p, leftPart, Qt::red, Qt::white);
        FillGradient(p, rightPart, Qt::white, Qt::red);
        DrawDiagonals(p, r);
    }
}

void TWLSortingDisplay::DrawStatus(QPainter& p, const QString& text, const QColor& background,
                                   const QColor& letters) {
    const QRect& s = geometry_.StatusRect;
    overlay_.Background = background;
    if (s.width() > 0 && s.height() > 0) {
        p.fillRect(s, background);
        p.setPen(QPen(Qt::white, 0));
        p.setBrush(Qt::NoBrush);
        p.drawRect(s.adjusted(0, 0, -1, -1));
    }
    DrawStatusText(p, text, letters);
}

void TWLSortingDisplay::DrawStatusText(QPainter& p, const QString& text, const QColor& letters) {
    const QRect& s = geometry_.StatusRect;
    int size = s.height() * 2 / 3;
    if (size >= kMinFontSize) {
        int width = QFontMetrics(SizedFont(font(), size), p.device()).horizontalAdvance(text);
        size = ShrinkToFit(size, width, s.width() * 8 / 10);
    }
    size = std::max(size, int(kMinFontSize));
    overlay_.StatusText = text;
    overlay_.TextColour = letters;
    overlay_.StatusFontSize = size;
    p.setFont(SizedFont(font(), size));
    p.setPen(letters);
    DrawNotedText(p, this, s, Qt::AlignCenter, text);
}
