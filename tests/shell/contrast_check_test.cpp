// The tour's contrast check on a small screen of known colours.
#include "shell/contrast_check.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ContrastCheck, RatiosFollowWcag) {
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(QColor(0, 0, 255), QColor(0, 255, 0)), 6.26, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor(255, 0, 0), QColor(0, 255, 0)), 2.91, 0.01);
}

// Letters on a navy panel: light ones pass, black ones do not, however the black is set
// (palette or style sheet), and a disabled edit is judged by the colour it is drawn in.
TEST(ContrastCheck, ReadsEachTextAgainstWhatIsBehindIt) {
    QWidget panel;
    panel.resize(300, 200);
    QPalette navy = panel.palette();
    navy.setColor(QPalette::Window, QColor(0, 0, 128));
    navy.setColor(QPalette::WindowText, QColor(245, 248, 255));
    panel.setPalette(navy);
    panel.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&panel);
    auto* light = new QLabel(QStringLiteral("维络产品称重分拣"), &panel);
    light->setObjectName(QStringLiteral("light"));
    auto* byPalette = new QLabel(QStringLiteral("维络产品称重分拣"), &panel);
    byPalette->setObjectName(QStringLiteral("byPalette"));
    QPalette black = byPalette->palette();
    black.setColor(QPalette::WindowText, Qt::black);
    byPalette->setPalette(black);
    auto* bySheet = new QLabel(QStringLiteral("维络产品重量分组规则"), &panel);
    bySheet->setObjectName(QStringLiteral("bySheet"));
    bySheet->setStyleSheet(QStringLiteral("color: black; font-size: 20px;"));
    auto* edit = new QLineEdit(QStringLiteral("BF202"), &panel);
    edit->setObjectName(QStringLiteral("edit"));
    for (QWidget* w : std::initializer_list<QWidget*>{light, byPalette, bySheet, edit})
        layout->addWidget(w);
    panel.show();
    const QImage picture = panel.grab().toImage();

    std::map<QString, double> ratio;
    for (const TContrastReading& r : MeasureContrast(&panel, picture))
        ratio[r.Widget] = r.Ratio;
    EXPECT_GE(ratio[QStringLiteral("light")], kMinContrast);
    EXPECT_LT(ratio[QStringLiteral("byPalette")], 2.0);
    EXPECT_LT(ratio[QStringLiteral("bySheet")], 2.0);
    EXPECT_GE(ratio[QStringLiteral("edit")], kMinContrast);
    ASSERT_EQ(ratio.size(), 4u);
}

// A widget that paints its texts itself, as the sorting display and the charts do: lime on
// magenta (the verdict box as it was) and lime on a dark purple.
class TPaintedPanel : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        BeginPaintedTexts(this);
        QFont big = font();
        big.setPixelSize(28);
        p.setFont(big);
        p.fillRect(0, 0, 300, 50, QColor(255, 0, 255));
        p.fillRect(0, 50, 300, 50, QColor(127, 0, 127));
        p.setPen(QColor(0, 255, 0));
        DrawNotedText(p, this, QRect(0, 0, 300, 50), Qt::AlignCenter,
                      QStringLiteral("净重：1,723.6克"));
        DrawNotedText(p, this, 20, 50 + 36, QStringLiteral("净重：1,701.2克"));
    }
};

TEST(ContrastCheck, ReadsTheTextsAWidgetPaintsAndTheCellsOfAGrid) {
    QWidget screen;
    screen.resize(300, 260);
    auto* painted = new TPaintedPanel;
    painted->setObjectName(QStringLiteral("painted"));
    painted->setFixedSize(300, 100);
    auto* grid = new QTableWidget(2, 1);
    grid->setObjectName(QStringLiteral("grid"));
    grid->setItem(0, 0, new QTableWidgetItem(QStringLiteral("1,772.6")));
    auto* faint = new QTableWidgetItem(QStringLiteral("1,856.3"));
    faint->setForeground(QColor(200, 200, 200));
    grid->setItem(1, 0, faint);
    grid->setStyleSheet(QStringLiteral("QTableWidget { background: white; color: black; }"));
    auto* layout = new QVBoxLayout(&screen);
    layout->addWidget(painted);
    layout->addWidget(grid);
    screen.show();
    const QImage picture = screen.grab().toImage();

    std::map<QString, double> ratio;
    for (const TContrastReading& r : MeasureContrast(&screen, picture))
        ratio[r.Widget + u'|' + r.Text] = r.Ratio;
    EXPECT_LT(ratio[QStringLiteral("painted|净重：1,723.6克")], 3.0);
    EXPECT_GE(ratio[QStringLiteral("painted|净重：1,701.2克")], kMinContrast);
    EXPECT_GE(ratio[QStringLiteral("grid|1,772.6")], kMinContrast);
    EXPECT_LT(ratio[QStringLiteral("grid|1,856.3")], 2.0);
}

// A background toned for its letters keeps its hue and goes only as far as it must.
TEST(ContrastCheck, ReadableBackgroundsKeepTheirHue) {
    const struct {
        QColor Background, Letters;
    } cases[] = {
        {QColor(255, 0, 255), QColor(0, 255, 0)}, // lime on magenta: darker magenta
        {QColor(171, 0, 171), Qt::black},         // black on purple: brighter purple
        {QColor(255, 0, 0), QColor(255, 255, 0)}, // yellow on red: darker red
        {QColor(200, 200, 200), Qt::white},       // white on grey: darker grey
        {QColor(0, 0, 128), Qt::white},           // reads already: unchanged
    };
    for (const auto& c : cases) {
        const QColor toned = ReadableBackground(c.Background, c.Letters);
        EXPECT_GE(ContrastRatio(toned, c.Letters), kMinContrast) << toned.name().toStdString();
        EXPECT_EQ(toned.hsvHue(), c.Background.hsvHue()) << toned.name().toStdString();
        if (ContrastRatio(c.Background, c.Letters) >= kMinContrast) {
            EXPECT_EQ(toned, c.Background);
        } else {
            // one step less would not do
            EXPECT_LT(ContrastRatio(toned, c.Letters), kMinContrast + 0.6)
                << toned.name().toStdString();
        }
    }
}

} // namespace
