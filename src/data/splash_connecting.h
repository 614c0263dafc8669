// The small "connecting" window shown while the database module connects.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class TfmConnecting;
}

class TfmConnecting : public QWidget {
public:
    explicit TfmConnecting(QWidget* parent = nullptr);
    ~TfmConnecting() override;

private:
    std::unique_ptr<Ui::TfmConnecting> ui_;
};

// Makes the database module show TfmConnecting and the hourglass while it connects, and its
// failures in an error box.
void InstallConnectingSplash();
