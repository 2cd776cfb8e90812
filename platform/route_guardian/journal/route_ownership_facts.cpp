#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QJsonArray>
#include <QJsonValue>

namespace zolv::platform::route_guardian {

namespace {

QString text(const QByteArray &utf8)
{
    return QString::fromUtf8(utf8);
}

// An optional key: absent reads as false, present must be a boolean.
bool readOptionalBool(const QJsonObject &object, const QString &key, bool &value)
{
    const QJsonValue entry = object.value(key);
    if (entry.isUndefined()) {
        value = false;
        return true;
    }
    if (!entry.isBool())
        return false;
    value = entry.toBool();
    return true;
}

bool readString(const QJsonValue &entry, QByteArray &value)
{
    if (!entry.isString())
        return false;
    value = entry.toString().toUtf8();
    return true;
}

bool readRoles(const QJsonArray &roles, RouteOwnershipFacts &facts)
{
    for (int i = 0; i < facts.managedRoleCount(); ++i) {
        const QJsonObject role = roles.at(i).toObject();
        if (role.value(QStringLiteral("role")).toInt(-1) != i)
            return false;
        const QJsonValue owned = role.value(QStringLiteral("owned"));
        if (!readString(role.value(QStringLiteral("before")), facts.before[i]) || !owned.isBool())
            return false;
        facts.owned[i] = owned.toBool();
        if (facts.owned[i] && (facts.before[i].isEmpty() || facts.before[i] == facts.ingress))
            return false;
    }
    return true;
}

bool readRestore(const QJsonObject &restore, RouteOwnershipFacts &facts)
{
    const int roleCount = facts.managedRoleCount();
    const QJsonValue active = restore.value(QStringLiteral("active"));
    const QJsonValue targets = restore.value(QStringLiteral("targets"));
    const QJsonValue expected = restore.value(QStringLiteral("expected"));
    const QJsonValue pending = restore.value(QStringLiteral("pendingDefault"));
    if (!active.isBool() || targets.toArray().size() != roleCount || expected.toArray().size() != roleCount
        || !pending.isString())
        return false;
    facts.restoreActive = active.toBool();
    facts.pendingDefault = pending.toString().toUtf8();
    bool pendingIsTarget = false;
    for (int i = 0; i < roleCount; ++i) {
        if (!readString(targets.toArray().at(i), facts.targets[i]) || !readString(expected.toArray().at(i), facts.expected[i]))
            return false;
        const bool filled = !facts.targets[i].isEmpty() && !facts.expected[i].isEmpty();
        const bool empty = facts.targets[i].isEmpty() && facts.expected[i].isEmpty();
        if (facts.restoreActive ? !filled : !empty)
            return false;
        pendingIsTarget = pendingIsTarget || facts.targets[i] == facts.pendingDefault;
    }
    return facts.pendingDefault.isEmpty() || (facts.restoreActive && pendingIsTarget);
}

} // namespace

QJsonObject routeOwnershipFactsJson(const RouteOwnershipFacts &facts)
{
    const int roleCount = facts.managedRoleCount();
    QJsonArray roles;
    QJsonArray targets;
    QJsonArray expected;
    for (int i = 0; i < roleCount; ++i) {
        roles.append(QJsonObject{{QStringLiteral("role"), i},
                                 {QStringLiteral("before"), text(facts.before[i])},
                                 {QStringLiteral("owned"), facts.owned[i]}});
        targets.append(text(facts.targets[i]));
        expected.append(text(facts.expected[i]));
    }
    const QJsonObject restore{{QStringLiteral("active"), facts.restoreActive},
                              {QStringLiteral("targets"), targets},
                              {QStringLiteral("expected"), expected},
                              {QStringLiteral("pendingDefault"), text(facts.pendingDefault)}};
    return QJsonObject{{QStringLiteral("ingress"), text(facts.ingress)},
                       {QStringLiteral("manageDefaults"), facts.manageDefaults},
                       {QStringLiteral("muteOutput"), facts.muteOutput},
                       {QStringLiteral("physicalSpare"), facts.physicalSpare},
                       {QStringLiteral("disconnectedMute"), facts.disconnectedMute},
                       {QStringLiteral("monitor"), text(facts.monitor)},
                       {QStringLiteral("originalMute"), facts.originalMute},
                       {QStringLiteral("muteOwned"), facts.muteOwned},
                       {QStringLiteral("roles"), roles},
                       {QStringLiteral("restore"), restore}};
}

bool parseRouteOwnershipFacts(const QJsonObject &object, RouteOwnershipFacts &facts)
{
    // The order of the checks is part of the format: each rule reads only what the earlier ones stored.
    const QJsonValue ingress = object.value(QStringLiteral("ingress"));
    if (!ingress.isString() || ingress.toString().isEmpty())
        return false;
    const QJsonValue originalMute = object.value(QStringLiteral("originalMute"));
    const QJsonValue muteOwned = object.value(QStringLiteral("muteOwned"));
    if (!originalMute.isBool() || !muteOwned.isBool())
        return false;
    if (!readOptionalBool(object, QStringLiteral("physicalSpare"), facts.physicalSpare))
        return false;
    facts.monitor = object.value(QStringLiteral("monitor")).toString().toUtf8();
    const QByteArray ingressId = ingress.toString().toUtf8();
    if (facts.physicalSpare && (facts.monitor.isEmpty() || facts.monitor == ingressId))
        return false;
    const QJsonArray roles = object.value(QStringLiteral("roles")).toArray();
    if (roles.size() != facts.managedRoleCount())
        return false;
    facts.ingress = ingressId;
    facts.originalMute = originalMute.toBool();
    facts.muteOwned = muteOwned.toBool();
    facts.manageDefaults = object.value(QStringLiteral("manageDefaults")).toBool(false);
    if (!readOptionalBool(object, QStringLiteral("muteOutput"), facts.muteOutput))
        return false;
    if (facts.manageDefaults && facts.muteOutput)
        return false;
    if (facts.physicalSpare && (!facts.manageDefaults || facts.muteOutput))
        return false;
    if (facts.muteOwned && facts.originalMute == (facts.muteOutput || facts.physicalSpare))
        return false;
    if (!readRoles(roles, facts))
        return false;
    const QJsonValue restore = object.value(QStringLiteral("restore"));
    if (!restore.isUndefined() && !readRestore(restore.toObject(), facts))
        return false;
    if (!readOptionalBool(object, QStringLiteral("disconnectedMute"), facts.disconnectedMute))
        return false;
    return !facts.disconnectedMute
        || (facts.muteOwned && facts.physicalSpare && !facts.ownsAnyRole() && !facts.restoreActive);
}

} // namespace zolv::platform::route_guardian
