/*
 * Checks what the runtime reports and plans for a session without opening a device: the capability
 * flags, a monitor selection beside a leftover binding, the sources of a mix, and the routes of
 * five factory scenes. Results are read from state snapshots, from command replies or from a graph
 * plan built out of the scene document. dormantOutputOwner fills the caller's scene document and
 * works on a runtime of its own. mixSourcesAndPreview needs such a filled document, adds a send to
 * it and applies it to the phase's runtime, so both the document and that runtime are changed
 * afterwards.
 */
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/fixture_builders.h"
#include "apps/engine/selftest/contracts/routing_phases.h"

#include "apps/engine/state/telemetry/copy_monitor_warning.h"
#include "core/audio/engine/paths/route_plan.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <map>

namespace zolv::engine::contracts {

namespace {

using A = ContractAccess;

const QString kFreeMonitor = QStringLiteral("fixture-free-monitor");

// An inventory entry for a physical output with two channels, enough for the pair 0 and 1 that is
// bound to it below.
QJsonObject freeMonitorEntry()
{
    const QJsonObject stereo{{QStringLiteral("channels"), 2}};
    return QJsonObject{{QStringLiteral("id"), fixtureDeviceId(kFreeMonitor)},
                       {QStringLiteral("nativeId"), kFreeMonitor},
                       {QStringLiteral("virtual"), false},
                       {QStringLiteral("supportsEngineFormat"), true},
                       {QStringLiteral("engineFormat"), stereo},
                       {QStringLiteral("preferredFormat"), stereo}};
}

// Whether some channel listing the music source has an enabled, audible send into the monitor mix.
bool expectedReach(const session::GraphSpec &plan, std::uint64_t music, std::uint64_t monitor)
{
    // Works the answer out from the plan's own lists, as a second opinion on routePlanReaches. A
    // source may be listed by several channels, so a channel without a fitting send does not end
    // the search.
    for (const session::GraphChannel &channel : plan.channels) {
        if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), music) == channel.sourceIds.end())
            continue;
        // Each condition can rule a send out by itself: one that is enabled but has gain 0.0 is
        // silent and does not count.
        for (const session::GraphSend &send : plan.sends)
            if (send.channelId == channel.id && send.mixId == monitor && !send.disabled && send.gain > 0.0f)
                return true;
    }
    return false;
}

} // namespace

// A key missing from the snapshot reads as undefined, which equals neither true nor false, so the
// flags expected to be false must really be present.
bool sessionCapabilities(RoutingPhase &phase)
{
    ContractCheck &check = phase.check;
    const QJsonObject capabilities =
        phase.runtime.buildStateSnapshot().value(QStringLiteral("sessionCapabilities")).toObject();
    const QJsonObject documentCapabilities =
        phase.runtime.buildStateSnapshot().value(QStringLiteral("sessionDocumentCapabilities")).toObject();
    if (!check(documentCapabilities.value(QStringLiteral("mixCount")) == QJsonValue(5)))
        return false;
    return check(capabilities.value(QStringLiteral("applicationOriginalManaged")) == QJsonValue(false)
                 && capabilities.value(QStringLiteral("appInputRouted")) == QJsonValue(false)
                 && capabilities.value(QStringLiteral("available")) == QJsonValue(true)
                 && capabilities.value(QStringLiteral("graph")) == QJsonValue(false)
                 && capabilities.value(QStringLiteral("independentPreview")) == QJsonValue(true));
}

// Shows that a binding whose mix no longer exists neither appears in the snapshot nor blocks its
// device for the monitor.
bool dormantOutputOwner(RoutingPhase &phase, QJsonObject &sceneDocument)
{
    ContractCheck &check = phase.check;
    if (!check(normalisedPlainScene(QStringLiteral("chat"), sceneDocument)))
        return false;
    // A separate runtime, destroyed on return, keeps the made-up inventory and bindings out of the
    // phase's own runtime.
    std::unique_ptr<Runtime> second = phase.calls.makeRuntime();
    QString error;
    if (!check(phase.calls.applySessionGraph(*second, sceneDocument, error)))
        return false;
    // The flags and the device list are set by hand, so the selection below works on exactly one
    // known output and needs no discovery.
    A::inventoryActive(*second) = true;
    A::inventoryReady(*second) = true;
    A::deviceInventory(*second) = QJsonObject{{QStringLiteral("inputs"), QJsonArray()},
                                              {QStringLiteral("outputs"), QJsonArray{freeMonitorEntry()}}};
    // Written directly into the member, without going through configureBindings. It holds the same
    // device and channel pair that the monitor is about to ask for.
    A::outputBindings(*second) = QJsonArray{
        outputBinding(QStringLiteral("deleted-owner"), QStringLiteral("removed-group"), fixtureDeviceId(kFreeMonitor), 0, 1)};
    // The binding is still stored but must not be reported. The comparison asks for an empty
    // array, so a missing key would fail too.
    if (!check(second->buildStateSnapshot().value(QStringLiteral("sessionBindings")) == QJsonValue(QJsonArray())))
        return false;
    // With replace false the selection may not push out a live owner, so a leftover binding that
    // still counted would show up as bindingConflict.
    const QJsonObject reply = phase.calls.dispatch(
        *second, QStringLiteral("monitorSelect"),
        QJsonObject{{QStringLiteral("endpointId"), fixtureDeviceId(kFreeMonitor)}, {QStringLiteral("replace"), false}});
    // Read after the command. Exactly one entry named binding-monitor means that the leftover one
    // was dropped and not kept beside it.
    const QJsonArray bindings = A::outputBindings(*second);
    if (!check(reply.value(QStringLiteral("ok")) == QJsonValue(true)
               && reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("bindingConflict"))
               && bindings.size() == 1
               && bindings.at(0).toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("binding-monitor"))))
        return false;
    std::printf("DORMANT_OUTPUT_OWNER monitor selection ignores deleted mix; no replacement popup or OS mutation.\n");
    std::fflush(stdout);
    return true;
}

// Changes the caller's document: the added send stays in it after the return.
bool mixSourcesAndPreview(RoutingPhase &phase, QJsonObject &sceneDocument)
{
    ContractCheck &check = phase.check;
    // 0 dB is a factor of 1, so the send is audible as well as enabled.
    const QJsonObject send{{QStringLiteral("id"), QStringLiteral("test-system-monitor")},
                           {QStringLiteral("channelId"), QStringLiteral("channel-system")},
                           {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                           {QStringLiteral("enabled"), true},
                           {QStringLiteral("gainDb"), 0}};
    QString error;
    if (!check(session::applySessionOperation(sceneDocument, QStringLiteral("send.add"), QJsonObject{{QStringLiteral("item"), send}}, error)))
        return false;
    // Normalising the edited document again must change nothing, which shows that the operation
    // left it in normal form. The result goes into a separate object so that the two can be
    // compared.
    QJsonObject renormalised;
    if (!check(session::normalizeSessionDocument(renormalised, QJsonObject(sceneDocument), error) && renormalised == sceneDocument))
        return false;
    // One mix is given as heard and one source as of interest, so a non-empty result can only
    // concern source-system in mix-monitor.
    const std::map<QString, QString> heard{{QStringLiteral("mix-monitor"), QStringLiteral("phones")}};
    const std::map<QString, QString> sources{{QStringLiteral("source-system"), QString()}};
    if (!check(!collectMixSources(sceneDocument, heard, sources).empty()))
        return false;
    if (!check(phase.calls.applySessionGraph(phase.runtime, sceneDocument, error)))
        return false;
    // The bindings are passed back as they are and the preview device is empty; only the mix is
    // chosen. The snapshot must still report mix-live, so the choice does not depend on a preview
    // device.
    const QJsonObject emptyPreview;
    if (!check(phase.calls.configureBindings(phase.runtime, A::outputBindings(phase.runtime), error, &emptyPreview,
                                             QStringLiteral("mix-live"))))
        return false;
    const QJsonObject preview = phase.runtime.buildStateSnapshot().value(QStringLiteral("previewSelection")).toObject();
    return check(preview.value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-live")));
}

// Tests each factory scene in three states: as delivered, with the monitor sends disabled in the
// plan only, and with them disabled in the document.
bool factoryScenePlans(RoutingPhase &phase)
{
    ContractCheck &check = phase.check;
    // The plan knows sources and mixes by the 64-bit hash of their text id, so these strings must
    // match the scene's ids to the letter.
    const std::uint64_t music = session::fnv1a64(u"source-music");
    const std::uint64_t monitor = session::fnv1a64(u"mix-monitor");
    for (const char *name : {"singing", "chat", "gaming", "sales", "radio"}) {
        QJsonObject document;
        session::GraphSpec plan;
        QString error;
        if (!check(normalisedFactoryScene(QLatin1String(name), document)
                   && session::checkSessionDocument(document, plan, error)))
            return false;
        // Kept to show that neither the route query nor the edit of the plan reaches back into the
        // document.
        const QJsonObject copy = document;
        if (!check(routePlanReaches(plan, music, monitor, 0) == expectedReach(plan, music, monitor)))
            return false;
        // With no enabled send left into the monitor mix, the music must be unreachable whatever
        // the scene's answer was before.
        for (session::GraphSend &send : plan.sends)
            if (send.mixId == monitor)
                send.disabled = true;
        if (!check(!routePlanReaches(plan, music, monitor, 0) && document == copy))
            return false;
        bool disabled = true;
        // Loops over a copy, because each send.update rewrites the document that holds the list.
        for (const QJsonValue &send : QJsonArray(document.value(QStringLiteral("sends")).toArray())) {
            if (send.toObject().value(QStringLiteral("mixId")) != QJsonValue(QStringLiteral("mix-monitor")))
                continue;
            const QJsonObject request{{QStringLiteral("id"), send.toObject().value(QStringLiteral("id"))},
                                      {QStringLiteral("patch"), QJsonObject{{QStringLiteral("enabled"), false}}}};
            disabled = session::applySessionOperation(document, QStringLiteral("send.update"), request, error) && disabled;
        }
        if (!check(disabled))
            return false;
        // A fresh plan is needed: the sends in the first one were already disabled by hand and
        // would prove nothing about the document edit.
        session::GraphSpec edited;
        if (!check(session::checkSessionDocument(document, edited, error) && !routePlanReaches(edited, music, monitor, 0)))
            return false;
    }
    return true;
}

} // namespace zolv::engine::contracts
