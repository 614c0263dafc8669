#include "shell/contrast_check.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

double Channel(int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c) {
    return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

// The colour most pixels of the area show.
QColor Commonest(const QImage& picture, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect r = area.intersected(picture.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor::fromRgb(best);
}

// The colour the text is drawn in: the widget's own text colour when the picture shows it,
// otherwise (a style sheet or the widget's painting chose another) the pixel that stands out
// most from the background, which the cores of the glyphs reach.
QColor DrawnLetters(const QImage& picture, const QRect& area, const QColor& background,
                    const QColor& declared) {
    const QRect r = area.intersected(picture.rect());
    int seen = 0;
    QColor strongest = background;
    double best = 1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = QColor::fromRgb(picture.pixel(x, y));
            if (std::abs(c.red() - declared.red()) + std::abs(c.green() - declared.green()) +
                    std::abs(c.blue() - declared.blue()) <=
                24)
                ++seen;
            const double ratio = ContrastRatio(c, background);
            if (ratio > best) {
                best = ratio;
                strongest = c;
            }
        }
    return seen >= 3 ? declared : strongest;
}

// The text a widget shows and the palette role it is written with; empty when none.
QString TextOf(QWidget* w, QPalette::ColorRole& role, QRect& area) {
    area = w->rect();
    if (auto* label = qobject_cast<QLabel*>(w)) {
        role = w->foregroundRole();
        return label->pixmap().isNull() ? label->text() : QString();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        role = QPalette::Text;
        return edit->text();
    }
    if (auto* box = qobject_cast<QComboBox*>(w)) {
        role = box->isEditable() ? QPalette::Text : QPalette::ButtonText;
        return box->currentText();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        role = w->foregroundRole();
        return button->text();
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
        // The title line only: the rest of the box is other widgets' business.
        role = QPalette::WindowText;
        area = QRect(0, 0, w->width(), w->fontMetrics().height());
        return group->title();
    }
    return {};
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<TContrastReading> MeasureContrast(QWidget* root, const QImage& picture) {
    std::vector<TContrastReading> readings;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    const double scale = picture.width() / double(std::max(1, root->width()));
    for (QWidget* w : widgets) {
        if (!w->isVisible() || w->window() != root->window())
            continue;
        QPalette::ColorRole role = QPalette::WindowText;
        QRect area;
        const QString text = TextOf(w, role, area).trimmed();
        if (text.isEmpty())
            continue;
        const QRect local(w->mapTo(root, area.topLeft()), area.size());
        const QRect scaled(QPoint(qRound(local.left() * scale), qRound(local.top() * scale)),
                           QSize(qRound(local.width() * scale), qRound(local.height() * scale)));
        if (!scaled.intersects(picture.rect()))
            continue;
        TContrastReading r;
        r.Widget = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                             : w->objectName();
        r.Text = text.left(40);
        r.Background = Commonest(picture, scaled);
        r.Letters = DrawnLetters(
            picture, scaled, r.Background,
            w->palette().color(w->isEnabled() ? QPalette::Active : QPalette::Disabled, role));
        r.Ratio = ContrastRatio(r.Letters, r.Background);
        readings.push_back(r);
    }
    return readings;
}
