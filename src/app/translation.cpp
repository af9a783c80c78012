#include "app/translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

namespace pixiv {
namespace {

// Whether Chinese comes before English among the user's languages (as
// LANGUAGE lists them, or LC_MESSAGES, or LANG). One Chinese translation
// serves every Chinese locale: simplified characters read better to a user
// of zh_TW than English would.
bool chinese_first(const QLocale& locale)
{
    for (const QString& language : locale.uiLanguages()) {
        if (language.startsWith(QLatin1String("zh"))) return true;
        if (language.startsWith(QLatin1String("en")) || language == QLatin1String("C")) return false;
    }
    return false;
}

} // namespace

bool use_language(const QLocale& locale)
{
    // Built into the program from src/app/translations/ (see its CMake file).
    static QTranslator translator;
    QCoreApplication::removeTranslator(&translator);
    if (!chinese_first(locale)) return false;
    if (!translator.load(QStringLiteral(":/i18n/pixiv_downloader_zh_CN.qm"))) return false;
    return QCoreApplication::installTranslator(&translator);
}

} // namespace pixiv
