/*
 * Shows the program's message boxes and one-line text prompts as modal Qt dialogs. Respond
 * translates the request's kind and button set into Qt's values, blocks in exec, and translates
 * the pressed button back. Input edits the caller's box in place. Both use the active window as
 * parent, so the dialog stays above it.
 */
#include "config/msg_dlg_ui.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

TMsgResult TWidgetMessageResponder::Respond(const TMsgBox& box) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (box.Kind) {
    case TMsgKind::Plain:
        icon = QMessageBox::NoIcon;
        break;
    case TMsgKind::Information:
        icon = QMessageBox::Information;
        break;
    case TMsgKind::Error:
        icon = QMessageBox::Critical;
        break;
    case TMsgKind::Confirmation:
        icon = QMessageBox::Question;
        break;
    case TMsgKind::Warning:
        icon = QMessageBox::Warning;
        break;
    }
    QString caption = box.Caption;
    // The box's own caption wins, then the responder's, then the application's display name.
    if (caption.isEmpty())
        caption = caption_.isEmpty() ? QApplication::applicationDisplayName() : caption_;
    QMessageBox mb(icon, caption, box.Text, QMessageBox::NoButton, QApplication::activeWindow());
    auto button = [](TMsgResult r) {
        switch (r) {
        case TMsgResult::Ok:
            return QMessageBox::Ok;
        case TMsgResult::Cancel:
            return QMessageBox::Cancel;
        case TMsgResult::Yes:
            return QMessageBox::Yes;
        case TMsgResult::No:
            return QMessageBox::No;
        }
        return QMessageBox::Ok;
    };
    switch (box.Buttons) {
    case TMsgButtons::Ok:
        mb.setStandardButtons(QMessageBox::Ok);
        break;
    case TMsgButtons::OkCancel:
        mb.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case TMsgButtons::YesNoCancel:
        mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    }
    // Must follow setStandardButtons: Qt ignores a default that is not among the buttons already
    // in the box.
    mb.setDefaultButton(button(box.Default));
    switch (mb.exec()) {
    case QMessageBox::Ok:
        return TMsgResult::Ok;
    case QMessageBox::Yes:
        return TMsgResult::Yes;
    case QMessageBox::No:
        return TMsgResult::No;
    case QMessageBox::Cancel:
        return TMsgResult::Cancel;
    default: // closed with Esc or the window's close button
        // An OK-only box has no Cancel to report, so closing it counts as Ok. Closing a
        // Yes/No/Cancel box gives Cancel, not No.
        return box.Buttons == TMsgButtons::Ok ? TMsgResult::Ok : TMsgResult::Cancel;
    }
}

bool TWidgetMessageResponder::Input(TInputBox& box) {
    bool ok = false;
    const QString text = QInputDialog::getText(QApplication::activeWindow(), box.Caption,
                                               box.Prompt, QLineEdit::Normal, box.Value, &ok);
    // After a cancel the caller's value stays untouched; an accepted empty text does replace it.
    if (ok)
        box.Value = text;
    return ok;
}
