/*
 * Moves the system's default playback to one endpoint and undoes the move when it does not
 * complete. The defaults read beforehand go into a plan, which applying marks with the roles it
 * means to move and rollback uses to tell its own changes from those of others. Every read and set
 * goes through one session, and the roles are handled one at a time because setting one may move
 * the other.
 */
#include "platform/route_guardian/native/default_playback_switch.h"

#include "platform/host/system_wording.h"
#include "platform/route_guardian/journal/route_ownership_facts.h"
#include "platform/route_guardian/native/application_render_defaults.h"
#include "platform/route_guardian/native/native_route_session.h"

#include <array>

using zolv::platform::host::systemWording;

namespace zolv::platform::route_guardian {

namespace {

// The switch moves the console and multimedia roles only.
constexpr int kSwitchedRoles = 2;
// A pass makes at most one set and the next pass checks it, so two roles take three passes when
// nothing interferes; the others absorb changes from outside.
constexpr int kRollbackPasses = 6;

using Defaults = std::array<QByteArray, kSwitchedRoles>;

bool readBoth(NativeRouteSession &session, Defaults &current)
{
    for (int role = 0; role < kSwitchedRoles; ++role) {
        if (!session.readDefault(role, current[std::size_t(role)]))
            return false;
    }
    return true;
}

bool applyPlan(NativeRouteSession &session, RouteOwnershipFacts &plan)
{
    if (plan.ingress.isEmpty() || !session.isAvailableRender(plan.ingress))
        return false;
    // Nothing is set unless each role still holds the default the plan recorded. A role with no
    // recorded default must already be on the ingress.
    bool needsChange = false;
    for (int role = 0; role < kSwitchedRoles; ++role) {
        const QByteArray &before = plan.before[std::size_t(role)];
        QByteArray current;
        if (!session.readDefault(role, current) || current != (before.isEmpty() ? plan.ingress : before))
            return false;
        needsChange = needsChange || current != plan.ingress;
    }
    // Ownership is marked before the first set, so a failure halfway still tells rollback which
    // roles to examine. With before {A, B} and ingress B, only role 0 is owned.
    for (int role = 0; role < kSwitchedRoles; ++role) {
        const QByteArray &before = plan.before[std::size_t(role)];
        plan.owned[std::size_t(role)] = needsChange && !before.isEmpty() && before != plan.ingress;
    }
    bool setEarlier = false;
    for (int role = 0; role < kSwitchedRoles; ++role) {
        if (!plan.owned[std::size_t(role)])
            continue;
        QByteArray current;
        if (!session.readDefault(role, current))
            return false;
        // The system may have moved this role along with the one set before it.
        if (setEarlier && current == plan.ingress)
            continue;
        // The role is read again just before its set, so a choice made since the first check is
        // not overwritten.
        if (current != plan.before[std::size_t(role)] || !session.setDefault(role, plan.ingress))
            return false;
        setEarlier = true;
    }
    // Both roles are checked again at the end, since setting the second may have disturbed the
    // first.
    for (int role = 0; role < kSwitchedRoles; ++role) {
        QByteArray current;
        if (plan.owned[std::size_t(role)] && (!session.readDefault(role, current) || current != plan.ingress))
            return false;
    }
    return true;
}

bool rollbackPlan(NativeRouteSession &session, RouteOwnershipFacts &plan)
{
    // With no role owned and no restore under way there is nothing to undo, which counts as
    // success.
    if (!plan.ownsAnyRole() && !plan.restoreActive)
        return true;
    Defaults current;
    if (!readBoth(session, current))
        return false;
    // Only the first call fixes the targets. The flag stays set when the rollback returns false,
    // so another call with the same plan goes on from the stored targets.
    if (!plan.restoreActive) {
        plan.restoreActive = true;
        for (std::size_t role = 0; role < kSwitchedRoles; ++role) {
            plan.expected[role] = plan.targets[role] = current[role];
            if (!plan.owned[role])
                continue;
            // Only an owned role that still sits on the ingress goes back; this also drops a role
            // that was marked but never set.
            if (current[role] == plan.ingress)
                plan.targets[role] = plan.before[role];
            else
                plan.owned[role] = false; // someone else moved it already
        }
        plan.pendingDefault.clear();
    }
    // Example: before {A, B}, both roles now on C. Pass one sets role 0 to A, pass two sees {A, C}
    // and sets role 1 to B, pass three sees {A, B} and reports success.
    for (int pass = 0; pass < kRollbackPasses; ++pass) {
        if (!readBoth(session, current))
            return false;
        for (std::size_t role = 0; role < kSwitchedRoles; ++role) {
            if (current[role] == plan.expected[role])
                continue;
            // A change that is not the rollback's own came from outside: it stays.
            if (plan.pendingDefault.isEmpty() || plan.pendingDefault != current[role]) {
                plan.targets[role] = current[role];
                plan.owned[role] = false;
            }
            // Accepting the present value keeps the same change from being judged again in the
            // next pass. If the system moved the other role along with the rollback's set, that
            // role keeps its own target and is set later.
            plan.expected[role] = current[role];
        }
        bool restored = true;
        for (std::size_t role = 0; role < kSwitchedRoles; ++role) {
            if (plan.targets[role] == current[role])
                plan.owned[role] = false;
            else
                restored = false;
        }
        plan.pendingDefault.clear();
        if (restored) {
            plan.owned = {};
            plan.restoreActive = false;
            plan.targets = {};
            plan.expected = {};
            return true;
        }
        // A target that is no longer available does not hold up the other role; the rollback gives
        // up only when no remaining target can be set.
        int next = -1;
        for (int role = 0; role < kSwitchedRoles && next < 0; ++role) {
            const QByteArray &target = plan.targets[std::size_t(role)];
            if (target != current[std::size_t(role)] && session.isAvailableRender(target))
                next = role;
        }
        if (next < 0)
            return false;
        plan.pendingDefault = plan.targets[std::size_t(next)];
        Defaults again;
        if (!readBoth(session, again))
            return false;
        // A change since the first reading sends the loop round again without a set. The pending
        // id is cleared first, or an outside change to that same id would pass for the rollback's
        // own.
        if (again[0] != plan.expected[0] || again[1] != plan.expected[1]) {
            plan.pendingDefault.clear();
            continue;
        }
        if (!session.setDefault(next, plan.targets[std::size_t(next)]))
            return false;
    }
    return false;
}

} // namespace

bool switchWindowsDefaultPlayback(const NativeEndpoints &endpoints, std::uint32_t ownPid, const QString &endpointId,
                                  QString &error)
{
    if (endpointId.isEmpty() || endpointId.contains(QChar(u'\0'))) {
        error = systemWording(QStringLiteral("播放设备标识无效，未更改 Windows 输出"), QStringLiteral("播放设备标识无效，未更改系统输出"));
        return false;
    }
    // The endpoint system itself is missing: nothing can be switched.
    if (!endpoints.routes) {
        error = QStringLiteral("无法初始化播放输出切换");
        return false;
    }
    NativeRouteSession session(endpoints);
    const QByteArray id = endpointId.toUtf8();
    if (!session.open(id, false, false) || !session.isAvailableRender(id)) {
        error = systemWording(QStringLiteral("物理监听当前不可用，未更改 Windows 输出"), QStringLiteral("物理监听当前不可用，未更改系统输出"));
        return false;
    }
    // This comes before any default is touched, so a failure here leaves the system's defaults as
    // they were and passes on the callee's error text.
    QJsonObject cleared;
    if (!clearApplicationRenderDefaults(ownPid, error, cleared))
        return false;
    RouteOwnershipFacts plan;
    plan.ingress = id;
    plan.manageDefaults = true;
    // A successful read never yields an empty id, so both previous defaults are known before the
    // first set.
    if (!session.readDefault(0, plan.before[0]) || !session.readDefault(1, plan.before[1])) {
        error = systemWording(QStringLiteral("无法读取 Windows 默认播放输出"), QStringLiteral("无法读取系统默认播放输出"));
        return false;
    }
    if (applyPlan(session, plan)) {
        error.clear();
        return true;
    }
    // Rollback also succeeds when someone else's choice was kept; the second text is for a restore
    // that could not be confirmed.
    error = rollbackPlan(session, plan) ? systemWording(QStringLiteral("Windows 播放输出切换失败，已保留原选择"), QStringLiteral("系统播放输出切换失败，已保留原选择"))
                                        : systemWording(QStringLiteral("Windows 播放输出切换未完成，请检查系统声音设置"),
                                                   QStringLiteral("系统播放输出切换未完成，请检查系统声音设置"));
    return false;
}

} // namespace zolv::platform::route_guardian
