#pragma once
// The language of what the window tells beside its log (notifications and
// message boxes): Chinese for a Chinese locale, English otherwise. The log's
// own lines are the same in every language.

class QLocale;

namespace pixiv {

// Installs the translation for `locale` in the application, in place of
// one installed before; needs the QApplication. False when the locale's
// language has none, so the English source texts show.
bool use_language(const QLocale& locale);

} // namespace pixiv
