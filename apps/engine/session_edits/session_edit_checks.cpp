/*
 * Sorts a session request by its action name and by the exact set of keys it carries, so the
 * caller can choose a road without touching the engine. SessionEditShape::of runs the checks once
 * and stores their answers; the member predicates then combine those answers with the action and
 * patch. The current document is consulted for one question alone, whether a protection patch
 * alters more than its switch. The functions keep no state between calls, and a key they do not
 * expect makes the narrow checks fail, which leads to a broader road.
 */
#include "apps/engine/session_edits/session_edit_checks.h"

#include <algorithm>
#include <initializer_list>

namespace zolv::engine {

namespace {

const QString kAction = QStringLiteral("action");
const QString kEditId = QStringLiteral("id");
const QString kPatch = QStringLiteral("patch");
const QString kEnabled = QStringLiteral("enabled");
const QString kProtection = QStringLiteral("protection");

bool isEditNameOneOf(const QString &text, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char *name) { return text == QLatin1String(name); });
}

bool everyKeyIn(const QStringList &keys, std::initializer_list<const char *> allowed)
{
    return std::all_of(keys.begin(), keys.end(), [&](const QString &key) { return isEditNameOneOf(key, allowed); });
}

// Exactly these keys, whatever their order.
bool hasExactly(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    // Equal size plus presence of each listed key rules out extra keys, given that a JSON object
    // holds a key once and the lists here have no repeats.
    if (object.size() != qsizetype(keys.size()))
        return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char *key) { return object.contains(QLatin1String(key)); });
}

// The patch is a non-empty object whose keys are all allowed.
bool switchesOnly(const QJsonValue &patch, std::initializer_list<const char *> allowed)
{
    // The emptiness test matters because everyKeyIn is true for an empty list; without it, a patch
    // of {} would count as a switch.
    return patch.isObject() && !patch.toObject().isEmpty() && everyKeyIn(patch.toObject().keys(), allowed);
}

bool isPlainRemoval(const QString &action)
{
    return isEditNameOneOf(action, {"source.remove", "channel.remove", "send.remove", "mix.remove"});
}

} // namespace

bool isSessionRemovalEdit(const QJsonObject &arguments)
{
    const QString action = arguments.value(kAction).toString();
    if (isPlainRemoval(action))
        return hasExactly(arguments, {"action", "id"}) && arguments.value(kEditId).isString();
    // Unlike the plain removals, this form must also name the owner. With other keys it is not a
    // removal here, and isRefusedRemoval does not catch it either, because that covers plain
    // removals alone.
    if (action == QLatin1String("effect.remove"))
        return hasExactly(arguments, {"action", "id", "ownerId", "ownerType"});
    // For example, {"enabled": false} as the patch is accepted, while {"enabled": false, "gainDb":
    // -3} is not, because the second key is outside the list.
    if (isEditNameOneOf(action, {"channel.update", "send.update", "mix.update"}))
        return hasExactly(arguments, {"action", "id", "patch"})
            && switchesOnly(arguments.value(kPatch), {"enabled", "excludedSourceIds"});
    if (action == QLatin1String("effect.update"))
        return hasExactly(arguments, {"action", "id", "ownerId", "ownerType", "patch"})
            && switchesOnly(arguments.value(kPatch), {"enabled"});
    return false;
}

bool isLevelsOnlyPatch(const QStringList &patchKeys)
{
    return everyKeyIn(patchKeys, {"gainDb", "muted"});
}

bool isProtectionEnableOnlyEdit(const QString &op, const QString &action, bool exactKeys, const QStringList &patchKeys,
                                const QJsonObject &document, const QJsonObject &arguments, const QJsonObject &patch)
{
    if (op != QLatin1String("sessionEdit") || action != QLatin1String("mix.update") || !exactKeys)
        return false;
    if (patchKeys != QStringList{kProtection})
        return false;
    const QJsonArray mixes = document.value(QStringLiteral("mixes")).toArray();
    // The first mix with the requested id decides; an id found in no mix makes the answer false.
    const auto mix = std::find_if(mixes.begin(), mixes.end(), [&](const QJsonValue &entry) {
        return entry.toObject().value(kEditId) == arguments.value(kEditId);
    });
    if (mix == mixes.end())
        return false;
    const QJsonObject requested = patch.value(kProtection).toObject();
    if (!requested.value(kEnabled).isBool())
        return false;
    QJsonObject stored = (*mix).toObject().value(kProtection).toObject();
    // The request is laid over the stored protection and both sides are compared without
    // "enabled". If another stored key is -1, a request that repeats -1 still passes, while one
    // that sends -2, or a key that is not stored, fails.
    QJsonObject laidOver = stored;
    for (auto it = requested.begin(); it != requested.end(); ++it)
        laidOver.insert(it.key(), it.value());
    stored.remove(kEnabled);
    laidOver.remove(kEnabled);
    return laidOver == stored;
}

bool isDenoiseOnlyPatch(const QStringList &parameterKeys)
{
    return everyKeyIn(parameterKeys, {"strength", "residualAttenuationDb"});
}

bool hasMonitorBindingFor(QJsonArray::const_iterator first, QJsonArray::const_iterator last, const QString &endpointId)
{
    for (; first != last; ++first) {
        const QJsonObject binding = (*first).toObject();
        // Both values must match within the same entry. The range is half-open, so an empty one
        // gives false.
        if (binding.value(kEditId) == QJsonValue(QStringLiteral("binding-monitor"))
            && binding.value(QStringLiteral("endpointId")) == QJsonValue(endpointId))
            return true;
    }
    return false;
}

SessionEditShape SessionEditShape::of(const QString &op, const QJsonObject &arguments, const QJsonObject &document)
{
    SessionEditShape shape;
    shape.commit = op == QLatin1String("sessionCommit");
    // A commit keeps the defaults: empty action and patch, and false for the other flags. The
    // predicates below rely on this when they read those fields for a commit.
    if (shape.commit)
        return shape;
    shape.action = arguments.value(kAction).toString();
    shape.patch = arguments.value(kPatch).toObject();
    shape.exactKeys = hasExactly(arguments, {"action", "id", "patch"});
    const QStringList patchKeys = shape.patch.keys();
    shape.levelsOnly = isEditNameOneOf(shape.action, {"channel.update", "send.update", "mix.update"}) && shape.exactKeys
        && !patchKeys.isEmpty() && isLevelsOnlyPatch(patchKeys);
    shape.limiterEnableOnly =
        isProtectionEnableOnlyEdit(op, shape.action, shape.exactKeys, patchKeys, document, arguments, shape.patch);
    shape.removal = isSessionRemovalEdit(arguments);
    return shape;
}

bool SessionEditShape::isRefusedRemoval() const
{
    // Catches, for instance, "mix.remove" with an extra key or an id that is not a string, so that
    // it is refused instead of reaching the rebuild.
    return !commit && isPlainRemoval(action) && !removal;
}

bool SessionEditShape::isParametersOnly() const
{
    return action == QLatin1String("effect.update") && patch.keys() == QStringList{QStringLiteral("parameters")};
}

bool SessionEditShape::needsOutputFlush() const
{
    // Switching one effect or the limiter never leaves stale audio in the outputs.
    const bool enableToggle =
        action == QLatin1String("effect.update") && patch.keys() == QStringList{kEnabled} && patch.value(kEnabled).isBool();
    const bool protectionObject = action == QLatin1String("mix.update") && patch.keys() == QStringList{kProtection}
        && patch.value(kProtection).isObject();
    if (enableToggle || protectionObject)
        return false;
    const bool structuralRemoval = action.endsWith(QLatin1String(".remove")) && action != QLatin1String("effect.remove");
    // Muting alone stays on the level road and asks for no flush. The same "muted" beside another
    // key, such as "name", does ask for one.
    if (commit || structuralRemoval || (!levelsOnly && patch.contains(QStringLiteral("muted"))))
        return true;
    if (patch.contains(QStringLiteral("excludedSourceIds")))
        return true;
    // A missing "enabled" is an undefined value and differs from false, so a patch without the key
    // does not flush here; switching on does not either.
    return patch.value(kEnabled) == QJsonValue(false);
}

bool SessionEditShape::movesApplicationRender() const
{
    // A patch with "gainDb" and "name" is not levelsOnly, so it qualifies; "gainDb" alone does
    // not.
    return !levelsOnly && !limiterEnableOnly
        && (patch.contains(QStringLiteral("muted")) || patch.contains(QStringLiteral("gainDb")));
}

} // namespace zolv::engine
