// The kept runtime R: session commits and edits, and the operations and settings paths the engine
// refuses without a trace in its state.

#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"

#include "core/session/document/default_session_document.h"

#include <QJsonArray>

namespace zolv::engine::contracts {

namespace {

// Operations of other products of the family that this engine does not run.
const char *const kRefusedOperations[] = {
    "streamPrepare", "streamProgress", "streamFinish", "streamFail", "load",        "loadStems",      "songMode",
    "songReset",     "play",           "pause",        "seek",       "record",      "recordPause",    "recordResume",
    "recoverRecording", "cancelRecovery", "routingApply", "routingReset", "calibrate", "calibrateApply", "externalResume"};

// Settings paths of targets and controls it does not have.
const char *const kRefusedSettingsPaths[] = {"pitch",     "speed",        "bpm",        "bpmOriginal",   "removeVocal",
                                             "loopMode",  "monitor.vocal", "live.guest", "return.master", "record.master"};

QJsonObject refusalCommitArgs(int schemaVersion, const QJsonObject &document)
{
    return {{QStringLiteral("schemaVersion"), schemaVersion}, {QStringLiteral("document"), document}};
}

QJsonValue refusalStartupRevision(const QJsonObject &state)
{
    return state.value(QStringLiteral("startupRouting")).toObject().value(QStringLiteral("revision"));
}

bool refusalLatchesSet(PanelRun &run)
{
    return run.emergency() && run.micMuted();
}

// T with the keys a commit advances taken from S.
QJsonObject refusalWithRevisionsOf(QJsonObject state, const QJsonObject &kept)
{
    state.insert(QStringLiteral("sessionRevision"), kept.value(QStringLiteral("sessionRevision")));
    state.insert(QStringLiteral("sessionHistory"), kept.value(QStringLiteral("sessionHistory")));
    QJsonObject startup = state.value(QStringLiteral("startupRouting")).toObject();
    startup.insert(QStringLiteral("revision"), refusalStartupRevision(kept));
    state.insert(QStringLiteral("startupRouting"), startup);
    return state;
}

} // namespace

bool refusedCommandsScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    run.fresh();
    if (!check(run.accepted(QStringLiteral("sessionCommit"), refusalCommitArgs(5, session::buildDefaultSessionDocument()))))
        return false;

    // A slot held by a play that has no clip sounding.
    SoundEffectSlot &held = ContractAccess::soundEffectSlots(run.current())[0];
    held.active = true;
    held.serial = 1;
    const QJsonObject holding = run.snapshot();
    if (!check(holding.value(QStringLiteral("effectCount")) == QJsonValue(0)
               && holding.value(QStringLiteral("effectSlots")).toArray().size() == 1))
        return false;

    // The emergency stop releases the held slot.
    run.reply(QStringLiteral("panic"));
    QJsonObject kept = run.snapshot();
    if (!check(kept.value(QStringLiteral("effectSlots")).toArray().isEmpty()
               && kept.value(QStringLiteral("mixerSchemaVersion")) == QJsonValue(5)
               && kept.value(QStringLiteral("busCount")) == QJsonValue(3)))
        return false;

    const QJsonObject before = run.document();
    if (!check(run.reply(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")) == QJsonValue(before)))
        return false;
    if (!check(!run.accepted(QStringLiteral("sessionCommit"), refusalCommitArgs(4, before))))
        return false;
    // A document cannot carry safety state.
    QJsonObject withLatch = before;
    withLatch.insert(QStringLiteral("emergency"), false);
    if (!check(!run.accepted(QStringLiteral("sessionCommit"), refusalCommitArgs(5, withLatch)) && run.document() == before
               && refusalLatchesSet(run)))
        return false;

    // A session edit leaves the start-up routing revision where it was.
    const QJsonObject rename{{QStringLiteral("action"), QStringLiteral("mix.update")},
                             {QStringLiteral("id"), QStringLiteral("mix-capture")},
                             {QStringLiteral("patch"), QJsonObject{{QStringLiteral("name"), QStringLiteral("采集卡 契约")}}}};
    if (!check(run.accepted(QStringLiteral("sessionEdit"), rename)))
        return false;
    const QJsonValue editedRevision = refusalStartupRevision(run.snapshot());
    if (!check(editedRevision == refusalStartupRevision(kept) && refusalLatchesSet(run)))
        return false;

    // Committing the document from before the edit undoes it everywhere but in the revisions.
    if (!check(run.accepted(QStringLiteral("sessionCommit"), refusalCommitArgs(5, before))))
        return false;
    const QJsonObject committed = run.snapshot();
    const QJsonObject history = committed.value(QStringLiteral("sessionHistory")).toObject();
    if (!check(committed.value(QStringLiteral("sessionRevision")).toDouble()
                   > kept.value(QStringLiteral("sessionRevision")).toDouble()
               && history.value(QStringLiteral("canUndo")) == QJsonValue(true)
               && history.value(QStringLiteral("canRedo")) == QJsonValue(false)))
        return false;
    if (!check(refusalStartupRevision(committed) == editedRevision && refusalWithRevisionsOf(committed, kept) == kept))
        return false;

    kept = run.snapshot();
    for (const char *op : kRefusedOperations) {
        if (!check(!run.accepted(QLatin1String(op)) && run.snapshot() == kept))
            return false;
    }
    for (const char *path : kRefusedSettingsPaths) {
        if (!check(!run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), QLatin1String(path)}, {QStringLiteral("value"), 0}})))
            return false;
    }
    // A refused start still reports that no safe device plan exists and asks for a rediscovery, so
    // the state the later scenarios keep is taken after it.
    if (!check(!run.accepted(QStringLiteral("start"), {{QStringLiteral("input"), QStringLiteral("missing")},
                                                        {QStringLiteral("monitor"), QStringLiteral("missing")},
                                                        {QStringLiteral("guest"), QStringLiteral("removed")}})))
        return false;
    if (!check(!run.accepted(QStringLiteral("sourceInputBind"), {{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                                                  {QStringLiteral("endpointId"), QStringLiteral("missing")},
                                                                  {QStringLiteral("left"), 0},
                                                                  {QStringLiteral("right"), 1}})))
        return false;
    if (!check(!run.accepted(QStringLiteral("sourceInputUnbind"), {{QStringLiteral("sourceId"), QStringLiteral("not-bound")}})))
        return false;
    run.keptState = run.snapshot();
    return true;
}

} // namespace zolv::engine::contracts
