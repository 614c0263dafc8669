#include "weighing/weight_histogram.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int kMaxBins = 40;
constexpr int kStatsWidth = 118;

// 0.1 g, 0.2 g, 0.5 g, 1 g, ... 1000 g: bars whose edges read as round numbers.
Currency NiceBinWidth(Currency span) {
    static const int64_t steps[] = {1, 2, 5};
    for (int64_t decade = Currency::kScale / 10;; decade *= 10)
        for (int64_t step : steps) {
            const Currency w = Currency::FromRaw(step * decade);
            if (span.Raw() / w.Raw() < kMaxBins || decade > Currency::kScale * 100000)
                return w;
        }
}

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

TWeightHistogram::TWeightHistogram(QWidget* parent) : QWidget(parent) {
    setMinimumSize(200, 140);
    // The records grid beside it takes the height; the picture needs no more than this.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TWeightHistogram::Frame() {
    Currency lo = stats_.MinNet, hi = stats_.MaxNet;
    if (hasWindow_) {
        lo = std::min(lo, windowMin_);
        hi = std::max(hi, windowMax_);
    }
    binWidth_ = NiceBinWidth(hi - lo);
    firstBin_ = Currency::FromRaw(FloorDiv(lo.Raw(), binWidth_.Raw()) * binWidth_.Raw());
    bins_.assign(size_t((hi - firstBin_).Raw() / binWidth_.Raw() + 1), 0);
}

template <class Each> void TWeightHistogram::Bin(const Each& each) {
    Frame();
    each([this](Currency net, int n) {
        bins_[size_t((net - firstBin_).Raw() / binWidth_.Raw())] += n;
    });
}

void TWeightHistogram::ShowGroup(const TLCYWeightGroupModel* group,
                                 const TPreFilterResult& window) {
    count_ = group ? group->Count() : 0;
    stats_ = TWeightStatistics();
    bins_.clear();
    hasWindow_ = group && window.Count > 0;
    windowMin_ = window.RangeMin;
    windowMax_ = window.RangeMax;
    cpk_.reset();
    if (count_ > 0) {
        group->Statistics(stats_);
        if (hasWindow_)
            cpk_ = ProcessCapability(stats_, windowMin_, windowMax_);
        Frame();
        bins_ = group->CountInBins(firstBin_, binWidth_, bins_.size());
    }
    update();
}

void TWeightHistogram::ShowCells(const std::vector<TGroupedWeight>& cells, bool hasWindow,
                                 Currency windowMin, Currency windowMax) {
    int64_t count = 0;
    for (const TGroupedWeight& c : cells)
        count += std::max(c.Count, 0);
    count_ = int(std::min<int64_t>(count, INT32_MAX));
    stats_ = TWeightStatistics();
    bins_.clear();
    hasWindow_ = hasWindow && windowMin < windowMax;
    windowMin_ = windowMin;
    windowMax_ = windowMax;
    cpk_.reset();
    if (count_ > 0) {
        stats_ = CellStatistics(cells);
        if (hasWindow_)
            cpk_ = ProcessCapability(stats_, windowMin_, windowMax_);
        Bin([&cells](const auto& add) {
            for (const TGroupedWeight& c : cells)
                if (c.Count > 0)
                    add(c.Weight, c.Count);
        });
    }
    update();
}

QStringList TWeightHistogram::StatisticsLines() const {
    auto weight = [this](Currency v) {
        return count_ > 0 ? FormatCurrencyThousands(v, 1) : QStringLiteral("-");
    };
    return {
        QStringLiteral("n：%1").arg(count_),
        QStringLiteral("平均：%1").arg(weight(stats_.AvgNet)),
        QStringLiteral("标准差：%1")
            .arg(count_ > 0 ? FormatCurrency(stats_.StdDevNet, 2) : QStringLiteral("-")),
        QStringLiteral("最小：%1").arg(weight(stats_.MinNet)),
        QStringLiteral("最大：%1").arg(weight(stats_.MaxNet)),
        QStringLiteral("Cpk：%1").arg(cpk_ ? QString::number(*cpk_, 'f', 2) : QStringLiteral("-")),
    };
}

void TWeightHistogram::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QFontMetrics fm(font());
    const int line = fm.height();

    // The figures on the right, the picture on the left.
    const QStringList lines = StatisticsLines();
    const int statsX = width() - kStatsWidth + 6;
    p.setPen(Qt::black);
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(statsX, 4 + line * i + fm.ascent(), lines[i]);

    const QRect chart(6, 6, width() - kStatsWidth - 10, height() - 12 - line);
    p.setPen(QColor(160, 160, 160));
    p.drawLine(chart.bottomLeft(), chart.bottomRight());
    if (bins_.empty()) {
        p.drawText(chart, Qt::AlignCenter, QStringLiteral("没有称重记录"));
        return;
    }
    const double span = double(binWidth_.Raw()) * double(bins_.size());
    auto xOf = [&](Currency w) {
        return chart.left() + int(double((w - firstBin_).Raw()) / span * chart.width());
    };
    if (hasWindow_) {
        const int x0 = xOf(windowMin_), x1 = xOf(windowMax_);
        p.fillRect(QRect(x0, chart.top(), std::max(1, x1 - x0), chart.height()),
                   QColor(200, 240, 200));
        p.setPen(QPen(QColor(0, 128, 0), 1, Qt::DashLine));
        p.drawLine(x0, chart.top(), x0, chart.bottom());
        p.drawLine(x1, chart.top(), x1, chart.bottom());
    }
    const int most = *std::max_element(bins_.begin(), bins_.end());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 110, 180));
    for (size_t i = 0; i < bins_.size(); ++i) {
        if (bins_[i] == 0)
            continue;
        const Currency from = firstBin_ + binWidth_.MulInt(int64_t(i));
        const int x0 = xOf(from), x1 = xOf(from + binWidth_);
        const int h = std::max(1, int(double(bins_[i]) / most * (chart.height() - 2)));
        p.drawRect(QRect(x0, chart.bottom() - h, std::max(1, x1 - x0 - 1), h));
    }
    p.setPen(Qt::black);
    const Currency last = firstBin_ + binWidth_.MulInt(int64_t(bins_.size()));
    const int textY = chart.bottom() + 2 + fm.ascent();
    p.drawText(chart.left(), textY, FormatCurrency(firstBin_, 1));
    const QString right = FormatCurrency(last, 1);
    p.drawText(chart.right() - fm.horizontalAdvance(right), textY, right);
}
