// On R: input bindings the engine refuses without a trace, and the application selection that
// follows the source's identity (the process image path).

#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"

#include "apps/engine/external_sources/external_source_listing.h"
#include "core/session/document/session_operations.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace zolv::engine::contracts {

namespace {

// Two ids for sources that share one identity, so the scenario can tell a selection tied to the id
// from one tied to the identity.
const QString kSelectedSource = QStringLiteral("application-contract");
const QString kRenamedSource = QStringLiteral("application-renamed");

// Only id and identity vary; the sources built here are otherwise equal, which makes the later
// replacement a pure change of id.
QJsonObject selectionSourceItem(const QString &id, const QString &identity)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), QStringLiteral("Application contract")},
            {QStringLiteral("kind"), QStringLiteral("application")},
            {QStringLiteral("identity"), identity},
            {QStringLiteral("microphone"), false}};
}

// The channels are doubles so that a fraction can be passed. The -0.1 used below would become 0, a
// plausible index, if it were merely cut to an integer, so its refusal shows that the value itself
// is examined.
QJsonObject selectionInputBinding(const QString &sourceId, double left, double right)
{
    return {{QStringLiteral("sourceId"), sourceId},
            {QStringLiteral("endpointId"), QStringLiteral("missing")},
            {QStringLiteral("left"), left},
            {QStringLiteral("right"), right}};
}

QJsonObject selectionArgs(const QString &sourceId, qint64 pid)
{
    return {{QStringLiteral("sourceId"), sourceId}, {QStringLiteral("pid"), pid}};
}

bool selectionCapturesNone(PanelRun &run)
{
    return ContractAccess::applicationCaptures(run.current()).empty();
}

} // namespace

// Expects a run whose audio is stopped, whose two latches are set and whose kept state matches the
// current snapshot. On success it leaves the emergency latch set, the saved document committed
// again and the kept state renewed.
bool applicationSelectionsScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    const ContractCalls &calls = run.calls;
    Runtime &runtime = run.current();
    const QJsonObject saved = run.document();
    // The process running the scenario plays the application: it is certain to be alive, and its
    // path is the identity given to the sources.
    const QString ownIdentity = normalizedProcessPathForPid(std::uint32_t(QCoreApplication::applicationPid()));
    // A reference into the runtime, not a copy: later checks see its changes at once, and the
    // insert near the end writes straight into the runtime's own selections.
    QJsonObject &selections = ContractAccess::applicationSelections(runtime);
    QString error;

    // Only device sources take input bindings, and only with whole channel indexes.
    if (!check(!calls.applyInputBindings(runtime, QJsonArray{selectionInputBinding(QStringLiteral("source-mic"), -0.1, 0)}, error)))
        return false;
    // Channels 0 and 1 are whole numbers here, so they cannot be the reason for this refusal.
    if (!check(!calls.applyInputBindings(runtime, QJsonArray{selectionInputBinding(QStringLiteral("source-music"), 0, 1)}, error)))
        return false;
    // Both refusals must leave no binding behind and the whole snapshot as it was.
    if (!check(ContractAccess::inputBindings(runtime).isEmpty() && run.snapshot() == run.keptState))
        return false;

    // The operation edits this local copy; the runtime learns of the new source only when the
    // graph is applied.
    QJsonObject added = saved;
    if (!check(session::applySessionOperation(added, QStringLiteral("source.add"),
                                              {{QStringLiteral("item"), selectionSourceItem(kSelectedSource, ownIdentity)}},
                                              error)))
        return false;
    if (!check(calls.applySessionGraph(runtime, added, error)))
        return false;

    // Process 4 runs no image of that path (a kernel thread has none at all).
    if (!check(!run.accepted(QStringLiteral("sourceSelect"), selectionArgs(kSelectedSource, 4))))
        return false;
    // Audio stopped, the emergency latch set: the selection is kept, no capture starts.
    if (!check(run.accepted(QStringLiteral("sourceSelect"), selectionArgs(kSelectedSource, QCoreApplication::applicationPid()))
               && selections.value(kSelectedSource) == QJsonValue(ownIdentity) && selectionCapturesNone(run)))
        return false;
    // An explicit refresh gives captures another chance to start; the kept selection alone must
    // still start none.
    ContractAccess::refreshProcessTreeCaptures(runtime);
    if (!check(selectionCapturesNone(run) && run.emergency() && run.micMuted()))
        return false;
    // Clearing and setting the emergency latch must not touch the selection. The panic that
    // follows also puts the latch back as the scenario found it.
    if (!check(run.accepted(QStringLiteral("resume")) && selections.value(kSelectedSource) == QJsonValue(ownIdentity)
               && !run.emergency()))
        return false;
    if (!check(run.accepted(QStringLiteral("panic")) && selections.value(kSelectedSource) == QJsonValue(ownIdentity)
               && run.emergency()))
        return false;

    // A source of the same identity under a new id takes the selection over.
    QJsonObject renamed = run.document();
    // Removal and addition are both made on the copy and applied as one graph, so the runtime goes
    // straight from the old id to the new one and is never given a document without that identity.
    if (!check(session::applySessionOperation(renamed, QStringLiteral("source.remove"), {{QStringLiteral("id"), kSelectedSource}},
                                              error)))
        return false;
    if (!check(session::applySessionOperation(renamed, QStringLiteral("source.add"),
                                              {{QStringLiteral("item"), selectionSourceItem(kRenamedSource, ownIdentity)}},
                                              error)))
        return false;
    if (!check(calls.applySessionGraph(runtime, renamed, error)))
        return false;
    // Both halves matter: the new id holds the selection and the old one is gone, so it was moved
    // rather than duplicated.
    if (!check(selections.value(kRenamedSource) == QJsonValue(ownIdentity) && !selections.contains(kSelectedSource)))
        return false;

    // Detaching uses the new id, and an empty map afterwards shows that nothing lingers under
    // either id.
    if (!check(run.accepted(QStringLiteral("sourceDetach"), {{QStringLiteral("sourceId"), kRenamedSource}})
               && selections.isEmpty()))
        return false;

    // A commit drops the selections of sources its document does not hold.
    selections.insert(kSelectedSource, ownIdentity);
    // The saved document was taken before the source was added, so the entry just inserted has no
    // source in it. The commit also undoes the scenario's edits to the document.
    if (!check(run.accepted(QStringLiteral("sessionCommit"), {{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), saved}})
               && selections.isEmpty()))
        return false;
    // Comparisons made after this scenario need a snapshot taken after the commit, not the one it
    // started from.
    run.keptState = run.snapshot();
    return true;
}

} // namespace zolv::engine::contracts
