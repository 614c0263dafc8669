// The sorting display of the partitioned weighing workstation: the weight bands of the
// chosen class side by side as a horizontal scale with reject margins, a marker at the
// bobbin's weight with a pointer down to the verdict box, and the band that takes the
// bobbin highlighted. The static part (title, bands, bound labels, margins) is drawn into
// an off-screen picture only when the bands, the title or the size change; each paint
// copies it and draws the marker, pointer, verdict and highlight on top, so the repaint
// after every reading stays cheap and does not flicker.
//
// The display knows nothing of partition rules: the workstation hands it plain bands.
#pragma once

#include "frames/painted_texts.h"

#include "config/currency.h"

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

class QPainter;
class QPaintDevice;

// One weight band of the shown class, in the rule's stored order.
struct TSortingBand {
    Currency MinW;   // inclusive
    Currency MaxW;   // exclusive
    int GroupNo = 0; // the number its label shows (1-based)
    int Count = 0;   // bobbins sorted into it

    bool operator==(const TSortingBand&) const = default;
};

enum class TSortingState {
    Stopped,        // only the invitation to start
    WaitingForLoad, // sorting, the scale reads 0
    Unstable,       // sorting, the last reading has not settled
    Reading,        // sorting, a settled reading with its net weight
};

struct TSortingDisplayData {
    std::vector<TSortingBand> Bands;
    QString Target; // rule, class, lot and twist; see TWLSortingDisplay::TargetText
    TSortingState State = TSortingState::Stopped;
    Currency Net; // net weight of the reading (State Reading)
};

// The state to show for the workstation's sorting flag and last reading: an empty scale
// (net + tube = 0) waits for a bobbin, an unsettled reading waits for it to settle.
TSortingState SortingStateOf(bool sorting, bool stableReading, Currency net, Currency tubeWeight);

// The band that takes weight w, with the partition rules' lookup: -1 when there are no
// bands or w lies below the first band's minimum, the first band in stored order that
// holds w (MinW <= w < MaxW), or the band count when none does (above all bands, in a
// gap, or in bands that hold nothing).
int FindSortingBand(const std::vector<TSortingBand>& bands, Currency w);

// A text the static part draws and where.
struct TSortingLabel {
    QString Text;
    QRect Rect;
    bool Shown = false;
};

// Geometry of the static part, recomputed with every background drawing. Rectangles are
// Qt rectangles: x() is the left edge, x() + width() the right edge (exclusive).
struct TSortingGeometry {
    QSize Size;
    bool Sorting = false;
    QRect BandArea;
    bool ScaleValid = false; // at least one band
    Currency ScaleMin = Currency::Max();
    Currency ScaleMax = Currency::Min();
    Currency PixelsPerGram;                // four decimals; 0 when the bands have no width in grams
    std::vector<QRect> BandRects;          // left margin, the bands, right margin (empty: no scale)
    int BandFontSize = 0;                  // points
    std::vector<TSortingLabel> BandLabels; // one per band
    std::vector<TSortingLabel> BoundLabels; // the bound labels, in drawing order
    QRect StatusRect;
    int PointerHeight = 0; // c: from the band bottom to the pointer's shoulders
    int PointerHalf = 0;   // d: half the pointer's width at its shoulders

    // x of weight w on the scale, unclamped (band edges).
    int WeightX(Currency w) const;
    // The marker's x: WeightX clamped to [d, W - d].
    int MarkerX(Currency w) const;
};

// What the last paint drew over the static part.
struct TSortingOverlay {
    bool MarkerDrawn = false;
    int MarkerX = 0;
    int BandIndex = -1; // FindSortingBand of the net weight
    bool Found = false;
    QString StatusText; // the verdict or the waiting text; empty when stopped
    QColor TextColour;
    QColor Background; // of the status box (the pointer's fill for a verdict)
    int StatusFontSize = 0;
};

class TWLSortingDisplay : public QWidget {
    Q_OBJECT
public:
    // Smallest font of the band labels and of the status texts; a band too narrow for its
    // label at this size shows none.
    static constexpr int kMinFontSize = 6;

    explicit TWLSortingDisplay(QWidget* parent = nullptr);

    // "%s - %s %s %s" of the rule's name, the class caption, the lot number and the twist.
    static QString TargetText(const QString& ruleName, const QString& classCaption,
                              const QString& cyNo, const QString& cyDir);
    // The label of a band: its number and its counter.
    static QString BandLabelText(int groupNo, int count);

    // Replaces everything shown; the static part is redrawn only when the bands, the
    // target or stopped/sorting change.
    void SetData(const TSortingDisplayData& data);
    // Only the reading changes (every scale frame while sorting).
    void SetReading(TSortingState state, Currency net = {});
    const TSortingDisplayData& Data() const { return data_; }

    // Draws the whole display at `size` with `painter` (which paints on a device of that
    // size): the static part from the cache, redrawn first when stale, then the overlay.
    void Render(QPainter& painter, QSize size);
    // Drops the cached static part so that the next paint draws it anew.
    void InvalidateBackground() { backgroundValid_ = false; }

    const TSortingGeometry& Geometry() const { return geometry_; }
    const TSortingOverlay& Overlay() const { return overlay_; }
    // How often the static part has been drawn (it should be rare while sorting).
    int BackgroundDrawCount() const { return backgroundDraws_; }

signals:
    // A click anywhere starts or stops sorting.
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void DrawBackground(QSize size, qreal dpr);
    void DrawBand(QPainter& p, int index);
    void DrawMargin(QPainter& p, const QRect& r);
    void DrawWeight(QPainter& p, Currency net);
    void HighlightBand(QPainter& p, int index, int x);
    void DrawStatus(QPainter& p, const QString& text, const QColor& background,
                    const QColor& letters);
    void DrawStatusText(QPainter& p, const QString& text, const QColor& letters);
    QColor WeightColour(Currency w) const;

    TSortingDisplayData data_;
    QPixmap backBuffer_;
    std::vector<TPaintedText> backgroundTexts_; // drawn into backBuffer_
    bool backgroundValid_ = false;
    int backgroundDraws_ = 0;
    TSortingGeometry geometry_;
    TSortingOverlay overlay_;
    bool pressed_ = false;
};
