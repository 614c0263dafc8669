#include "frames/painted_texts.h"

#include <QHash>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// GUI thread only, as painting is.
QHash<const QWidget*, std::vector<TPaintedText>>& Noted() {
    static QHash<const QWidget*, std::vector<TPaintedText>> noted;
    return noted;
}

void Note(const QWidget* widget, const QRect& area, const QString& text, const QColor& letters) {
    auto& noted = Noted();
    if (!noted.contains(widget))
        QObject::connect(widget, &QObject::destroyed, widget, [widget] { Noted().remove(widget); });
    noted[widget].push_back({area, text, letters});
}

} // namespace

void BeginPaintedTexts(const QWidget* widget) {
    if (auto it = Noted().find(widget); it != Noted().end())
        it->clear();
}

void DrawNotedText(QPainter& p, const QWidget* widget, const QRect& rect, int flags,
                   const QString& text) {
    QRect drawn;
    p.drawText(rect, flags, text, &drawn);
    Note(widget, p.transform().mapRect(drawn), text, p.pen().color());
}

void DrawNotedText(QPainter& p, const QWidget* widget, int x, int y, const QString& text) {
    p.drawText(x, y, text);
    const QFontMetrics fm = p.fontMetrics();
    const QRect drawn(x, y - fm.ascent(), fm.horizontalAdvance(text), fm.height());
    Note(widget, p.transform().mapRect(drawn), text, p.pen().color());
}

void NotePaintedText(const QWidget* widget, const TPaintedText& text) {
    Note(widget, text.Area, text.Text, text.Letters);
}

std::vector<TPaintedText> PaintedTextsOf(const QWidget* widget) {
    return Noted().value(widget);
}

namespace {

double Channel(int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c) {
    return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableBackground(const QColor& background, const QColor& letters) {
    QColor c = background.toHsv();
    int h = c.hsvHue(), s = c.hsvSaturation(), v = c.value();
    const bool darken = Luminance(letters) > Luminance(background);
    while (ContrastRatio(c, letters) < kMinContrast) {
        if (darken) {
            if (v == 0)
                break;
            v = std::max(0, v - 4);
        } else if (v < 255) {
            v = std::min(255, v + 4);
        } else if (s > 0) {
            s = std::max(0, s - 8); // toward white once the colour is as bright as it goes
        } else {
            break;
        }
        c = QColor::fromHsv(h, s, v);
    }
    return c.toRgb();
}
