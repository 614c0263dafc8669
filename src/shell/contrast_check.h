// How well the text of a screen stands out from what is behind it, measured on a picture of
// the screen: every visible label, button, edit and group title, its text colour against
// the colour most of its area shows (its background), as the WCAG contrast ratio; the cells
// of lists and grids and the texts a widget paints itself (charts, the sorting display) too.
#pragma once

#include "frames/painted_texts.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <vector>

class QWidget;

struct TContrastReading {
    QString Widget; // object name, else class name
    QString Text;
    QColor Letters, Background;
    double Ratio = 0;
};

// One reading per text-bearing widget inside `root` (included) that shows on `picture`, a
// grab of `root`.
std::vector<TContrastReading> MeasureContrast(QWidget* root, const QImage& picture);
