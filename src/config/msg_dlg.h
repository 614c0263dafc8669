// Operator messages. Every modal message box of the program goes through here, so a
// test can read what the operator would have been told and answer for them.
#pragma once

#include <QString>

enum class TMsgKind { Plain, Information, Error, Confirmation, Warning };
enum class TMsgButtons { Ok, OkCancel, YesNoCancel };
enum class TMsgResult { Ok, Cancel, Yes, No };

struct TMsgBox {
    TMsgKind Kind = TMsgKind::Plain;
    QString Text;
    QString Caption; // empty: the program's title
    TMsgButtons Buttons = TMsgButtons::Ok;
    TMsgResult Default = TMsgResult::Ok;
};

// An input box: a caption, a prompt and the text it starts with.
struct TInputBox {
    QString Caption;
    QString Prompt;
    QString Value;
};

class TMessageResponder {
public:
    virtual ~TMessageResponder() = default;
    virtual TMsgResult Respond(const TMsgBox& box) = 0;
    // True with the entered text in box.Value; false on Cancel. Without an operator: Cancel.
    virtual bool Input(TInputBox& box) { return false; }
};

// Installs the responder (nullptr: the built-in one, which writes the text to standard
// error and answers the box's default); returns the previous one. The caller keeps
// ownership. The GUI installs real message boxes at start-up.
TMessageResponder* SetMessageResponder(TMessageResponder* responder);

inline const QString kErrorCaption = QStringLiteral("错误");

TMsgResult MessageBox(const TMsgBox& box);
void ShowMessage(const QString& text);                           // plain, OK
void MsgInfo(const QString& text);                               // information, OK
bool MsgInfoOkCancel(const QString& text);                       // information, OK/Cancel
void MsgError(const QString& text, const QString& caption = {}); // error, OK
bool MsgConfirm(const QString& text); // confirmation, OK/Cancel (Cancel default): true on OK
bool MsgWarning(const QString& text); // warning, OK/Cancel (Cancel default): true on OK
// An input box starting with `value`; true (and the entered text in `value`) on OK.
bool InputQuery(const QString& caption, const QString& prompt, QString& value);
// Yes/No/Cancel with Yes the default (the "save changes?" questions).
TMsgResult MsgYesNoCancel(const QString& text, TMsgKind kind = TMsgKind::Confirmation);
