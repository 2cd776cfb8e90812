#include "platform/route_guardian/journal/route_journal_sink.h"

#include "platform/route_guardian/journal/route_journal.h"

#include <QFile>
#include <QFileInfo>

namespace zolv::platform::route_guardian {

RouteJournalFileSink::RouteJournalFileSink(QString directory, QJsonObject journal, QString *error)
    : m_directory(std::move(directory)), m_journal(std::move(journal)), m_error(error)
{
}

bool RouteJournalFileSink::persist(const RouteOwnershipFacts &facts)
{
    return writeRouteJournal(m_directory, m_journal, facts, m_error);
}

bool RouteJournalFileSink::discard()
{
    const QString path = routeJournalPath(m_directory);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    return QFile::remove(path);
}

} // namespace zolv::platform::route_guardian
