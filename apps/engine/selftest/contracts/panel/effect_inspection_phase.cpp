/*
 * Adds effects to the live mix of a fresh runtime and checks the telemetry that inspecting them
 * yields. Each step sends control operations through PanelRun and then reads the effect's
 * telemetry, either once, where a value must already be there or already be gone, or by polling,
 * where a curve may come later. The steps share one runtime and one session document, so their
 * order matters: the comparison step works on the "editor-eq" effect that the first step added.
 * The first failed check ends the phase.
 */
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/inspection_steps.h"

#include "core/session/document/default_session_document.h"

#include <QJsonArray>

namespace zolv::engine::contracts {

namespace {

// The edits and checkedBandDb both use this id, so the value read back comes from the mix that was
// edited.
const QString kLiveMix = QStringLiteral("mix-live");

// Works on its own copy of the arguments and adds the two owner members that the add and update
// edits have in common.
QJsonObject ownedByTheLiveMix(QJsonObject args)
{
    args.insert(QStringLiteral("ownerType"), QStringLiteral("mix"));
    args.insert(QStringLiteral("ownerId"), kLiveMix);
    return args;
}

} // namespace

bool addLiveMixEffect(PanelRun &run, const QString &id, const QString &type)
{
    return run.accepted(QStringLiteral("sessionEdit"),
                        ownedByTheLiveMix({{QStringLiteral("action"), QStringLiteral("effect.add")},
                                           {QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("type"), type}}}}));
}

bool updateLiveMixEffect(PanelRun &run, const QString &id, const QJsonObject &parameters)
{
    return run.accepted(QStringLiteral("sessionEdit"),
                        ownedByTheLiveMix({{QStringLiteral("action"), QStringLiteral("effect.update")},
                                           {QStringLiteral("id"), id},
                                           {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), parameters}}}}));
}

bool inspectEffect(PanelRun &run, const QString &id)
{
    return run.accepted(QStringLiteral("effectInspect"), {{QStringLiteral("id"), id}});
}

QJsonObject inspectedTelemetry(PanelRun &run, const QString &id)
{
    // An effect without telemetry reads as an empty object, so a test for any key simply finds it
    // absent.
    return run.effectTelemetry(run.current()).value(id).toObject();
}

namespace {

// The effect's telemetry once it holds `key`, or as it stands after the polling limit.
QJsonObject awaitTelemetryKey(PanelRun &run, const QString &id, const char *key)
{
    // Reaching the limit is not reported here: the caller gets the last telemetry, perhaps without
    // the key, and has to check it. Capturing by reference is fine because pollUntil calls the
    // lambdas only before it returns.
    return pollUntil([&run, &id] { return inspectedTelemetry(run, id); },
                     [key](const QJsonObject &telemetry) { return telemetry.contains(QLatin1String(key)); });
}

qsizetype sizeOf(const QJsonObject &telemetry, const char *key)
{
    // A missing member, or one that is not an array, counts as size 0.
    return telemetry.value(QLatin1String(key)).toArray().size();
}

bool builtInEqualizerCurvesAtOnce(PanelRun &run)
{
    ContractCheck &check = run.check;
    const QString id = QStringLiteral("editor-eq");
    if (!check(addLiveMixEffect(run, id, QStringLiteral("equalizer")) && inspectEffect(run, id)))
        return false;
    const QJsonObject telemetry = inspectedTelemetry(run, id);
    // A single read with no polling: these curves must be there as soon as the inspection is
    // accepted. Comparing with QJsonValue(false) also demands that `available` is present, since
    // an absent member is undefined and not equal to false.
    return check(telemetry.value(QStringLiteral("available")) == QJsonValue(false) && sizeOf(telemetry, "response") == 128
                 && !telemetry.contains(QStringLiteral("waveform")) && sizeOf(telemetry, "bandResponses") == 6);
}

bool moduleEqualizerCurves(PanelRun &run)
{
    ContractCheck &check = run.check;
    const QString id = QStringLiteral("editor-oss-eq");
    if (!check(addLiveMixEffect(run, id, QStringLiteral("oss.equalizer")) && inspectEffect(run, id)))
        return false;
    // Unlike the built-in equaliser's, this curve may arrive after the inspection was accepted, so
    // it is polled for. It is kept as the reference for the edit below.
    QJsonObject telemetry = awaitTelemetryKey(run, id, "response");
    const QJsonArray first = telemetry.value(QStringLiteral("response")).toArray();
    if (!check(telemetry.value(QStringLiteral("available")) == QJsonValue(false) && !first.isEmpty()))
        return false;
    // Reads as "if the library draws its own curves, then": without them neither the mode nor the
    // 8 band curves are required.
    if (!check(!run.upstreamCurves
               || (telemetry.value(QStringLiteral("responseMode")) == QJsonValue(QStringLiteral("upstream-settings"))
                   && sizeOf(telemetry, "bandResponses") == 8)))
        return false;
    if (!check(updateLiveMixEffect(run, id, {{QStringLiteral("ft_3"), 1}, {QStringLiteral("f_3"), 1000}, {QStringLiteral("g_3"), 2}})))
        return false;
    // The edit drops the old curve in the call that accepted it.
    if (!check(!inspectedTelemetry(run, id).contains(QStringLiteral("response"))))
        return false;
    telemetry = awaitTelemetryKey(run, id, "response");
    if (!check(telemetry.value(QStringLiteral("response")).toArray() != first))
        return false;
    return check(!run.upstreamCurves || sizeOf(telemetry, "bandResponses") == 8);
}

bool dynamicsTransferCurves(PanelRun &run, const QString &type, const QJsonObject &edit)
{
    ContractCheck &check = run.check;
    // The dots of the type become hyphens, so "oss.compressor" gives "editor-oss-compressor".
    // QString::replace changes the string in place, hence the copy of the constant argument.
    const QString id = QStringLiteral("editor-") + QString(type).replace(QLatin1Char('.'), QLatin1Char('-'));
    if (!check(addLiveMixEffect(run, id, type) && inspectEffect(run, id)))
        return false;
    QJsonObject telemetry = inspectedTelemetry(run, id);
    // Read once, straight after the inspection: a transfer curve must not be there yet, and a
    // dynamics effect must not show an equaliser's response either.
    if (!check(!telemetry.contains(QStringLiteral("response")) && !telemetry.contains(QStringLiteral("transferCurve"))))
        return false;
    telemetry = awaitTelemetryKey(run, id, "transferCurve");
    const QJsonArray first = telemetry.value(QStringLiteral("transferCurve")).toArray();
    if (!check(!first.isEmpty()))
        return false;
    if (!check(!run.upstreamCurves
               || (telemetry.value(QStringLiteral("transferCurveMode")) == QJsonValue(QStringLiteral("upstream-settings"))
                   && first.size() == 256)))
        return false;
    if (!check(updateLiveMixEffect(run, id, edit)))
        return false;
    // One read without polling, because the accepted edit must already have removed the old curve.
    // The poll that follows can then only end early on a curve made after the edit.
    if (!check(!inspectedTelemetry(run, id).contains(QStringLiteral("transferCurve"))))
        return false;
    telemetry = awaitTelemetryKey(run, id, "transferCurve");
    const QJsonArray next = telemetry.value(QStringLiteral("transferCurve")).toArray();
    // The size comparison also catches a poll that ran out: a missing curve reads as an empty
    // array, which differs from the first one but has size 0.
    return check(next != first && next.size() == first.size());
}

// Band 2 of the built-in equaliser's gains, in the runtime's current document.
double checkedBandDb(PanelRun &run)
{
    for (const QJsonValue &mix : run.document().value(QStringLiteral("mixes")).toArray()) {
        if (mix.toObject().value(QStringLiteral("id")) != QJsonValue(kLiveMix))
            continue;
        for (const QJsonValue &effect : mix.toObject().value(QStringLiteral("effects")).toArray())
            if (effect.toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("editor-eq")))
                return effect.toObject().value(QStringLiteral("parameters")).toObject().value(QStringLiteral("eqDb")).toArray().at(2).toDouble(-1000.0);
    }
    return -1000.0;
}

bool comparisonSlotsAndUndo(PanelRun &run)
{
    ContractCheck &check = run.check;
    const QString id = QStringLiteral("editor-eq");
    const auto slot = [&run, &id](const char *name) {
        return run.accepted(QStringLiteral("effectAB"), {{QStringLiteral("id"), id}, {QStringLiteral("slot"), QLatin1String(name)}});
    };
    // The effect comes from builtInEqualizerCurvesAtOnce, which must have run on this runtime. An
    // id that no effect has must be refused.
    if (!check(inspectEffect(run, id) && !inspectEffect(run, QStringLiteral("absent"))))
        return false;
    if (!check(slot("B")))
        return false;
    // Only slot B gets the 6 dB at index 2. The reads that follow must therefore give 0 in A, 6
    // back in B, 0 after the undo and 6 again after the redo.
    if (!check(updateLiveMixEffect(run, id, {{QStringLiteral("eqDb"), QJsonArray{0, 0, 6, 0, 0, 0}}}) && checkedBandDb(run) == 6.0))
        return false;
    if (!check(slot("A") && checkedBandDb(run) == 0.0))
        return false;
    if (!check(slot("B") && checkedBandDb(run) == 6.0))
        return false;
    if (!check(run.accepted(QStringLiteral("sessionUndo")) && checkedBandDb(run) == 0.0))
        return false;
    if (!check(run.accepted(QStringLiteral("sessionRedo")) && checkedBandDb(run) == 6.0))
        return false;
    // The latches the first phase left, and no audio started.
    if (!check(run.micMuted() && run.emergency() && !ContractAccess::audioRunning(run.current())))
        return false;
    // Inspecting an empty id must be accepted and must leave no effect's telemetry behind.
    return check(inspectEffect(run, QString()) && run.effectTelemetry(run.current()).isEmpty());
}

} // namespace

bool effectInspectionPhase(PanelRun &run)
{
    ContractCheck &check = run.check;
    run.fresh();
    // Starts from the default document instead of whatever the earlier runtimes left in the store,
    // so the effects added below meet known content.
    if (!check(run.accepted(QStringLiteral("sessionCommit"), {{QStringLiteral("schemaVersion"), 5},
                                                               {QStringLiteral("document"), session::defaultSessionDocument()}})))
        return false;
    if (!builtInEqualizerCurvesAtOnce(run) || !moduleEqualizerCurves(run))
        return false;
    // The edit has to change the settings enough to move the curve, since the step requires the
    // second curve to differ from the first.
    if (!dynamicsTransferCurves(run, QStringLiteral("oss.compressor"), {{QStringLiteral("al"), 0.03}, {QStringLiteral("cr"), 8}}))
        return false;
    // Measured curves exist for the compressor alone: the de-esser's needs the library's own.
    if (run.upstreamCurves
        && !dynamicsTransferCurves(run, QStringLiteral("oss.deesser"), {{QStringLiteral("thresh"), 0.03}, {QStringLiteral("ratio"), 8}}))
        return false;
    if (!comparisonSlotsAndUndo(run) || !spectrumCacheSteps(run))
        return false;
    // Reached only on success. After a failed step the runtime stays in the run and goes when the
    // caller's PanelRun is destroyed.
    run.end();
    return true;
}

} // namespace zolv::engine::contracts
