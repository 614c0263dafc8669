// The live view of a scale link in the serial settings dialog: the bytes as they arrive (hex
// and printable text), the readings as the chosen protocol decodes them and the count of
// what could not be read, so that a new scale can be connected at the dialog.
#pragma once

#include "scale/comm_utils.h"

#include <QGroupBox>

#include <memory>

class QLabel;
class QPlainTextEdit;
class TScaleSource;
class TCommPort;
struct TScaleReading;

class TCommMonitorBox : public QGroupBox {
    Q_OBJECT
public:
    explicit TCommMonitorBox(QWidget* parent = nullptr);
    ~TCommMonitorBox() override;

    // Watches `params` from now on (the port opened with them, for this box alone); an
    // empty port name stops watching. The port is the box's until Stop or its end.
    void Watch(const TCommParams& params);
    void Stop();
    bool Watching() const;
    const TCommParams& Watched() const { return params_; }
    // The lines of hex and text shown; the most recent bytes at the end.
    static constexpr int kRawLines = 200;
    static constexpr int kReadingLines = 200;

private:
    void ShowState(TCommPort* port);
    void ShowBytes();
    void ShowReading(const TScaleReading& reading);
    void ShowCounts();

    std::unique_ptr<TScaleSource> source_;
    TCommParams params_;
    QLabel* lbMonitorState_;
    QLabel* lbMonitorCounts_;
    QPlainTextEdit* mmRawBytes_;
    QPlainTextEdit* mmReadings_;
    QByteArray pendingLine_; // bytes of the raw view's last, unfinished line
    int64_t bytes_ = 0;
    int64_t readings_ = 0;
};
