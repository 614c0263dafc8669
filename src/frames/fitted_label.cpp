#include "frames/fitted_label.h"

#include "config/log_writer.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

QSize TFittedLabel::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    return {fontMetrics().averageCharWidth() * 4, hint.height()};
}

QString TFittedLabel::ShownText() const {
    const int width = contentsRect().width() - 2 * margin() - 2 * indent();
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, width));
}

void TFittedLabel::paintEvent(QPaintEvent*) {
    const QString shown = ShownText();
    const bool cut = shown != text();
    const QString tip = cut ? text() : QString();
    if (toolTip() != tip)
        setToolTip(tip);
    if (cut && logged_ != text()) {
        logged_ = text();
        LogInfo(QStringLiteral("顶部显示的文字过长，完整内容：%1").arg(text()));
    }
    QPainter p(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
    drawFrame(&p);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&p, area, int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shown, foregroundRole());
}
