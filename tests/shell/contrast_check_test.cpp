// The tour's contrast check on a small screen of known colours.
#include "shell/contrast_check.h"

#include <QLabel>
#include <QLineEdit>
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

} // namespace
