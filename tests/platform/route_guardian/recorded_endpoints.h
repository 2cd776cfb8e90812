#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"
#include "platform/route_guardian/journal/route_journal_sink.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// An in-memory endpoint system for the route decisions, with three roles, per-endpoint facts, and
// one log of every call the decisions make on it and on the journal sink beside it, in order.

namespace zolv::testing {

using platform::route_guardian::IngressPresence;
using platform::route_guardian::RouteOwnershipFacts;
using platform::route_guardian::VirtualCableEntry;

struct RecordedCall {
    QString kind;        // "persist", "discard", "setDefault", "setMute", "repairMute"
    int role = -1;       // setDefault
    QByteArray id;       // setDefault
    bool flag = false;   // setMute: the state asked for
    RouteOwnershipFacts facts; // persist: what was recorded
};

struct SimulatedEndpoint {
    bool available = true;
    QByteArray hardware;      // empty: virtual
    QString deviceInstanceId; // for the virtual-cable listing
};

class RecordedEndpoints : public platform::route_guardian::RouteEndpointBackend
{
public:
    explicit RecordedEndpoints(QByteArray ingress);

    QByteArray session;
    std::array<QByteArray, 3> defaults;
    bool muted = false;
    bool ownershipLost = false;
    QMap<QByteArray, SimulatedEndpoint> endpoints; // an id not listed is available and virtual
    int topology = -1;
    bool enumerationFails = false;
    IngressPresence presence{true, 0, 1};
    // The system moves these roles along when role 0 is set (as some systems do).
    std::vector<int> followRoleZero;
    int failingSetRole = -1;
    // A server whose session manager makes a default only later (PipeWire's): a set to another
    // endpoint is stored as the role's wish and reads back unchanged; applyWishes() makes them.
    bool appliesLater = false;
    std::array<QByteArray, 3> wishes;
    void applyWishes();
    bool muteReadFails = false;
    // Runs before every default read, with its role: an outside program acting while the decisions work.
    std::function<void(RecordedEndpoints &, int role)> beforeRead;
    // Once set, every later call fails and changes nothing: the process died.
    bool crashed = false;
    // Called after every change the decisions make on the endpoints (a set that took effect).
    std::function<void(RecordedEndpoints &)> afterChange;

    std::vector<RecordedCall> log;

    QByteArray endpointId() const override;
    bool isAvailableRender(const QByteArray &id) override;
    bool isVerifiedPhysicalRender(const QByteArray &id) override;
    bool readDefault(int role, QByteArray &id) override;
    bool setDefault(int role, const QByteArray &id) override;
    bool readMute(bool &isMuted) override;
    bool setMute(bool mute) override;
    bool repairMute(bool &changed) override;
    bool muteOwnershipLost() const override;
    QByteArray hardwareIdentity(const QByteArray &id) override;
    int ingressVirtualMixerTopology() override;
    QList<VirtualCableEntry> listVirtualCableEndpoints() override;
    bool activeRenderEndpoints(QList<QByteArray> &ids) override;
    IngressPresence probeIngress() override;

    // The kinds of the logged calls, "setDefault 0 ingress" style.
    QStringList calls() const;
};

// Records every persist into the endpoints' log; fails from the `failAt`-th persist on (1-based;
// 0 never). A crashed system's sink records nothing.
class RecordedSink : public platform::route_guardian::RouteJournalSink
{
public:
    explicit RecordedSink(RecordedEndpoints &endpoints) : m_endpoints(endpoints) {}

    int failAt = 0;
    int persists = 0;
    bool discarded = false;
    bool discardFails = false;
    RouteOwnershipFacts last;

    bool persist(const RouteOwnershipFacts &facts) override;
    bool discard() override;

private:
    RecordedEndpoints &m_endpoints;
};

} // namespace zolv::testing
