// Operations that replace the session document as a whole or switch one effect: "preset" of version
// 5 and "effectAB". Each applies the new document to the running graph before anything else changes.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/commands/effect_lookup.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/session_operations.h"
#include "core/session/migration/stored_document_migration.h"

namespace zolv::engine {

// The graph goes first and the panel scene settings follow only if it accepted the document.
// Either step can end the call with false, and error then holds the text of the step that failed.
bool Runtime::applyChangedDocument(const QJsonObject &document, QString &error)
{
    return applySessionGraph(document, error, true) && applyPanelSceneSettings(error);
}

// Replaces the whole session with the one in the arguments. The order matters: migrate, apply to
// the graph, check the bindings, then drop the history and schedule the save. A session refused by
// the migration ends the command before any of the later steps.
QJsonObject Runtime::presetCommand(const QJsonObject &args)
{
    if (!hasExactKeys(args, {"session", "version"}) || !args.value(QStringLiteral("session")).isObject())
        return makeResult(false, QStringLiteral("第 5 版预设需要完整 session"));
    // Migration works on this local copy, so a refused session never leaves a half-migrated
    // document in m_routing.
    QJsonObject document = m_routing.sessionDocument;
    QString error;
    if (!session::migrateStoredDocument(document, args.value(QStringLiteral("session")).toObject(), error, false)
        || !applyChangedDocument(document, error))
        return makeResult(false, error);
    // The bindings in force are checked against the new document's mixes.
    const QJsonObject preview = previewOutputInForce();
    if (!applyOutputBindings(outputBindingsInForce(), error, &preview, m_mixState.previewMixId))
        return makeResult(false, error);
    // The undo steps belong to the document just replaced, so they are dropped.
    // effectComparisonCommand, which changes one effect, adds a step instead.
    clearSessionHistory();
    // The document no longer belongs to a named scene. Under this name sceneCommand does not
    // answer a switch back to the earlier scene as already done, and sceneReset goes to the
    // workspace.
    m_routing.sceneName = QStringLiteral("custom");
    scheduleSceneSave();
    if (!refreshCapturesAfterPanelChange(error))
        return makeResult(false, error);
    refreshExternalSources();
    publishState(true);
    return makeResult(true, QString());
}

// Swaps one effect between two remembered states. The first switch to B finds no record, so both
// slots start as the present effect and nothing audible changes. After edits in B, a switch to A
// files the edited effect under b and brings back the state a was left in.
QJsonObject Runtime::effectComparisonCommand(const QJsonObject &args)
{
    const QString id = args.value(QStringLiteral("id")).toString();
    const QJsonValue slot = args.value(QStringLiteral("slot"));
    const std::optional<LocatedEffect> located = locateEffect(m_routing.sessionDocument, id);
    const bool toB = slot == QJsonValue(QStringLiteral("B"));
    // The lookup above ran on unchecked arguments. An id that is not text became an empty string
    // there and is refused here, before located is dereferenced.
    if (!hasExactKeys(args, {"id", "slot"}) || !args.value(QStringLiteral("id")).isString()
        || (!toB && slot != QJsonValue(QStringLiteral("A"))) || !located)
        return makeResult(false, QStringLiteral("A/B 比较需要现有实例和 A 或 B 状态"));

    std::map<QString, QJsonObject> &comparisons = m_sessionGraph->effectComparisons;
    const auto known = comparisons.find(id);
    QJsonObject record = known != comparisons.end()
        ? known->second
        : QJsonObject{{QStringLiteral("a"), located->effect}, {QStringLiteral("b"), located->effect},
                      {QStringLiteral("currentIsB"), false}};
    // The slot being left keeps the effect as it is now.
    record.insert(record.value(QStringLiteral("currentIsB")).toBool() ? QStringLiteral("b") : QStringLiteral("a"), located->effect);
    // Read after the outgoing slot was refreshed: asking for the slot already in force yields the
    // effect as it is now, not an older copy.
    const QJsonObject target = record.value(toB ? QStringLiteral("b") : QStringLiteral("a")).toObject();
    record.insert(QStringLiteral("currentIsB"), toB);

    // The patch carries just the parameters and the enabled switch. Whatever else the remembered
    // effect holds is not written back.
    const QJsonObject operation{
        {QStringLiteral("ownerType"), effectOwnerType(located->ownerArray)},
        {QStringLiteral("ownerId"), located->owner.value(QStringLiteral("id"))},
        {QStringLiteral("id"), id},
        {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), target.value(QStringLiteral("parameters"))},
                                              {QStringLiteral("enabled"), target.value(QStringLiteral("enabled"))}}}};
    const QJsonObject previous = m_routing.sessionDocument;
    QJsonObject document = previous;
    QString error;
    if (!session::applySessionOperation(document, QStringLiteral("effect.update"), operation, error)
        || !applyChangedDocument(document, error))
        return makeResult(false, error);
    // History and record change only once the new document is applied. After a failure the stored
    // record still describes the slot in force, because record is a copy.
    pushSessionUndo(previous);
    comparisons[id] = record;
    scheduleSceneSave();
    publishState(true);
    return makeResult(true, QString());
}

} // namespace zolv::engine
