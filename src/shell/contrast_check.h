// How well the text of a screen stands out from what is behind it, measured on a picture of
// the screen: every visible label, button, edit and group title, its text colour against
// the colour most of its area shows (its background), as the WCAG contrast ratio.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <vector>

class QWidget;

// The WCAG 2 contrast ratio of two colours: 1 (the same) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);

struct TContrastReading {
    QString Widget; // object name, else class name
    QString Text;
    QColor Letters, Background;
    double Ratio = 0;
};

// One reading per text-bearing widget inside `root` (included) that shows on `picture`, a
// grab of `root`.
std::vector<TContrastReading> MeasureContrast(QWidget* root, const QImage& picture);

// Text smaller than WCAG's "large" text must reach this ratio.
inline constexpr double kMinContrast = 4.5;
