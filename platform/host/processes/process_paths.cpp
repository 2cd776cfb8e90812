/*
 * Reduces executable paths to one textual form and tests that form, without touching the file
 * system, so symbolic links stay unresolved.
 */
#include "platform/host/processes/process_paths.h"

#include <QDir>

namespace zolv::platform::host {

QString normalizeProcessPath(QString text)
{
    return QDir::cleanPath(text);
}

bool isAbsoluteProcessPath(const QString &text)
{
    return text.startsWith(QLatin1Char('/'));
}

bool isValidProcessPath(const QString &text)
{
    if (text.isEmpty() || text.size() > kLongestProcessPath || text.contains(QChar(u'\0')))
        return false;
    // The tests below need the cleaned text: "/usr/.." becomes "/", of size 1, and is refused.
    const QString normal = normalizeProcessPath(text);
    // "/" alone names no executable; cleanPath leaves no trailing separator otherwise.
    return isAbsoluteProcessPath(normal) && normal.size() >= 2;
}

} // namespace zolv::platform::host
