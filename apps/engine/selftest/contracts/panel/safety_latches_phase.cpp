/*
 * Checks what a runtime starts with on an empty store, then how the emergency and microphone
 * latches behave. The phase runs in a fixed order: default workspace, latches clear, empty
 * resource list, refused resource requests, then panic, resume and mute. It ends by starting a
 * second runtime to see both latches come back, so the steps before that restart must leave both
 * set. The first failed check ends the phase with false.
 */
#include "apps/engine/selftest/contracts/panel/panel_run.h"

#include <QJsonArray>

namespace zolv::engine::contracts {

namespace {

// Returns the first match, or an empty object when the id is absent; the text and list checks made
// on that empty object then fail by themselves.
QJsonObject entryWithId(const QJsonArray &entries, const QString &id)
{
    for (const QJsonValue &entry : entries)
        if (entry.toObject().value(QStringLiteral("id")) == QJsonValue(id))
            return entry.toObject();
    return {};
}

// A missing key or a value of another type compares unequal, so absence counts as a mismatch.
bool textIs(const QJsonObject &object, const char *key, const QString &expected)
{
    return object.value(QLatin1String(key)) == QJsonValue(expected);
}

// Counts instead of stopping at the first match, so that a caller asking for exactly 1 also
// catches a duplicate send.
qsizetype sendsBetween(const QJsonArray &sends, const QString &channelId, const QString &mixId)
{
    qsizetype found = 0;
    // The conditional covers the whole conjunction: a send adds 1 only when both its channel and
    // its mix match.
    for (const QJsonValue &send : sends)
        found += textIs(send.toObject(), "channelId", channelId) && textIs(send.toObject(), "mixId", mixId) ? 1 : 0;
    return found;
}

qsizetype sendsFrom(const QJsonArray &sends, const QString &channelId)
{
    qsizetype found = 0;
    for (const QJsonValue &send : sends)
        found += textIs(send.toObject(), "channelId", channelId) ? 1 : 0;
    return found;
}

// The workspace a runtime starts on an empty store: the plain "chat" template, normalised. Its
// microphone, system and effects channels; the monitor and live mixes; the microphone and effects
// sends to both mixes and none from the system channel, whose source is the built-in system one.
bool defaultWorkspaceHolds(PanelRun &run)
{
    ContractCheck &check = run.check;
    const QJsonObject &document = run.document();
    const QJsonArray mixes = document.value(QStringLiteral("mixes")).toArray();
    const QJsonArray sends = document.value(QStringLiteral("sends")).toArray();
    const QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    if (!check(run.current().sceneName() == QStringLiteral("workspace")))
        return false;
    if (!check(channels.size() == 3 && mixes.size() == 2 && sends.size() == 4))
        return false;
    // Mixes are read by position, so their order is part of the check: monitor first, live second.
    const QJsonObject monitor = mixes.at(0).toObject();
    const QJsonObject live = mixes.at(1).toObject();
    if (!check(textIs(monitor, "id", QStringLiteral("mix-monitor")) && textIs(monitor, "name", QStringLiteral("耳机"))
               && textIs(live, "id", QStringLiteral("mix-live")) && textIs(live, "name", QStringLiteral("直播"))))
        return false;
    const QJsonObject first = sends.at(0).toObject();
    if (!check(textIs(first, "id", QStringLiteral("send-mic-monitor")) && textIs(first, "mixId", QStringLiteral("mix-monitor"))
               && first.value(QStringLiteral("enabled")) == QJsonValue(true)))
        return false;
    // The source and its channel are looked up by id, so their place in the lists does not matter.
    const QJsonObject system = entryWithId(document.value(QStringLiteral("sources")).toArray(), QStringLiteral("source-system"));
    const QJsonObject systemChannel = entryWithId(channels, QStringLiteral("channel-system"));
    if (!check(textIs(system, "kind", QStringLiteral("virtual")) && textIs(system, "identity", QStringLiteral("builtin:system"))
               && systemChannel.value(QStringLiteral("sourceIds")).toArray().contains(QStringLiteral("source-system"))))
        return false;
    const QString mic = QStringLiteral("channel-mic");
    // Of the 4 sends counted above, the microphone accounts for 2 and the system channel for 0,
    // which leaves 2 that are not looked at one by one.
    return check(sendsBetween(sends, mic, QStringLiteral("mix-monitor")) == 1
                 && sendsBetween(sends, mic, QStringLiteral("mix-live")) == 1
                 && sendsFrom(sends, QStringLiteral("channel-system")) == 0);
}

// Sends requests that must all be refused: an unknown id alone, the same id with a further member,
// and a cancel carrying an argument. The first one accepted ends the loop with false.
bool resourceRequestsRefused(PanelRun &run)
{
    const QString unknown = QStringLiteral("unknown");
    const std::pair<QString, QJsonObject> requests[] = {
        {QStringLiteral("resourceInstall"), {{QStringLiteral("id"), unknown}}},
        {QStringLiteral("resourceInstall"), {{QStringLiteral("id"), unknown}, {QStringLiteral("mirror"), QStringLiteral("0")}}},
        {QStringLiteral("resourceRemove"), {{QStringLiteral("id"), unknown}, {QStringLiteral("path"), QStringLiteral("anything")}}},
        {QStringLiteral("resourceCancel"), {{QStringLiteral("extra"), true}}}};
    for (const auto &[op, args] : requests)
        if (!run.check(!run.accepted(op, args)))
            return false;
    return true;
}

} // namespace

bool safetyLatchesPhase(PanelRun &run)
{
    ContractCheck &check = run.check;
    run.fresh();
    if (!defaultWorkspaceHolds(run))
        return false;
    // The legacy keys "safety/emergency" and "safety/micMuted" latch nothing.
    if (!check(!run.emergency() && !run.micMuted()))
        return false;
    // The snapshot nests a "resources" array inside a "resources" object. The array type is tested
    // explicitly because a missing value also converts to an empty array and would pass the
    // emptiness test alone.
    const QJsonObject resources = run.stateSnapshot(run.current()).value(QStringLiteral("resources")).toObject();
    if (!check(resources.value(QStringLiteral("resources")).isArray()
               && resources.value(QStringLiteral("resources")).toArray().isEmpty()))
        return false;
    if (!resourceRequestsRefused(run))
        return false;
    // "panic" engages the emergency mute alone; "resume" clears it.
    if (!check(run.accepted(QStringLiteral("panic")) && run.emergency() && !run.micMuted()))
        return false;
    if (!check(run.accepted(QStringLiteral("resume")) && !run.emergency() && !run.micMuted()))
        return false;
    // Muting the microphone and then repeating the panic sets both latches; the resume above had
    // cleared the emergency one, so without the second panic the restart would have only one to
    // restore.
    if (!check(run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                     {QStringLiteral("value"), true}})))
        return false;
    if (!check(run.accepted(QStringLiteral("panic"))))
        return false;
    // Both latches are the user's choices, restored by the next runtime.
    run.fresh();
    if (!check(run.emergency() && run.micMuted()))
        return false;
    run.end();
    return true;
}

} // namespace zolv::engine::contracts
