#include "shell/contrast_check.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

bool Near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <=
           24;
}

// The colour most pixels of the area show, the text's own colour left out. Shades a
// gradient or a button face spreads over count as one (the average of a narrow band), so
// that a one-colour frame line does not outnumber them.
QColor Commonest(const QImage& picture, const QRect& area, const QColor& letters) {
    struct TBand {
        int Count = 0;
        qint64 R = 0, G = 0, B = 0;
    };
    QHash<int, TBand> bands;
    const QRect r = area.intersected(picture.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = QColor::fromRgb(picture.pixel(x, y));
            if (Near(c, letters))
                continue;
            TBand& band = bands[(c.red() >> 3) << 10 | (c.green() >> 3) << 5 | (c.blue() >> 3)];
            ++band.Count;
            band.R += c.red();
            band.G += c.green();
            band.B += c.blue();
        }
    const TBand* best = nullptr;
    for (auto it = bands.cbegin(); it != bands.cend(); ++it)
        if (!best || it.value().Count > best->Count)
            best = &it.value();
    if (!best)
        return letters;
    return QColor(int(best->R / best->Count), int(best->G / best->Count),
                  int(best->B / best->Count));
}

// The colour the text is drawn in: the widget's own text colour when the picture shows it,
// otherwise (a style sheet or the widget's painting chose another) the pixel that stands out
// most from the background, which the cores of the glyphs reach.
QColor DrawnLetters(const QImage& picture, const QRect& area, const QColor& background,
                    const QColor& declared, bool trustDeclared) {
    const QRect r = area.intersected(picture.rect());
    int seen = 0;
    // Pixels in bands of near shades: the anti-aliased edges of a thin stroke differ a little
    // from pixel to pixel, and only together do they show what colour the stroke is.
    struct TBand {
        int Count = 0;
        QColor Strongest;
        double Ratio = 0;
    };
    QHash<int, TBand> bands;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = QColor::fromRgb(picture.pixel(x, y));
            seen += Near(c, declared);
            TBand& band = bands[(c.red() >> 4) << 8 | (c.green() >> 4) << 4 | (c.blue() >> 4)];
            ++band.Count;
            if (const double ratio = ContrastRatio(c, background); ratio > band.Ratio) {
                band.Ratio = ratio;
                band.Strongest = c;
            }
        }
    if (trustDeclared && seen >= 1)
        return declared;
    // A colour a few stray pixels show (a frame's corner, an icon's edge) is not the text.
    QColor strongest = background;
    double best = 1;
    for (const TBand& band : std::as_const(bands))
        if (band.Count >= 3 && band.Ratio > best) {
            best = band.Ratio;
            strongest = band.Strongest;
        }
    return strongest;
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
        // A radio button or check box: its words, not the light circle or box beside them.
        QStyle::SubElement contents = QStyle::SE_CustomBase;
        if (qobject_cast<QRadioButton*>(w))
            contents = QStyle::SE_RadioButtonContents;
        else if (qobject_cast<QCheckBox*>(w))
            contents = QStyle::SE_CheckBoxContents;
        if (contents != QStyle::SE_CustomBase) {
            QStyleOptionButton option;
            option.initFrom(w);
            option.text = button->text();
            area = w->style()->subElementRect(contents, &option, w);
        }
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

std::vector<TContrastReading> MeasureContrast(QWidget* root, const QImage& picture) {
    std::vector<TContrastReading> readings;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    const double scale = picture.width() / double(std::max(1, root->width()));
    auto scaledOf = [&](const QRect& local) {
        return QRect(QPoint(qRound(local.left() * scale), qRound(local.top() * scale)),
                     QSize(qRound(local.width() * scale), qRound(local.height() * scale)));
    };
    // A text whose letters' colour is known: the pixels show the background.
    auto measure = [&](const QString& name, const QString& text, const QRect& local,
                       const QColor& declared) {
        const QRect scaled = scaledOf(local);
        if (text.trimmed().isEmpty() || !scaled.intersects(picture.rect()))
            return;
        TContrastReading r;
        r.Widget = name;
        r.Text = text.trimmed().left(40);
        r.Background = Commonest(picture, scaled, declared);
        r.Letters = DrawnLetters(picture, scaled, r.Background, declared, true);
        r.Ratio = ContrastRatio(r.Letters, r.Background);
        readings.push_back(r);
    };
    for (QWidget* w : widgets) {
        if (!w->isVisible() || w->window() != root->window())
            continue;
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        for (const TPaintedText& t : PaintedTextsOf(w))
            measure(name, t.Text, QRect(w->mapTo(root, t.Area.topLeft()), t.Area.size()),
                    t.Letters);
        if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
            // Each cell in sight, in its own letters: the model's, or the view's text colour
            // (the highlighted one for a selected cell).
            QWidget* port = view->viewport();
            const QAbstractItemModel* model = view->model();
            const QModelIndex rootIndex = view->rootIndex();
            for (int row = 0; row < model->rowCount(rootIndex); ++row)
                for (int col = 0; col < model->columnCount(rootIndex); ++col) {
                    const QModelIndex index = model->index(row, col, rootIndex);
                    const QRect cell = view->visualRect(index).intersected(port->rect());
                    // A row cut off at the edge shows too little of its text to judge.
                    if (cell.height() < view->fontMetrics().height() * 3 / 4 ||
                        cell.width() < view->fontMetrics().averageCharWidth() * 2)
                        continue;
                    const bool selected =
                        view->selectionModel() && view->selectionModel()->isSelected(index);
                    const QPalette::ColorGroup group = !view->isEnabled() ? QPalette::Disabled
                                                       : view->hasFocus() ? QPalette::Active
                                                                          : QPalette::Inactive;
                    QColor letters = view->palette().color(
                        group, selected ? QPalette::HighlightedText : QPalette::Text);
                    if (const QVariant fg = index.data(Qt::ForegroundRole);
                        fg.isValid() && !selected)
                        letters = fg.value<QBrush>().color();
                    measure(name, index.data(Qt::DisplayRole).toString(),
                            QRect(port->mapTo(root, cell.topLeft()), cell.size()), letters);
                }
        }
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
        const QColor declared =
            w->palette().color(w->isEnabled() ? QPalette::Active : QPalette::Disabled, role);
        // A button's picture may show the text's colour as well: there the pixels decide.
        const auto* button = qobject_cast<QAbstractButton*>(w);
        const bool trustDeclared = !button || button->icon().isNull();
        r.Background = Commonest(picture, scaled, declared);
        r.Letters = DrawnLetters(picture, scaled, r.Background, declared, trustDeclared);
        r.Ratio = ContrastRatio(r.Letters, r.Background);
        readings.push_back(r);
    }
    return readings;
}
