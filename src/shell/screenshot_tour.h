// The demo's screenshot tour (SHW_SCREENSHOTS=<folder>): once the navigator is up, the
// program walks through every screen a user meets, saves a picture of each into the
// folder and ends. The operator guide and the README take their pictures from it.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class TfmMain;
class QWidget;

class TScreenshotTour : public QObject {
    Q_OBJECT
public:
    TScreenshotTour(TfmMain& window, QString folder);

    // Arms the tour from SHW_SCREENSHOTS; nullptr when the variable is not set.
    static TScreenshotTour* ArmFromEnvironment(TfmMain& window);

private:
    struct TStep {
        int DelayMs;
        std::function<void()> Act;
        // When set, the step waits (up to kMaxWaitMs more) until it answers true.
        std::function<bool()> Ready = {};
    };

    void Start();
    void RunNext();
    void RunWhenReady(const TStep& step, int waitedMs);
    void Save(QWidget* widget, const QString& name);
    // Saves the modal dialog that `open` brings up, then closes it with Escape.
    void SaveModal(const std::function<void()>& open, const QString& name);

    TfmMain& window_;
    const QString folder_;
    std::vector<TStep> steps_;
    size_t next_ = 0;
};
