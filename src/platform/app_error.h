// The base of the program's own error classes: the message as the operator reads it, so a
// handler shows Message() for any of them instead of the bytes of what().
#pragma once

#include <QString>

#include <stdexcept>

class EAppError : public std::runtime_error {
public:
    explicit EAppError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    QString Message() const { return message_; }
    // The caption of the box that shows it; empty: the program's name.
    virtual QString Caption() const { return {}; }

private:
    QString message_;
};
