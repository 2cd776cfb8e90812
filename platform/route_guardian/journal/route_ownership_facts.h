#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <array>

namespace zolv::platform::route_guardian {

// Role numbers are the system's render roles: 0 console, 1 multimedia, 2 communications.
inline constexpr int kRoleSlots = 3;

// What a guardian lease owns on the machine, and how far its rollback has come. Endpoint ids are
// UTF-8 byte strings. A record covers managedRoleCount() roles; the slots above stay empty.
struct RouteOwnershipFacts {
    QByteArray ingress;
    std::array<QByteArray, kRoleSlots> before;
    bool manageDefaults = false;
    bool muteOutput = false;
    bool physicalSpare = false;
    bool disconnectedMute = false;
    QByteArray monitor;
    bool originalMute = false;
    bool muteOwned = false;
    std::array<bool, kRoleSlots> owned{};
    bool restoreActive = false;
    std::array<QByteArray, kRoleSlots> targets;
    std::array<QByteArray, kRoleSlots> expected;
    QByteArray pendingDefault;
    // Never journalled (false in every record written): the roles whose move to the ingress this
    // acquisition asked for without seeing it in force. A server whose session manager makes the
    // default a moment later may still make it, so the rollback asks for the role's default again.
    std::array<bool, kRoleSlots> ingressSetUnconfirmed{};

    // The console and multimedia roles, and the communications role with a physical spare.
    int managedRoleCount() const { return physicalSpare ? 3 : 2; }
    bool ownsAnyRole() const { return owned[0] || owned[1] || owned[2]; }

    bool operator==(const RouteOwnershipFacts &) const = default;
};

// Writes every key from the record, without checking it.
QJsonObject routeOwnershipFactsJson(const RouteOwnershipFacts &facts);
// Reads a facts object that satisfies every ownership rule. A false result leaves a mixture of old
// and new values in `facts`: callers parse into a fresh record.
bool parseRouteOwnershipFacts(const QJsonObject &object, RouteOwnershipFacts &facts);

} // namespace zolv::platform::route_guardian
