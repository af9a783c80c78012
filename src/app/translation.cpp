#include "app/translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

namespace pixiv {

bool use_language(const QLocale& locale)
{
    // Built into the program from src/app/translations/ (see its CMake file).
    static QTranslator translator;
    QCoreApplication::removeTranslator(&translator);
    // One Chinese translation serves every Chinese locale: simplified
    // characters read better to a user of zh_TW than English would.
    if (locale.language() != QLocale::Chinese) return false;
    if (!translator.load(QStringLiteral(":/i18n/pixiv_downloader_zh_CN.qm"))) return false;
    return QCoreApplication::installTranslator(&translator);
}

} // namespace pixiv
