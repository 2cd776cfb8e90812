/*
 * Turns a start request into a device plan by editing a copy of the saved bindings. The snapshot
 * and request are checked first, then the intent decides which roles change: none for "restore",
 * the listed ones for "replace", and input, monitor and output for "initialize". The role helpers
 * read the old bindings from the untouched snapshot while they edit the copy. The edited copy is
 * validated again before planAutomaticDevices receives it. A refusal returns false at once, and
 * the plan may then be partly filled.
 */
#include "apps/engine/routing/startup_routing_intent.h"

#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/devices/classification/inventory_json.h"
#include "apps/engine/routing/automatic_device_plan.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "apps/engine/routing/routing_limits.h"
#include "core/session/common/field_checks.h"
#include "apps/engine/routing/saved_binding_validation.h"

#include <QJsonArray>
#include <QStringList>

namespace zolv::engine {
namespace {

// Input stands for the primary microphone source, Monitor for the monitor mix and Output for the
// live mix. The helpers below map a role to its request key, its automatic pick and its fallback
// endpoint.
enum class Role { Input, Monitor, Output };

using session::refuse;

QLatin1StringView requestKey(Role role)
{
    switch (role) {
    case Role::Input:
        return QLatin1StringView("input");
    case Role::Monitor:
        return QLatin1StringView("monitor");
    case Role::Output:
        break;
    }
    return QLatin1StringView("output");
}

// Empty when no device qualifies; applyRole turns that into the placeholder on a first start.
QString automaticChoice(Role role, const QJsonObject &inventory)
{
    switch (role) {
    case Role::Input:
        return chooseAutomaticInput(inventory, true);
    case Role::Monitor:
        return chooseHeadphonesEndpoint(inventory);
    case Role::Output:
        break;
    }
    return chooseLiveEndpoint(inventory);
}

// The endpoint bound on a first start when no device was found for the role, so that the role
// still gets a binding.
QString placeholder(Role role)
{
    switch (role) {
    case Role::Input:
        return kDefaultMicrophoneEndpoint;
    case Role::Monitor:
        return kDefaultHeadphonesEndpoint;
    case Role::Output:
        break;
    }
    return kLiveSlotEndpoint;
}

// What readIntent made of the request. Without a "routing" object, automatic stays false and
// routing stays empty.
struct Intent {
    QString name;
    bool automatic = false;
    QJsonObject routing;
    bool isInitialize() const { return name == QLatin1StringView("initialize"); }
};

bool checkRequestKeys(const QJsonObject &arguments, QString *message)
{
    const QStringList textKeys{QStringLiteral("input"), QStringLiteral("mode"), QStringLiteral("monitor"),
                               QStringLiteral("output")};
    // Keys outside the known set refuse the request, so a misspelt role is reported instead of
    // ignored.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it.key() == QLatin1StringView("routing")) {
            if (!it.value().isObject())
                return refuse(message, QStringLiteral("启动路由意图必须为对象"));
        } else if (!textKeys.contains(it.key()) || !it.value().isString()) {
            return refuse(message, QStringLiteral("设备启动参数无效"));
        }
    }
    return true;
}

bool readIntent(const RoutingBindingsSnapshot &snapshot, const QJsonObject &arguments, Intent &intent,
                QString *message)
{
    // Without "routing" the saved state decides: confirmed bindings are restored, otherwise a
    // first start is made.
    intent.name = snapshot.routingInitialized ? QStringLiteral("restore") : QStringLiteral("initialize");
    if (!arguments.contains(QLatin1StringView("routing")))
        return true;
    intent.routing = arguments.value(QLatin1StringView("routing")).toObject();
    intent.name = intent.routing.value(QLatin1StringView("intent")).toString();
    const QJsonValue revision = intent.routing.value(QLatin1StringView("revision"));
    // The request must name the revision it was built on: one made at revision 4 is refused once
    // the snapshot is at 5. The range test comes first and keeps the number within what a double
    // holds exactly, so the conversion loses nothing.
    if (!isIntegralNumberInRange(revision, 1, kMaximumBindingRevision)
        || quint64(revision.toDouble()) != snapshot.bindingRevision)
        return refuse(message, QStringLiteral("设备绑定已改变，请刷新后重新选择"));
    const bool replace = intent.name == QLatin1StringView("replace");
    if (!replace && intent.name != QLatin1StringView("restore") && !intent.isInitialize())
        return refuse(message, QStringLiteral("未知启动路由意图"));
    // "automatic" is optional, so it is taken out before the exact comparison. The remaining keys
    // come sorted, as the expected lists are; "replaceRoles" is therefore required for "replace"
    // and refused for the other intents.
    QStringList keys = intent.routing.keys();
    keys.removeAll(QStringLiteral("automatic"));
    const QStringList expected = replace
        ? QStringList{QStringLiteral("intent"), QStringLiteral("replaceRoles"), QStringLiteral("revision")}
        : QStringList{QStringLiteral("intent"), QStringLiteral("revision")};
    if (keys != expected)
        return refuse(message, QStringLiteral("启动路由意图字段无效"));
    const QJsonValue automatic = intent.routing.value(QLatin1StringView("automatic"));
    if (!automatic.isUndefined() && !automatic.isBool())
        return refuse(message, QStringLiteral("自动启动标记必须为布尔值"));
    intent.automatic = automatic.toBool(false);
    return true;
}

// A physical input that is present (not software, not virtual, no linked recording side, its
// known jack plugged), read leniently.
bool physicalInputPresent(const QJsonObject &inventory)
{
    for (const QJsonValue &element : inventory.value(kInventoryInputs).toArray()) {
        const QJsonObject input = element.toObject();
        if (isJsonTrue(input.value(QLatin1StringView("softwareEnumerated")))
            || isJsonTrue(input.value(QLatin1StringView("virtual")))
            || !input.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty())
            continue;
        // An entry without a known jack counts as present; one with jackKnown true and
        // jackConnected false does not.
        if (!isJsonTrue(input.value(QLatin1StringView("jackKnown")))
            || isJsonTrue(input.value(QLatin1StringView("jackConnected"))))
            return true;
    }
    return false;
}

// An automatic first start must name exactly the devices the engine would choose now.
bool checkAutomaticConsistency(const QJsonObject &arguments, const QJsonObject &inventory, QString *message)
{
    const QString autoInput = automaticChoice(Role::Input, inventory);
    const QString autoMonitor = automaticChoice(Role::Monitor, inventory);
    const QString autoOutput = automaticChoice(Role::Output, inventory);
    // A missing input is tolerated only while no physical input is present, and at least one of
    // monitor and output must have been found. An absent argument reads as an empty string and so
    // matches an empty choice: with no microphone connected, headphones "H" and no live endpoint,
    // a request that names just monitor "H" passes.
    const bool consistent = !(autoInput.isEmpty() && physicalInputPresent(inventory))
        && !(autoMonitor.isEmpty() && autoOutput.isEmpty())
        && arguments.value(QLatin1StringView("input")).toString() == autoInput
        && arguments.value(QLatin1StringView("monitor")).toString() == autoMonitor
        && arguments.value(QLatin1StringView("output")).toString() == autoOutput;
    return consistent
        || refuse(message, QStringLiteral("首次自动启动需要已确认的设备；缺失的麦克风或耳机可在连接后自动恢复"));
}

bool readReplaceRoles(const QJsonObject &routing, QList<Role> &roles, QString *message)
{
    const QJsonValue value = routing.value(QLatin1StringView("replaceRoles"));
    if (!value.isArray() || value.toArray().isEmpty())
        return refuse(message, QStringLiteral("请选择要替换的设备角色"));
    for (const QJsonValue &element : value.toArray()) {
        bool known = false;
        for (Role role : {Role::Input, Role::Monitor, Role::Output}) {
            // A role listed twice fails the second test, leaves known false and is refused like an
            // unknown name.
            if (element == QJsonValue(requestKey(role)) && !roles.contains(role)) {
                roles.append(role);
                known = true;
            }
        }
        if (!known)
            return refuse(message, QStringLiteral("替换设备角色无效"));
    }
    return true;
}

// Rebinds the primary microphone source of the working copy to chosen (nothing when it is
// already there; unbound when chosen is empty), keeping the binding's place in the array.
bool applyInputRole(const RoutingBindingsSnapshot &snapshot, RoutingBindingsSnapshot &working,
                    const QJsonObject &inventory, const QString &chosen, QString *message)
{
    const QString source = primaryMicrophoneSourceId(snapshot);
    // With no primary source there is nothing to bind, so the role passes only when no device is
    // asked for.
    if (source.isEmpty()) {
        return chosen.isEmpty()
            || refuse(message, QStringLiteral("主麦克风需要唯一的设备音源，请在输入音源中调整"));
    }
    const QJsonObject current = microphoneBinding(snapshot);
    // Choosing the device already bound keeps the whole binding, including channels other than the
    // 0 and 0 written below.
    if (!current.isEmpty() && current.value(kEndpointKey) == QJsonValue(chosen))
        return true;
    const QJsonValue sourceValue(source);
    // Runs backwards so that removing an entry does not shift the indexes still to be visited.
    for (qsizetype index = working.inputBindings.size() - 1; index >= 0; --index) {
        if (working.inputBindings.at(index).toObject().value(QLatin1StringView("sourceId")) == sourceValue)
            working.inputBindings.removeAt(index);
    }
    if (chosen.isEmpty())
        return true;
    // The default microphone id needs no inventory entry, which lets the placeholder of a first
    // start through. A refusal here leaves the binding already removed, but just from the working
    // copy, which the caller then drops.
    if (findInventoryEntry(inventory, kInventoryInputs, chosen).isEmpty() && chosen != kDefaultMicrophoneEndpoint)
        return refuse(message, QStringLiteral("所选输入设备当前不可用"));
    // The place is looked up in the snapshot because the working copy has already lost the
    // binding. With sources A, M and B and M rebound, the position is 1, so the new binding goes
    // between A and B again. A source that had no binding goes to the end.
    qsizetype position = snapshot.inputBindings.size();
    for (qsizetype index = 0; index < snapshot.inputBindings.size(); ++index) {
        if (snapshot.inputBindings.at(index).toObject().value(QLatin1StringView("sourceId")) == sourceValue) {
            position = index;
            break;
        }
    }
    working.inputBindings.insert(qMin(position, working.inputBindings.size()),
                                 QJsonObject{{QStringLiteral("sourceId"), source},
                                             {QStringLiteral("endpointId"), chosen},
                                             {QStringLiteral("left"), 0},
                                             {QStringLiteral("right"), 0}});
    return true;
}

// Puts the monitor or live mix on chosen (channels 0 and 1) under the role's binding id, in the
// place of the binding it replaces.
bool applyOutputRole(const RoutingBindingsSnapshot &snapshot, RoutingBindingsSnapshot &working, Role role,
                     const QString &chosen, QString *message)
{
    const bool monitor = role == Role::Monitor;
    const QLatin1StringView mixId = monitor ? kMonitorMixId : kLiveMixId;
    // A mix missing from the document is acceptable as long as no device is asked for.
    if (!documentHasEntry(snapshot.sessionDocument, QLatin1StringView("mixes"), mixId))
        return chosen.isEmpty() || refuse(message, QStringLiteral("所选设备角色的混音组不存在"));
    if (monitor && isVirtualEndpointId(chosen))
        return refuse(message, QStringLiteral("监听必须使用本机播放设备"));
    const QJsonObject current = outputBindingForRole(snapshot, monitor);
    // An unchanged endpoint keeps its present channel pair instead of being reset to 0 and 1.
    if (!current.isEmpty() && current.value(kEndpointKey) == QJsonValue(chosen))
        return true;
    // An existing binding keeps its own id; the standard id is used when the role has none yet.
    QString bindingId = bindingText(current, QLatin1StringView("id"));
    if (bindingId.isEmpty())
        bindingId = monitor ? QString(kMonitorBindingId) : QString(kLiveBindingId);
    const QJsonValue bindingIdValue(bindingId);
    qsizetype insertAt = working.outputBindings.size();
    // Walking down leaves insertAt at the lowest index removed, or at the end when nothing
    // matched.
    for (qsizetype index = working.outputBindings.size() - 1; index >= 0; --index) {
        if (working.outputBindings.at(index).toObject().value(QLatin1StringView("id")) == bindingIdValue) {
            working.outputBindings.removeAt(index);
            insertAt = index;
        }
    }
    // With an empty choice the removal above is the whole change and the role ends up unbound.
    if (!chosen.isEmpty()) {
        working.outputBindings.insert(qMin(insertAt, working.outputBindings.size()),
                                      QJsonObject{{QStringLiteral("id"), bindingId},
                                                  {QStringLiteral("mixId"), QString(mixId)},
                                                  {QStringLiteral("endpointId"), chosen},
                                                  {QStringLiteral("left"), 0},
                                                  {QStringLiteral("right"), 1}});
    }
    return true;
}

bool applyRole(const RoutingBindingsSnapshot &snapshot, RoutingBindingsSnapshot &working,
               const QJsonObject &arguments, const QJsonObject &inventory, const Intent &intent, Role role,
               StartupRoutingPlan &plan, QString *message)
{
    QString chosen;
    bool autoPicked = false;
    // "replace" needs a value for each listed role, while "initialize" may leave a role out and
    // gets the automatic pick. An empty string counts as an explicit choice of no device.
    if (!intent.isInitialize() || arguments.contains(requestKey(role))) {
        const QJsonValue requested = arguments.value(requestKey(role));
        if (!requested.isString())
            return refuse(message, QStringLiteral("替换设备需要明确所选标识"));
        chosen = requested.toString();
    } else {
        chosen = automaticChoice(role, inventory);
        autoPicked = true;
    }
    // A device named in the request also counts as automatic when the request carries the
    // automatic mark. An explicit empty choice without that mark gets no placeholder, so
    // "initialize" with monitor "" leaves the monitor unbound.
    const bool automaticFirstChoice = intent.isInitialize() && (autoPicked || intent.automatic);
    if (automaticFirstChoice && chosen.isEmpty())
        chosen = placeholder(role);
    // Set for monitor and input alone, and before planAutomaticDevices is handed the plan; a
    // choice made by the user leaves the field empty.
    if (role == Role::Monitor)
        plan.monitorReplacement = automaticFirstChoice ? chosen : QString();
    else if (role == Role::Input)
        plan.inputReplacement = automaticFirstChoice ? chosen : QString();
    if (chosen.size() > kMaximumEndpointIdLength)
        return refuse(message, QStringLiteral("设备标识过长"));
    if (role == Role::Input)
        return applyInputRole(snapshot, working, inventory, chosen, message);
    return applyOutputRole(snapshot, working, role, chosen, message);
}

} // namespace

// Restore passes through here with an unedited copy, so it gets the same validation and planning
// as the intents that change bindings.
bool parseStartupRoutingIntent(const RoutingBindingsSnapshot &snapshot, const QJsonObject &arguments,
                               const QJsonObject &inventory, StartupRoutingPlan &plan, QString *message)
{
    plan = StartupRoutingPlan();
    if (message)
        *message = QString();
    // Broken saved bindings refuse the start whatever the request says, and the steps below can
    // rely on valid shapes.
    if (!validateSavedBindings(snapshot, message) || !checkRequestKeys(arguments, message))
        return false;
    Intent intent;
    if (!readIntent(snapshot, arguments, intent, message))
        return false;
    // The intent may come from the request, so it is held against the saved state: "initialize"
    // needs unconfirmed bindings, "restore" and "replace" need confirmed ones.
    if (intent.isInitialize() && snapshot.routingInitialized)
        return refuse(message, QStringLiteral("已有确认设备绑定，不能重新初始化"));
    if (!intent.isInitialize() && !snapshot.routingInitialized)
        return refuse(message, QStringLiteral("设备绑定尚未初始化"));

    RoutingBindingsSnapshot working = snapshot;
    QList<Role> roles;
    if (intent.isInitialize()) {
        // Leftover bindings without the confirmed mark are refused, because the first start would
        // otherwise write over them.
        if (!snapshot.inputBindings.isEmpty() || !snapshot.outputBindings.isEmpty()
            || !snapshot.previewOutput.isEmpty())
            return refuse(message, QStringLiteral("未初始化状态含有保存绑定，未覆盖"));
        if (intent.automatic && !checkAutomaticConsistency(arguments, inventory, message))
            return false;
        roles = {Role::Input, Role::Monitor, Role::Output};
    } else if (intent.name == QLatin1StringView("replace")) {
        if (!readReplaceRoles(intent.routing, roles, message))
            return false;
    }
    // Roles are handled input, monitor, output, whatever order the request lists them in.
    for (Role role : {Role::Input, Role::Monitor, Role::Output}) {
        if (roles.contains(role)
            && !applyRole(snapshot, working, arguments, inventory, intent, role, plan, message))
            return false;
    }
    // Roles are applied one at a time, so clashes between them show up here. If the live mix moves
    // to channels 0 and 1 of an endpoint where the monitor mix already plays on that pair, the
    // copy is refused.
    if (!validateSavedBindings(working, message))
        return false;
    return planAutomaticDevices(working, inventory, plan, message, intent.automatic);
}

} // namespace zolv::engine
