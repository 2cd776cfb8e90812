#pragma once

#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QJsonObject>
#include <QString>

namespace zolv::platform::route_guardian {

// Where the transaction, the rollback and the spare upkeep record the facts before each change.
//
// Thread use: the caller's thread.
class RouteJournalSink
{
public:
    virtual ~RouteJournalSink() = default;
    // Records the facts as they are now; false when they were not recorded.
    virtual bool persist(const RouteOwnershipFacts &facts) = 0;
    // Removes the record of a lease that was rolled back completely (a missing record is fine);
    // false when it stays.
    virtual bool discard() = 0;
};

// The lease's route journal file: every persist writes the journal object with the current facts.
class RouteJournalFileSink : public RouteJournalSink
{
public:
    // `error` receives the text of a failed write; null for the rollback, which writes without one.
    RouteJournalFileSink(QString directory, QJsonObject journal, QString *error = nullptr);

    bool persist(const RouteOwnershipFacts &facts) override;
    bool discard() override;

    QString directory() const { return m_directory; }
    QJsonObject journal() const { return m_journal; }

private:
    QString m_directory;
    QJsonObject m_journal;
    QString *m_error;
};

} // namespace zolv::platform::route_guardian
