/*
 * Keeps a table's columns within the width of its viewport by shrinking chosen columns, but not
 * below the room their titles need. An event filter recomputes the widths on each resize, starting
 * from the preferred widths, so columns grow back when the view does.
 */
#include "frames/column_fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

#include <algorithm>
#include <numeric>

namespace {

// Room a title needs besides its letters (the header's margins and sort mark space).
constexpr int kTitlePadding = 16;

class TColumnFitter : public QObject {
public:
    // The view is the parent and so deletes the fitter, which is why FitColumnsToView keeps no
    // pointer.
    TColumnFitter(QTableView* view, std::vector<int> widths, std::vector<int> flexible)
        : QObject(view), view_(view), widths_(std::move(widths)), flexible_(std::move(flexible)) {
        view_->viewport()->installEventFilter(this);
        Fit();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            Fit();
        // The event goes on to the view, which must still handle its own resize.
        return false;
    }

private:
    void Fit() {
        QHeaderView* header = view_->horizontalHeader();
        QFont bold = header->font(); // a highlighted title is drawn bold
        bold.setBold(true);
        const QFontMetrics fm(bold);
        std::vector<int> floors;
        for (int c : flexible_) {
            const QString title = view_->model()
                                      ? view_->model()->headerData(c, Qt::Horizontal).toString()
                                      : QString();
            // One floor per flexible column, in the same order: FittedColumnWidths pairs them by
            // index.
            floors.push_back(fm.horizontalAdvance(title) + kTitlePadding);
        }
        const std::vector<int> fitted =
            FittedColumnWidths(widths_, flexible_, floors, view_->viewport()->width());
        for (int c = 0; c < int(fitted.size()); ++c)
            if (header->sectionSize(c) != fitted[size_t(c)])
                header->resizeSection(c, fitted[size_t(c)]);
    }

    QTableView* view_;
    const std::vector<int> widths_;
    const std::vector<int> flexible_;
};

} // namespace

// Widths 100, 100, 100 with columns 1 and 2 flexible, floors 80 and 40 and 240 available: the
// first round cuts 20 and 30, the second 10 more from column 2, giving 100, 80, 60.
std::vector<int> FittedColumnWidths(const std::vector<int>& widths,
                                    const std::vector<int>& flexible,
                                    const std::vector<int>& floors, int available) {
    std::vector<int> fitted = widths;
    int excess = std::accumulate(widths.begin(), widths.end(), 0) - available;
    // Each round takes an even share from the columns still above their floors.
    while (excess > 0) {
        std::vector<size_t> open;
        for (size_t i = 0; i < flexible.size(); ++i) {
            const auto c = size_t(flexible[i]);
            if (c < fitted.size() && fitted[c] > floors[i])
                open.push_back(i);
        }
        // With every flexible column at its floor, the result stays wider than the view.
        if (open.empty())
            break;
        // At least 1, since an excess of 2 over 3 columns would give 0 and the loop would never
        // end.
        const int share = std::max(1, excess / int(open.size()));
        for (size_t i : open) {
            const auto c = size_t(flexible[i]);
            const int cut = std::min({share, fitted[c] - floors[i], excess});
            fitted[c] -= cut;
            excess -= cut;
        }
    }
    return fitted;
}

void FitColumnsToView(QTableView* view, std::vector<int> widths, std::vector<int> flexible) {
    new TColumnFitter(view, std::move(widths), std::move(flexible));
}
