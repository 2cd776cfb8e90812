/*
 * Checks when an inspected effect's telemetry carries a measured spectrum, when the cached
 * measurement is thrown away, and that the response curve agrees with its band curves. An
 * eight-band equalizer is added, set and inspected first, and its telemetry is kept from before
 * the audio side is imitated. That imitation writes run state, meter snapshot and analysis cache
 * straight into the runtime, and all three are reset before the kept curves are compared. The
 * steps share the one cache, so each depends on what the step before left in it.
 */
#include "apps/engine/selftest/contracts/panel/inspection_steps.h"

#include "core/session/common/string_hash.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace zolv::engine::contracts {

namespace {

const QString kEqualizer8 = QStringLiteral("editor-eq8");

// The id is the effect's hash as a decimal string, because a JSON number held as a double is exact
// only up to 53 bits. playTheAudioSide puts the same hash into the probe as an integer.
QJsonObject measurement()
{
    return QJsonObject{{QStringLiteral("available"), true},
                       {QStringLiteral("effectId"), QString::number(session::fnv1a64(kEqualizer8))},
                       {QStringLiteral("frequencies"), QJsonArray{100, 1000, 10000}},
                       {QStringLiteral("inputDb"), QJsonArray{-40, -30, -50}},
                       {QStringLiteral("outputDb"), QJsonArray{-40, -27, -50}}};
}

bool showsSpectrum(PanelRun &run)
{
    return inspectedTelemetry(run, kEqualizer8).contains(QStringLiteral("inputSpectrumDb"));
}

// The audio side as the contract plays it: running, both latches clear, the meter snapshot
// carrying analysis for the effect, and its measurement in the cache.
void playTheAudioSide(PanelRun &run)
{
    Runtime &runtime = run.current();
    ContractAccess::audioRunning(runtime) = true;
    ContractAccess::micMuted(runtime) = false;
    ContractAccess::emergencyMuted(runtime) = false;
    ContractAccess::emergencyLatched(runtime) = false;
    session::graph::AnalysisProbe &probe = ContractAccess::meterSnapshot(runtime).analysisProbe;
    probe.effectKey = session::fnv1a64(kEqualizer8);
    probe.matched = true;
    ContractAccess::analysisCache(runtime) = measurement();
}

void returnToIdle(PanelRun &run)
{
    Runtime &runtime = run.current();
    ContractAccess::audioRunning(runtime) = false;
    ContractAccess::analysisCache(runtime) = QJsonObject();
    ContractAccess::meterSnapshot(runtime) = MeterSnapshot();
}

bool applied(PanelRun &run, const session::MixSettings &settings)
{
    QString error;
    return ContractAccess::applyPanelScene(run.current(), settings, error);
}

bool latchesDiscardTheMeasurement(PanelRun &run)
{
    ContractCheck &check = run.check;
    for (bool session::MixSettings::*latch : {&session::MixSettings::micMuted, &session::MixSettings::emergency}) {
        // The pass before emptied the cache, so it is filled again; otherwise the second latch
        // would pass without having discarded anything.
        ContractAccess::analysisCache(run.current()) = measurement();
        session::MixSettings settings = run.current().mixSettings();
        settings.*latch = true;
        if (!check(applied(run, settings) && ContractAccess::analysisCache(run.current()).isEmpty()))
            return false;
        // Both are cleared, whichever was set: releasing the latch must not bring the old spectrum
        // back.
        settings.micMuted = false;
        settings.emergency = false;
        if (!check(applied(run, settings) && !showsSpectrum(run)))
            return false;
    }
    // Applying the scene with no latch set keeps the measurement, so the discards above come from
    // the latch and not from the applying itself. This also leaves the cache filled for the last
    // step of spectrumShownAndDiscarded.
    ContractAccess::analysisCache(run.current()) = measurement();
    return check(applied(run, run.current().mixSettings()) && ContractAccess::analysisCache(run.current()) == measurement());
}

bool spectrumShownAndDiscarded(PanelRun &run)
{
    ContractCheck &check = run.check;
    playTheAudioSide(run);
    const QJsonObject cache = measurement();
    const QJsonObject shown = inspectedTelemetry(run, kEqualizer8);
    if (!check(shown.value(QStringLiteral("spectrumHz")) == cache.value(QStringLiteral("frequencies"))
               && shown.value(QStringLiteral("inputSpectrumDb")) == cache.value(QStringLiteral("inputDb"))
               && shown.value(QStringLiteral("outputSpectrumDb")) == cache.value(QStringLiteral("outputDb"))))
        return false;
    // Inspecting the inspected effect again keeps its measurement; any other, even going back, not.
    if (!check(inspectEffect(run, kEqualizer8) && ContractAccess::analysisCache(run.current()) == cache))
        return false;
    if (!check(inspectEffect(run, QStringLiteral("editor-eq")) && inspectEffect(run, kEqualizer8)))
        return false;
    // Telemetry and cache are both looked at, as a spectrum could be hidden while its measurement
    // still lay in the cache.
    if (!check(!showsSpectrum(run) && ContractAccess::analysisCache(run.current()).isEmpty()))
        return false;
    if (!latchesDiscardTheMeasurement(run))
        return false;
    // Only the id of an otherwise whole measurement changes, so a hidden spectrum is down to the
    // mismatch. On an empty cache the check would prove nothing.
    ContractAccess::analysisCache(run.current()).insert(QStringLiteral("effectId"), QStringLiteral("stale"));
    return check(!showsSpectrum(run));
}

double pointDb(const QJsonArray &curve, qsizetype index)
{
    return curve.at(index).toObject().value(QStringLiteral("db")).toDouble(NAN);
}

// The response is the sum of the band curves in dB at every point, disabled bands included.
bool responseIsTheSumOfTheBands(PanelRun &run, const QJsonObject &telemetry)
{
    ContractCheck &check = run.check;
    const QJsonArray response = telemetry.value(QStringLiteral("response")).toArray();
    const QJsonArray bands = telemetry.value(QStringLiteral("bandResponses")).toArray();
    for (qsizetype point = 0; point < response.size(); ++point) {
        double sum = 0.0;
        for (const QJsonValue &band : bands)
            sum += pointDb(band.toArray(), point);
        if (!check(std::fabs(sum - pointDb(response, point)) < 0.001))
            return false;
    }
    // Band 0 was set to 6 dB and band 1 to -3 dB, so their extremes must pass 5.5 and -2.5. An
    // empty curve leaves the infinities in place and fails.
    double boost = -INFINITY;
    double cut = INFINITY;
    const QJsonArray first = bands.at(0).toArray();
    const QJsonArray second = bands.at(1).toArray();
    for (qsizetype point = 0; point < first.size(); ++point)
        boost = std::max(boost, pointDb(first, point));
    for (qsizetype point = 0; point < second.size(); ++point)
        cut = std::min(cut, pointDb(second, point));
    return check(boost > 5.5 && cut < -2.5);
}

} // namespace

bool spectrumCacheSteps(PanelRun &run)
{
    ContractCheck &check = run.check;
    if (!check(addLiveMixEffect(run, kEqualizer8, QStringLiteral("free.equalizer8"))))
        return false;
    const QJsonArray eight{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
    if (!check(updateLiveMixEffect(run, kEqualizer8,
                                   {{QStringLiteral("eqBandEnabled"), QJsonArray{true, true, false, false, false, false, false, false}},
                                    {QStringLiteral("eqType"), QJsonArray{0, 0, 0, 0, 0, 0, 0, 0}},
                                    {QStringLiteral("eqHz"), eight},
                                    {QStringLiteral("eqDb"), QJsonArray{6, -3, 0, 0, 0, 0, 0, 0}}})))
        return false;
    if (!check(inspectEffect(run, kEqualizer8)))
        return false;
    const QJsonObject telemetry = inspectedTelemetry(run, kEqualizer8);
    // With no audio running there is no measurement, yet the curves are complete. The eight bands
    // checked here are also what lets the response check index bands 0 and 1.
    if (!check(telemetry.value(QStringLiteral("available")) == QJsonValue(false) && !telemetry.contains(QStringLiteral("spectrum"))
               && telemetry.value(QStringLiteral("response")).toArray().size() == 128
               && telemetry.value(QStringLiteral("bandResponses")).toArray().size() == 8))
        return false;
    // The result is held back so that the runtime returns to idle after a failed check too.
    const bool shownAndDiscarded = spectrumShownAndDiscarded(run);
    returnToIdle(run);
    return shownAndDiscarded && responseIsTheSumOfTheBands(run, telemetry);
}

} // namespace zolv::engine::contracts
