// The distribution of a weight group's net weights for the people at the scale: a
// histogram with the proposed sorting window marked, and n, mean, standard deviation,
// minimum, maximum and Cpk against the window. Computed when the group changes, painted
// when the event loop gets to it, so a bobbin is recorded without waiting for the picture.
#pragma once

#include "weighing/lcy_weight_group_model.h"

#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class TWeightHistogram : public QWidget {
    Q_OBJECT
public:
    explicit TWeightHistogram(QWidget* parent = nullptr);

    // `window` with no bobbin marks nothing. Without a group the histogram is empty.
    void ShowGroup(const TLCYWeightGroupModel* group, const TPreFilterResult& window);
    // Nets given as distinct values with their counts (the analysis of the shared records),
    // with the window [windowMin, windowMax) when `hasWindow`.
    void ShowCells(const std::vector<TGroupedWeight>& cells, bool hasWindow, Currency windowMin,
                   Currency windowMax);

    int Count() const { return count_; }
    const TWeightStatistics& Stats() const { return stats_; }
    std::optional<double> Cpk() const { return cpk_; }
    Currency BinWidth() const { return binWidth_; }
    Currency FirstBin() const { return firstBin_; }
    const std::vector<int>& Bins() const { return bins_; }
    // The statistics as shown: "n", "平均", "标准差", "最小", "最大", "Cpk" with their values.
    QStringList StatisticsLines() const;

    QSize sizeHint() const override { return {260, 140}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The empty bins over the nets and the window.
    void Frame();
    // ... filled: `each` hands every (net, count) to its argument.
    template <class Each> void Bin(const Each& each);

    int count_ = 0;
    TWeightStatistics stats_;
    std::optional<double> cpk_;
    bool hasWindow_ = false;
    Currency windowMin_, windowMax_;
    Currency firstBin_;
    Currency binWidth_;
    std::vector<int> bins_;
};
