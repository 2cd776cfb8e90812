// The readiness document, which every state push builds, against the start-up planner's report
// alone: five mixes, 32 output bindings on sixteen four-channel outputs, 64 inputs in the inventory,
// audio stopped and discovery done, so that the route check runs over the resolved plan.

#include "apps/engine/bindings/monitor_route_validation.h"
#include "apps/engine/bindings/routing_readiness.h"
#include "apps/engine/routing/startup_routing_report.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>

namespace {

using namespace zolv::engine;

// Times two calls over the same input, so that the difference between them is what the readiness
// document adds to the planner's report. facts() assembles that input once per benchmark, outside
// the timed loop: a session document padded to five mixes, the output bindings, the inventory and
// a route check closed over copies of both documents. The bindings and the inventory agree only
// because both take their output ids from outputId().
constexpr int kOutputs = 16;
constexpr int kInputs = 64;
constexpr int kMixes = 5;

QString outputId(int index)
{
    return QStringLiteral("out-%1").arg(index);
}

QJsonObject inventory()
{
    QJsonArray outputs;
    for (int i = 0; i < kOutputs; ++i)
        outputs.append(QJsonObject{{"id", outputId(i)},
                                   {"recordingEndpointNativeId", ""},
                                   {"supportsEngineFormat", true},
                                   {"preferredFormat", QJsonObject{{"channels", 4}}}});
    QJsonArray inputs;
    for (int i = 0; i < kInputs; ++i)
        inputs.append(QJsonObject{{"id", QStringLiteral("in-%1").arg(i)},
                                  {"nativeId", QStringLiteral("{in-%1}").arg(i)},
                                  {"supportsEngineFormat", true},
                                  {"preferredFormat", QJsonObject{{"channels", 2}}}});
    return {{"outputs", outputs}, {"inputs", inputs}};
}

RoutingReadinessFacts facts()
{
    RoutingReadinessFacts facts;
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray mixes = document.value("mixes").toArray();
    // Pads the default mixes up to five; each new id carries the array size at that moment, which
    // keeps the added ids distinct. The lookup by i % kMixes below relies on at least five
    // entries.
    while (mixes.size() < kMixes)
        mixes.append(zolv::session::makeMixRecord(QStringLiteral("mix-extra-%1").arg(mixes.size()), QStringLiteral("Extra")));
    // The array is a copy taken out of the document, so the added mixes count only once it is put
    // back.
    document.insert("mixes", mixes);
    QStringList mixIds;
    for (const QJsonValue &mix : mixes)
        mixIds.append(mix.toObject().value("id").toString());

    QJsonArray outputs;
    for (int i = 0; i < 2 * kOutputs; ++i) {
        const QString id = i == 0 ? QStringLiteral("binding-monitor") : i == 1 ? QStringLiteral("binding-live")
                                                                              : QStringLiteral("binding-%1").arg(i);
        const QString mix = i == 0 ? QStringLiteral("mix-monitor") : i == 1 ? QStringLiteral("mix-live") : mixIds.at(i % kMixes);
        // Two bindings share each output, the even one on channels 0 and 1 and the odd one on 2
        // and 3. Binding 5 lands on out-2 with left 2 and right 3, and takes the first mix, as 5 %
        // 5 is 0.
        outputs.append(QJsonObject{{"id", id}, {"mixId", mix}, {"endpointId", outputId(i / 2)}, {"left", 2 * (i % 2)},
                                   {"right", 2 * (i % 2) + 1}});
    }
    facts.configured.routingInitialized = true;
    facts.configured.sessionDocument = document;
    facts.configured.outputBindings = outputs;
    facts.discoveryReady = true;
    facts.inventory = inventory();
    // The captures are copied here, so the inventory has to be assigned first. Holding copies also
    // keeps the check usable after this function has returned its locals.
    facts.validateRoutes = [document, inventory = facts.inventory](const QJsonArray &inputs, const QJsonArray &bound,
                                                                    const QJsonObject &preview, QString &error) {
        return validateMonitorRoutes(MonitorRouteFacts{inventory, [](int) { return QString(); }}, inputs, bound, document,
                                     preview, error);
    };
    return facts;
}

void BM_ReadinessWithRouteCheck(benchmark::State &state)
{
    const RoutingReadinessFacts readiness = facts();
    // Checked once before timing: a routing that is not ready ends the run with an error instead
    // of reporting the time of a different outcome.
    if (!resolveRoutingReadiness(readiness).value("ready").toBool()) {
        state.SkipWithError("the routing does not resolve");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(resolveRoutingReadiness(readiness));
}
BENCHMARK(BM_ReadinessWithRouteCheck)->Unit(benchmark::kMicrosecond);

void BM_PlannerReportAlone(benchmark::State &state)
{
    // Only the configured part and the inventory reach the planner; the route check in the same
    // facts is not passed to it.
    const RoutingReadinessFacts readiness = facts();
    for (auto _ : state)
        benchmark::DoNotOptimize(planStartupRouting(readiness.configured, readiness.inventory));
}
BENCHMARK(BM_PlannerReportAlone)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
