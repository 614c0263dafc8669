#include "config/application_ui.h"

#include "config/log_writer.h"
#include "config/msg_dlg.h"
#include "config/utils.h"
#include "platform/app_error.h"

#include <QColor>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QTranslator>

#include <exception>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    QIcon icon;
    icon.addFile(AppIconResource(256));
    icon.addFile(AppIconResource(72));
    setWindowIcon(icon);
    // Selected rows and items: the style's blue and its grey without the focus leave the
    // white letters at 3.7 : 1 and 3.2 : 1; these read.
    QPalette selection = palette();
    selection.setColor(QPalette::Active, QPalette::Highlight, QColor(30, 100, 160));
    selection.setColor(QPalette::Inactive, QPalette::Highlight, QColor(100, 100, 100));
    selection.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::white);
    // a list locked while weighing still shows which entry is at work
    selection.setColor(QPalette::Disabled, QPalette::Highlight, QColor(100, 100, 100));
    selection.setColor(QPalette::Disabled, QPalette::HighlightedText, Qt::white);
    setPalette(selection);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    QString error, caption;
    try {
        return QApplication::notify(receiver, event);
    } catch (const EAppError& e) {
        error = e.Message();
        caption = e.Caption();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("未知错误");
    }
    // Shown outside the catch block: the box runs an event loop of its own.
    ReportUnhandledError(error, caption);
    return false;
}

bool TApplication::LoadStandardTranslations() {
    // Owned by the application, because installTranslator does not take ownership and the
    // translator must stay alive while installed.
    auto* translator = new QTranslator(this);
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        LogError(QStringLiteral("没有找到Qt的中文翻译文件"));
        return false;
    }
    installTranslator(translator);
    return true;
}

void ReportUnhandledError(const QString& text, const QString& caption) {
    LogError(QStringLiteral("未处理的错误：%1").arg(text));
    MsgError(text, caption);
}
