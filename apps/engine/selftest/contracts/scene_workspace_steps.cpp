/*
 * Two phases of the scene settings contract, each of which empties the store before it starts. The
 * first edits the workspace session, binds an input and selects an application, then expects all
 * three back after a scene switch and after a restart. The second plants an old-format scene and
 * safety latches in the store, and checks what a new runtime makes of them. While no runtime
 * lives, the store is written through the contract's own handle.
 */
#include "apps/engine/selftest/contracts/scene_run.h"

#include "core/session/document/session_operations.h"

#include <QJsonDocument>

#include <cstdio>

namespace zolv::engine::contracts {

namespace {

const QString kApplicationPath = QStringLiteral("/opt/zolv-fixture/test-app");

// Builds the request shape of the add operations: the fields sit in an object under "item", not at
// the top level.
QJsonObject item(std::initializer_list<std::pair<const char *, QJsonValue>> fields)
{
    QJsonObject object;
    for (const auto &[key, value] : fields)
        object.insert(QLatin1String(key), value);
    return QJsonObject{{QStringLiteral("item"), object}};
}

// The order follows the references: the channel names the device source and the send names the
// channel, so each must exist before it is named. The application source is attached to no
// channel. A refused edit stops the loop with the earlier edits still in the document, so a caller
// must drop the document on false.
bool applyWorkspaceEdits(QJsonObject &document)
{
    const std::pair<const char *, QJsonObject> edits[] = {
        {"source.add", item({{"id", QStringLiteral("workspace-device")},
                             {"name", QStringLiteral("AG03 test")},
                             {"kind", QStringLiteral("device")},
                             {"identity", QStringLiteral("offline-input#channels=0,1")}})},
        {"channel.add", item({{"id", QStringLiteral("workspace-channel")},
                              {"name", QStringLiteral("Input")},
                              {"sourceIds", QJsonArray{QStringLiteral("workspace-device")}}})},
        {"send.add", item({{"id", QStringLiteral("workspace-send")},
                           {"channelId", QStringLiteral("workspace-channel")},
                           {"mixId", QStringLiteral("mix-monitor")}})},
        {"source.add", item({{"id", QStringLiteral("workspace-app")},
                             {"name", QStringLiteral("App")},
                             {"kind", QStringLiteral("application")},
                             {"identity", kApplicationPath}})}};
    for (const auto &[operation, request] : edits) {
        QString error;
        if (!session::applySessionOperation(document, QLatin1String(operation), request, error))
            return false;
    }
    return true;
}

// Gives an empty string for anything that is not an object with a text id, so a malformed element
// simply fails the comparison.
QString idOf(const QJsonValue &element)
{
    return element.toObject().value(QStringLiteral("id")).toString();
}

// The workspace's sends: the fresh document's, then the one the edits added, nothing dropped.
bool workspaceSendsHold(const QJsonArray &sends, qsizetype freshSendCount)
{
    // The size test comes first because first() and last() need a non-empty array; a fresh count
    // of n demands n + 1 sends, which is at least one.
    if (sends.size() != freshSendCount + 1 || idOf(sends.first()) != QStringLiteral("send-mic-monitor"))
        return false;
    const QJsonObject last = sends.last().toObject();
    return idOf(last) == QStringLiteral("workspace-send")
        && last.value(QStringLiteral("channelId")) == QJsonValue(QStringLiteral("workspace-channel"))
        && last.value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-monitor"));
}

// Bindings and application selections live beside the session document, so comparing documents
// alone would miss their loss.
bool workspaceKept(SceneRun &run, const QJsonObject &workspace)
{
    return ContractAccess::inputBindings(run.current()).size() == 1
        && ContractAccess::applicationSelections(run.current()).value(QStringLiteral("workspace-app"))
        == QJsonValue(kApplicationPath)
        && run.document() == workspace;
}

// Indented output is deliberate for the byte comparison: a scene parsed and written back in
// compact form would no longer match.
QByteArray legacyBytes(bool limiterTruePeak)
{
    QJsonObject voice{{QStringLiteral("gain"), 1.2}, {QStringLiteral("denoise"), true}, {QStringLiteral("ratio"), 4.2}};
    const QJsonObject target{{QStringLiteral("master"), 0.43}, {QStringLiteral("musicMuted"), true}, {QStringLiteral("voice"), voice}};
    QJsonObject live = target;
    if (limiterTruePeak) {
        // The target already holds its own copy of the voice object, so this insert reaches the
        // live side and leaves the monitor side without the key.
        voice.insert(QStringLiteral("limiterTruePeak"), true);
        live.insert(QStringLiteral("voice"), voice);
    }
    const QJsonObject scene{{QStringLiteral("schema"), 1}, {QStringLiteral("monitor"), target}, {QStringLiteral("live"), live}};
    return QJsonDocument(scene).toJson(QJsonDocument::Indented);
}

// Compares the raw text rather than parsed JSON, so a change of spacing or key order counts as a
// change too.
bool storedBytesAre(SceneRun &run, const QString &key, const QByteArray &bytes)
{
    const QVariant value = run.store().value(key);
    return value.isValid() && value.toString().toUtf8() == bytes;
}

} // namespace

bool workspaceSessionSteps(SceneRun &run)
{
    ContractCheck &check = run.check;
    run.clearStore();
    run.restart();
    // A copy: the edits touch the runtime when applySessionGraph takes them over, not before. The
    // send count is read from it while it is still fresh.
    QJsonObject edited = run.document();
    const qsizetype freshSendCount = edited.value(QStringLiteral("sends")).toArray().size();
    QString error;
    if (!check(applyWorkspaceEdits(edited)))
        return false;
    if (!check(run.calls.applySessionGraph(run.current(), edited, error)))
        return false;
    const QJsonArray workspaceInput{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("workspace-device")},
                                                {QStringLiteral("endpointId"), QStringLiteral("offline-input")},
                                                {QStringLiteral("left"), 0},
                                                {QStringLiteral("right"), 1}}};
    // Comes after the session graph because the binding refers to "workspace-device", a source
    // that the edits added.
    if (!check(run.calls.applyInputBindings(run.current(), workspaceInput, error)))
        return false;
    // Written straight into the runtime's selections, without a control operation.
    ContractAccess::applicationSelections(run.current()).insert(QStringLiteral("workspace-app"), kApplicationPath);

    // Taken from the runtime after everything was applied, so later comparisons use the document
    // as the runtime holds it, not as the edits left it.
    const QJsonObject workspace = run.document();
    const QJsonArray sends = workspace.value(QStringLiteral("sends")).toArray();
    // The condition covers several facts, so the actual sends are printed before the check fails;
    // the failure line alone would not tell which one broke.
    if (!workspaceSendsHold(sends, freshSendCount)) {
        std::fprintf(stderr, "workspace sends: %s\n", QJsonDocument(sends).toJson(QJsonDocument::Compact).constData());
        return check(false);
    }
    // "chat" must show neither the binding nor the selection, which proves that both belong to the
    // workspace scene and do not leak across a switch.
    if (!check(run.scene(QStringLiteral("chat")) && ContractAccess::inputBindings(run.current()).isEmpty()
               && ContractAccess::applicationSelections(run.current()).isEmpty()))
        return false;
    // Checked twice: here within the same runtime, then after a restart, where the values can come
    // only from the store.
    if (!check(run.scene(QStringLiteral("workspace")) && workspaceKept(run, workspace)))
        return false;
    run.restart();
    return check(workspaceKept(run, workspace));
}

bool legacySceneSteps(SceneRun &run)
{
    ContractCheck &check = run.check;
    const QByteArray legacy = legacyBytes(false);
    run.clearStore();
    // No runtime lives after clearStore, so these writes go through the handle, and the sync makes
    // them visible to the runtime made next.
    run.handle.setValue(QStringLiteral("panelScenes/active"), QStringLiteral("chat"));
    run.handle.setValue(QStringLiteral("panelScenes/v1/chat"), QString::fromUtf8(legacy));
    run.handle.setValue(QStringLiteral("safety/userEmergency"), true);
    run.handle.setValue(QStringLiteral("safety/userMicMuted"), true);
    run.handle.sync();
    run.restart();
    run.handle.sync();
    // The store names "chat" as active, yet the runtime starts in "workspace". Both latches come
    // up engaged, as stored.
    if (!check(run.activeScene() == QStringLiteral("workspace") && run.settings().micMuted && run.settings().emergency))
        return false;
    if (!check(run.scene(QStringLiteral("chat"))))
        return false;
    const session::MixSettings &settings = run.settings();
    // The old scene has no limiterTruePeak, so it must read as false on both targets, while its
    // master of 0.43 has to arrive.
    if (!check(!settings.monitor.voice.limiterTruePeak && !settings.live.voice.limiterTruePeak && liveMasterIs(run, 0.43f)
               && settings.sidechainAudition == 0))
        return false;
    // Migration adds and does not replace: the old entry stays byte for byte, a backup equals it,
    // and the new format is written beside them.
    if (!check(storedBytesAre(run, QStringLiteral("panelScenes/migrationBackup/v1/chat"), legacy)
               && storedBytesAre(run, QStringLiteral("panelScenes/v1/chat"), legacy)
               && run.store().contains(QStringLiteral("panelScenes/v4/chat"))))
        return false;

    // The runtime goes first, so it cannot write while the store is changed. The v4 entry is
    // removed as well; otherwise the converted scene would be there and the altered v1 text might
    // not be read.
    run.runtime.reset();
    run.handle.sync();
    run.handle.remove(QStringLiteral("panelScenes/v4/chat"));
    run.handle.setValue(QStringLiteral("panelScenes/v1/chat"), QString::fromUtf8(legacyBytes(true)));
    run.handle.sync();
    run.runtime = run.calls.makeRuntime();
    // An old-format scene with limiterTruePeak set is refused, and no v4 entry may be left behind
    // by the attempt. The latches are still engaged because the store was edited here, not
    // cleared.
    if (!check(!run.scene(QStringLiteral("chat")) && !run.store().contains(QStringLiteral("panelScenes/v4/chat"))
               && run.settings().emergency && run.settings().micMuted))
        return false;
    run.runtime.reset();
    return true;
}

} // namespace zolv::engine::contracts
