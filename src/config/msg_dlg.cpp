/*
 * Sends message boxes and input boxes to the installed responder, or to the console one when none
 * is set. The helper functions fill in kind, buttons and default answer, then reduce the result to
 * what their caller needs. The responder pointer is atomic, but the object behind it must stay
 * alive while a call may still use it.
 */
#include "config/msg_dlg.h"

#include <atomic>
#include <cstdio>

namespace {

// Without a GUI (tools, services) a box becomes a line on standard error and the
// box's default answer, so nothing waits for an operator who is not there.
class TConsoleResponder : public TMessageResponder {
public:
    TMsgResult Respond(const TMsgBox& box) override {
        std::fprintf(stderr, "%s\n", box.Text.toLocal8Bit().constData());
        return box.Default;
    }
};

TConsoleResponder gConsole;
std::atomic<TMessageResponder*> gResponder{nullptr};

} // namespace

TMessageResponder* SetMessageResponder(TMessageResponder* responder) {
    return gResponder.exchange(responder);
}

TMsgResult MessageBox(const TMsgBox& box) {
    TMessageResponder* r = gResponder.load();
    return (r ? r : &gConsole)->Respond(box);
}

bool InputQuery(const QString& caption, const QString& prompt, QString& value) {
    TMessageResponder* r = gResponder.load();
    // The responder works on a copy, so value is unchanged on Cancel. The console responder
    // inherits Input, which answers Cancel.
    TInputBox box{caption, prompt, value};
    if (!(r ? r : &gConsole)->Input(box))
        return false;
    value = box.Value;
    return true;
}

void ShowMessage(const QString& text) {
    MessageBox({TMsgKind::Plain, text, {}, TMsgButtons::Ok, TMsgResult::Ok});
}

void MsgInfo(const QString& text) {
    MessageBox({TMsgKind::Information, text, {}, TMsgButtons::Ok, TMsgResult::Ok});
}

bool MsgInfoOkCancel(const QString& text) {
    // The default is Ok here, so with the console responder the caller goes ahead, whereas
    // MsgConfirm and MsgWarning then return false.
    return MessageBox({TMsgKind::Information, text, {}, TMsgButtons::OkCancel, TMsgResult::Ok}) ==
           TMsgResult::Ok;
}

void MsgError(const QString& text, const QString& caption) {
    MessageBox({TMsgKind::Error, text, caption, TMsgButtons::Ok, TMsgResult::Ok});
}

bool MsgConfirm(const QString& text) {
    return MessageBox(
               {TMsgKind::Confirmation, text, {}, TMsgButtons::OkCancel, TMsgResult::Cancel}) ==
           TMsgResult::Ok;
}

bool MsgWarning(const QString& text) {
    return MessageBox({TMsgKind::Warning, text, {}, TMsgButtons::OkCancel, TMsgResult::Cancel}) ==
           TMsgResult::Ok;
}

TMsgResult MsgYesNoCancel(const QString& text, TMsgKind kind) {
    return MessageBox({kind, text, {}, TMsgButtons::YesNoCancel, TMsgResult::Yes});
}
