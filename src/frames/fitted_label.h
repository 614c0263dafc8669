// The top display of the scale screens: a port error or a scale message can be longer than
// the screen is wide. What does not fit ends in "…" instead of pushing the screen's title
// and the rest of the row aside; the whole text is in the tooltip and, once, in the log.
#pragma once

#include <QLabel>

class TFittedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;
    // The text as it is drawn in the label's present width.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString logged_; // the last cut text written to the log
};
