// The GUI's message boxes; installed by the program at start-up.
#pragma once

#include "config/msg_dlg.h"

#include <utility>

class TWidgetMessageResponder : public TMessageResponder {
public:
    // `caption` heads boxes that name none (empty: the application's display name).
    explicit TWidgetMessageResponder(QString caption = {}) : caption_(std::move(caption)) {}
    TMsgResult Respond(const TMsgBox& box) override;
    bool Input(TInputBox& box) override;

private:
    QString caption_;
};
