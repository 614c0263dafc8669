// The program's application object. Qt cannot carry an exception through its event loop,
// so every event is delivered inside one handler that reports an escaped error to the
// operator (error box and log line) and lets the program go on.
#pragma once

#include <QApplication>
#include <QGuiApplication>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Qt's own Chinese texts for standard buttons, context menus and dialogs (确定, 取消, ...).
    // False when the translation files are not installed; the texts then stay English.
    bool LoadStandardTranslations();
};

// What the handler does with an error that escaped an event: one log line and an error box.
void ReportUnhandledError(const QString& text, const QString& caption = {});

// The hourglass for the length of an operation, restored however the operation ends.
class TWaitCursor {
public:
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};
