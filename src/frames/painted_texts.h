// Texts a widget paints itself (a chart's labels, the sorting display's verdict) are no
// child widgets a screen check could find: the widget notes each one where and in which
// colour it drew it, so that the contrast of every text the operator reads can be measured.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;
class QWidget;

struct TPaintedText {
    QRect Area; // in the widget's coordinates
    QString Text;
    QColor Letters;
};

// Forgets what `widget` noted at its last paint; called when a paint starts.
void BeginPaintedTexts(const QWidget* widget);
// Draws as QPainter::drawText does, in the painter's pen colour, and notes it for `widget`.
void DrawNotedText(QPainter& p, const QWidget* widget, const QRect& rect, int flags,
                   const QString& text);
// At baseline (x, y).
void DrawNotedText(QPainter& p, const QWidget* widget, int x, int y, const QString& text);
// Notes a text drawn earlier (an off-screen background copied again).
void NotePaintedText(const QWidget* widget, const TPaintedText& text);
// What `widget` noted since its last paint started.
std::vector<TPaintedText> PaintedTextsOf(const QWidget* widget);

// The WCAG 2 contrast ratio of two colours: 1 (the same) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);
// Text smaller than WCAG's "large" text must reach this ratio.
inline constexpr double kMinContrast = 4.5;
// `background` made dark or light enough for `letters` to reach kMinContrast, its hue kept:
// the colour still says what it said (which band, which verdict), only readably.
QColor ReadableBackground(const QColor& background, const QColor& letters);
