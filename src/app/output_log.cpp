#include "app/output_log.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace pixiv {

QString log_opening_text()
{
    return QStringLiteral("#Tag为搜索关键词，ID为画师ID\n#Tag可加入热度，如女子5000users入り");
}

void append_to_log(QPlainTextEdit& log, const QString& message)
{
    // Not appendPlainText(): it follows the end whenever the view is at the
    // bottom. A cursor of our own on the document keeps the view where it is
    // and leaves the user's cursor and selection alone.
    QTextCursor end(log.document());
    end.movePosition(QTextCursor::End);
    end.insertText(QLatin1Char('\n') + message);
}

} // namespace pixiv
