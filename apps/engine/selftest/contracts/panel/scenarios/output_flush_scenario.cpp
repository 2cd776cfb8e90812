// Output flushes on mix changes: a second runtime R2 with two fixture outputs on its Qt path, primed
// with a test signal before each probed row; the row's command, then a probe of which outputs still
// play what they held.

#include "apps/engine/selftest/contracts/panel/scenarios/qt_path_scenarios.h"

#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/scenes/panel_scene_document.h"

#include <QJsonObject>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace zolv::engine::contracts {

namespace {

constexpr std::uint64_t kFlushProbeFrames = 512;
constexpr qint64 kFlushProbeBytes = 4096;

// The reset-and-prime step: both outputs flushed and read empty, then 512 frames of the monitor's
// and the live output's test signals queued.
void resetAndPrimeOutputs(QtAudioPath &path)
{
    std::vector<char> discarded(std::size_t(kFlushProbeBytes), 0);
    for (Output *output : {path.monitorOutput(), path.liveOutput()}) {
        output->resetPending.store(true);
        output->readData(discarded.data(), kFlushProbeBytes);
    }
    const std::vector<float> monitorSignal(2 * kFlushProbeFrames, 0.125f);
    const std::vector<float> liveSignal(2 * kFlushProbeFrames, 0.25f);
    path.monitorOutput()->push(monitorSignal.data(), kFlushProbeFrames);
    path.liveOutput()->push(liveSignal.data(), kFlushProbeFrames);
}

bool flushProbeSilent(Output &output)
{
    std::vector<float> block(2 * kFlushProbeFrames, 1.0f);
    output.readData(reinterpret_cast<char *>(block.data()), kFlushProbeBytes);
    return std::all_of(block.begin(), block.end(), [](float sample) { return sample == 0.0f; });
}

// The silence probe: whether each output's next 512 frames are silent is what the row expects.
bool probeOutputSilence(QtAudioPath &path, bool monitorSilent, bool liveSilent)
{
    const bool monitor = flushProbeSilent(*path.monitorOutput());
    const bool live = flushProbeSilent(*path.liveOutput());
    return monitor == monitorSilent && live == liveSilent;
}

struct FlushRow {
    int line; // the row's own source line: the check's number in the failure line
    bool prime;
    QString op;
    std::function<QJsonObject(Runtime &runtime)> args;
    bool monitorSilent;
    bool liveSilent;
};

QJsonObject flushSetArgs(const char *path, const QJsonValue &value)
{
    return QJsonObject{{QStringLiteral("path"), QLatin1String(path)}, {QStringLiteral("value"), value}};
}

std::vector<FlushRow> flushRows()
{
    const auto fixed = [](QJsonObject args) { return [args](Runtime &) { return args; }; };
    return {
        {__LINE__, true, QStringLiteral("set"), fixed(flushSetArgs("previewLive", true)), true, false},
        {__LINE__, true, QStringLiteral("set"),
         [](Runtime &runtime) { return flushSetArgs("live.effectsMuted", !runtime.mixSettings().live.effectsMuted); },
         true, true},
        {__LINE__, false, QStringLiteral("set"), fixed(flushSetArgs("previewLive", false)), false, false},
        {__LINE__, true, QStringLiteral("set"),
         [](Runtime &runtime) { return flushSetArgs("monitor.musicMuted", !runtime.mixSettings().monitor.musicMuted); },
         true, false},
        {__LINE__, true, QStringLiteral("effectStop"), fixed({{QStringLiteral("id"), 0}, {QStringLiteral("preview"), true}}), true,
         false},
        {__LINE__, true, QStringLiteral("effectsStop"), fixed({}), true, true},
        {__LINE__, true, QStringLiteral("externalStop"), fixed({}), true, true},
        {__LINE__, true, QStringLiteral("systemStop"), fixed({}), true, true},
        {__LINE__, true, QStringLiteral("preset"),
         [](Runtime &runtime) {
             const QJsonObject scene = panelSceneJson(runtime.mixSettings());
             QJsonObject live = scene.value(QStringLiteral("live")).toObject();
             live.insert(QStringLiteral("systemMuted"), !live.value(QStringLiteral("systemMuted")).toBool());
             return QJsonObject{{QStringLiteral("version"), 4},
                                {QStringLiteral("monitor"), scene.value(QStringLiteral("monitor"))},
                                {QStringLiteral("live"), live}};
         },
         false, true},
    };
}

} // namespace

bool outputFlushScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    // R2 lives beside the contract's current runtime and goes on every way out.
    std::unique_ptr<Runtime> second = run.calls.makeRuntime();
    Runtime &r2 = *second;
    ContractAccess::emergencyMuted(r2) = false;
    ContractAccess::emergencyLatched(r2) = false;
    ContractAccess::previewLive(r2) = false;
    QtAudioPath &path = ContractAccess::qtAudioPath(r2);
    path.outputStop.store(false);
    path.moveMonitorOutput(std::make_unique<Output>(QtAudioPath::standardFormat(), &path.outputStop));
    path.moveLiveOutput(std::make_unique<Output>(QtAudioPath::standardFormat(), &path.outputStop));
    for (const FlushRow &row : flushRows()) {
        if (row.prime)
            resetAndPrimeOutputs(path);
        const QJsonObject reply = run.calls.dispatch(r2, row.op, row.args(r2));
        const bool accepted = reply.value(QStringLiteral("ok")) == QJsonValue(true);
        if (!accepted || (row.prime && !probeOutputSilence(path, row.monitorSilent, row.liveSilent)))
            return check.failAt(row.line);
    }
    return true;
}

} // namespace zolv::engine::contracts
