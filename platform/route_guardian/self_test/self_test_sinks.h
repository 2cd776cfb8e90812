#pragma once

#include "platform/route_guardian/journal/route_journal_sink.h"

namespace zolv::platform::route_guardian {

// Always records.
class MemoryJournalSink : public RouteJournalSink
{
public:
    bool persist(const RouteOwnershipFacts &) override { return true; }
    bool discard() override { return true; }
};

// Records the snapshot, then fails the intent that follows it and every later record.
class SecondPersistFailsSink : public RouteJournalSink
{
public:
    bool persist(const RouteOwnershipFacts &) override { return ++m_persists < 2; }
    bool discard() override { return true; }

private:
    int m_persists = 0;
};

// Keeps a copy of the facts of every record.
class SnapshotJournalSink : public RouteJournalSink
{
public:
    RouteOwnershipFacts snapshot;

    bool persist(const RouteOwnershipFacts &facts) override
    {
        snapshot = facts;
        return true;
    }
    bool discard() override { return true; }
};

} // namespace zolv::platform::route_guardian
