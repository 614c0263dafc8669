// How the screens take the few typed values that have a fixed form.
#pragma once

#include <QString>
#include <QValidator>

// Lot numbers are kept in upper case whatever the keyboard's state.
class TUpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

// A covering machine is entered by the digits after "BF".
inline bool IsMachineDigits(const QString& text) {
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

inline const QString kMachineDigitsOnly = QStringLiteral("包覆机台号只能填写数字");
