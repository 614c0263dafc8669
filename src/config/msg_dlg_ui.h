// The GUI's message boxes; installed by the program at start-up.
#pragma once

#include "config/msg_dlg.h"

class TWidgetMessageResponder : public TMessageResponder {
public:
    TMsgResult Respond(const TMsgBox& box) override;
    bool Input(TInputBox& box) override;
};
