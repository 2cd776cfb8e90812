/*
 * Wires one FaultFixture so that the fault tick and input recovery run against a real
 * AudioDeviceControl without a Runtime. A start goes from an intent through the routing parser
 * into the control. Repeated ticks then carry it to a commit or a fault, and a fault comes back
 * through the services as a latch that stops the devices. ControlFixture, AudioRoutingState and
 * the services are shared by reference through FaultHost, so a test changes them directly and the
 * next tick sees it. The hooks and counters let a test step into the middle of a write or command
 * and check afterwards what was asked.
 */
#pragma once

// The fault tick over an AudioDeviceControl (scripted or real preparation), the Runtime's routing
// state, and neighbours that record what they were asked: routing persistence over the flaky
// settings, a fault latch that behaves as the Runtime's, and a start from a routing intent.

#include "../device_work/control_fixture.h"

#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/faults/device_input_recovery.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "fixtures/inventory_entries.h"

#include <QJsonDocument>

namespace fixture {

// A value that is neither array nor object is written as an empty object: [1] gives "[1]", but the
// number 5 gives "{}". Tests compare stored settings as text, so both sides must come from this
// function.
inline QString compactJson(const QJsonValue &value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// An inventory entry both the start (channel counts) and the routing decisions read.
inline QJsonObject deviceEntry(const char *endpoint, int channels = 2)
{
    // One name yields both the inventory id and the native id. The engine tests register their
    // simulated endpoints under the same names, so the spelling must match.
    QJsonObject entry = zolv::testing::endpoint(inventoryId(endpoint), QString::fromLatin1(endpoint), channels);
    entry.insert(QStringLiteral("nativeId"), QString::fromLatin1(endpoint));
    entry.insert(QStringLiteral("channels"), channels);
    return entry;
}

// left and right are zero-based channel indexes. The default 0 and 1 takes a stereo pair; equal
// values, such as 0 and 0, bind the input mono.
inline QJsonObject inputBinding(const QString &sourceId, const QString &endpointId, int left = 0, int right = 1)
{
    return QJsonObject{{QStringLiteral("sourceId"), sourceId}, {QStringLiteral("endpointId"), endpointId},
                       {QStringLiteral("left"), left}, {QStringLiteral("right"), right}};
}

class RecordingFaultServices final : public FaultServices
{
public:
    RecordingFaultServices(ControlFixture &control, AudioRoutingState &routing) : m_control(control), m_routing(routing) {}

    bool persistRoutingSettings(const QString &, QString &error) override
    {
        // Counted before the hook and the write, so a write that fails still counts as one
        // attempt.
        ++persists;
        // The hook runs before the batch is built and before any sync. A test can therefore aim a
        // failure relative to the present count: with 0 syncs so far, failing sync 2 hits the
        // write of the values, after the marker was synced.
        if (onPersist)
            onPersist();
        const SettingsBatch values{
            {QStringLiteral("devices/inputBindingsV1"), compactJson(m_routing.savedInputBindings)},
            {QStringLiteral("devices/bindingsV1"), compactJson(m_routing.savedOutputBindings)},
            {QStringLiteral("devices/routingInitializedV1"), true},
            {QStringLiteral("devices/audioMode"), m_routing.audioMode}};
        return writeSettingsWithPendingMarker(*m_control.settings, values, false, error);
    }
    bool writeRoutingSettings(const SettingsBatch &values, QString &error) override
    {
        // Counted apart from persists, so a test can tell a rollback from a commit.
        ++writeBacks;
        return writeSettingsWithPendingMarker(*m_control.settings, values, false, error);
    }
    bool applySessionGraph(QString &) override
    {
        ++graphApplications;
        return true;
    }
    bool startFromIntent(const QJsonObject &intent, std::optional<std::uint32_t> expectedEpoch, QString &error) override
    {
        // Recorded before parsing, so a refused intent is counted as well. An unchanged list
        // proves that no start was even attempted.
        intents.append(intent);
        StartupRoutingPlan plan;
        // A refused intent leaves the control untouched, with the reason in error.
        if (!parseStartupRoutingIntent(m_routing.savedSnapshot(), intent, m_routing.deviceInventory, plan, &error))
            return false;
        // A copy, so the fixture's own context keeps its values. Generation, revisions and session
        // document are read from the routing at this moment and describe the state the start was
        // planned on.
        AudioDeviceControl::StartContext context = m_control.context;
        context.ownerGeneration = m_routing.ownerGeneration;
        context.sessionRevision = m_routing.sessionRevision;
        context.bindingRevision = m_routing.bindingRevision;
        context.sessionDocument = m_routing.sessionDocument;
        return m_control.control->beginAudioDeviceStart(plan, m_routing.audioMode, context, error, expectedEpoch);
    }
    // As the Runtime's latch: recovery first (unless a device change), then the word, then the stop.
    void latchAudioFault(const QString &message, bool deviceChange) override
    {
        latches.append(message);
        if (!deviceChange && recovery) {
            // The engine's failure facts must be read before stopAudioDevices below. Without a
            // running engine both count as false. If arming is refused, the recovery is cancelled.
            WasapiAudio *engine = m_control.control->runningEngine();
            if (!recovery->arm(nullptr, engine && engine->controlAckTimedOut(), engine && engine->confirmedPathFailure()))
                recovery->cancel(QStringLiteral("fault latched"), false);
        }
        AudioOwnershipWord &word = *m_control.claim.word();
        // Token and epoch are taken from a single load, so they belong to the same state of the
        // word.
        const std::uint64_t value = word.load();
        latchAudioOwnership(word, ownership::tokenOf(value), ownership::epochOf(value));
        // Noted before the stop, because afterwards the control may no longer have a running
        // engine to ask about.
        const bool engineRan = m_control.control->runningEngine() != nullptr;
        m_control.control->stopAudioDevices();
        if (engineRan && recovery)
            recovery->followStoppedEngine();
        // Written last, so this message replaces any text the steps above left behind.
        m_control.errorText = message;
    }
    bool inventoryReady() const override { return ready; }
    void requestDeviceRediscovery() override { ++rediscoveries; }
    void scheduleDeviceDiscovery() override { ++discoveries; }
    bool isDiscoveryBusy() const override { return discoveryBusy; }
    void publishState(bool) override { ++publishes; }
    QJsonObject dispatchControlCommand(const QString &op, const QJsonObject &args, bool automatic) override
    {
        // Recorded first, then the hook plays the side effects of a real command, such as bumping
        // the binding revision. The reply is read last, so the hook may still change it.
        dispatched.append(QJsonObject{{QStringLiteral("op"), op}, {QStringLiteral("args"), args},
                                      {QStringLiteral("automatic"), automatic}});
        if (onDispatch)
            onDispatch();
        return dispatchReply;
    }
    PluginGate checkPluginsForAutomaticRecovery(QString &error) override
    {
        // Overwritten even when the gate passes; by default that clears the caller's text.
        error = pluginRefusal;
        return pluginGate;
    }

    // Not owned. While it is null, a latch skips the recovery steps and still latches and stops.
    AudioRecoveryState *recovery = nullptr;
    bool ready = true;
    bool discoveryBusy = false;
    PluginGate pluginGate = PluginGate::Pass;
    QString pluginRefusal;
    QJsonObject dispatchReply{{QStringLiteral("ok"), true}};
    std::function<void()> onDispatch;
    std::function<void()> onPersist;
    int persists = 0;
    int writeBacks = 0;
    int graphApplications = 0;
    int rediscoveries = 0;
    int discoveries = 0;
    int publishes = 0;
    QStringList latches;
    QList<QJsonObject> intents;
    QList<QJsonObject> dispatched;

private:
    ControlFixture &m_control;
    AudioRoutingState &m_routing;
};

// Answers as if no application were being captured, which leaves the tick with device inputs
// alone.
class NoApplicationCaptures final : public ApplicationCaptures
{
public:
    QJsonObject applicationSelections() const override { return {}; }
    std::optional<int> captureState(const QString &) const override { return std::nullopt; }
    bool isProcessTreeKey(const QString &) const override { return false; }
    std::optional<QString> recordProcessTreeIdentity(const QString &) override { return std::nullopt; }
    bool isExternalSourceRefreshRunning() const override { return false; }
    void refreshExternalSources() override {}
    void startFastRecoveryTimer() override {}
};

// A connected client, a usable and initialised routing of the microphone to the "mic" input and the
// monitor to the "headphones" output, saved and active.
struct FaultFixture {
    explicit FaultFixture(std::shared_ptr<SessionPreparation> preparation)
        : control(std::move(preparation))
    {
        // The headphones must stay the first output, since holdHeadphonesUnconfirmed finds them by
        // position.
        control.inventory = zolv::testing::inventory(QJsonArray{deviceEntry("mic")},
                                                     QJsonArray{deviceEntry("headphones"), deviceEntry("speakers", 8)});
        routing.deviceInventory = control.inventory;
        routing.ownerGeneration = 1;
        routing.controlClient = 7;
        routing.routingInitialized = true;
        routing.sessionDocument = control.context.sessionDocument;
        routing.savedInputBindings = QJsonArray{inputBinding(QStringLiteral("source-mic"), inventoryId("mic"))};
        routing.savedOutputBindings = QJsonArray{outputBinding(QStringLiteral("binding-monitor"),
                                                               inventoryId("headphones"), QStringLiteral("mix-monitor"))};
        // Active starts equal to saved, so a test that wants to see a commit fill the active
        // routing has to clear it first.
        routing.activeInputBindings = routing.savedInputBindings;
        routing.activeOutputBindings = routing.savedOutputBindings;
        // Set here in the body because tick is constructed after services.
        services.recovery = &tick.recovery();
        // An abandoned start is handled as an audio fault. The lambda keeps this, so the fixture
        // must stay at one address.
        control.control->onStartAbandoned = [this] { tick.faultHandler().handleAudioFault(); };
    }

    // The inventory as discovery would install it.
    void setInventory(const QJsonObject &inventory)
    {
        // The control and the routing each hold an inventory, and startFromIntent parses against
        // the routing's, so both are replaced together.
        control.inventory = inventory;
        routing.deviceInventory = inventory;
    }
    // A finished discovery pass: the new inventory goes through input recovery.
    void discover(const QJsonObject &inventory)
    {
        // Copied before the recovery runs, as callers may pass the routing's own inventory. Only
        // the control's copy is replaced here; the recovery receives the old and the new one.
        const QJsonObject previous = routing.deviceInventory;
        control.inventory = inventory;
        inputRecovery.recoverInputs(previous, inventory);
    }
    // The inventory with `entry` added to its inputs ("inputs") or outputs.
    QJsonObject inventoryWith(const char *list, const QJsonObject &entry) const
    {
        QJsonObject inventory = routing.deviceInventory;
        QJsonArray entries = inventory.value(QLatin1StringView(list)).toArray();
        entries.append(entry);
        // Qt's JSON containers are values, so the changed array has to be put back. The fixture
        // itself is unchanged until the result goes to setInventory or discover. A missing list
        // becomes one that holds just the entry.
        inventory.insert(QLatin1StringView(list), entries);
        return inventory;
    }
    QJsonObject inventoryWithout(const char *list, const QString &id) const
    {
        QJsonObject inventory = routing.deviceInventory;
        QJsonArray entries;
        // Matches the inventory id, not the endpoint name, and drops each entry that has it. An
        // unknown id leaves the list as it was.
        for (const QJsonValue &entry : inventory.value(QLatin1StringView(list)).toArray())
            if (entry.toObject().value(QStringLiteral("id")).toString() != id)
                entries.append(entry);
        inventory.insert(QLatin1StringView(list), entries);
        return inventory;
    }
    // Discovery lists the headphones again but has not confirmed their format yet: the saved routing
    // waits for them.
    void holdHeadphonesUnconfirmed()
    {
        QJsonObject inventory = control.inventory;
        QJsonArray outputs = inventory.value(QStringLiteral("outputs")).toArray();
        QJsonObject headphones = outputs.at(0).toObject();
        headphones.insert(QStringLiteral("supportsEngineFormat"), false);
        // Both the entry and the array are copies, so each must be written back or the flag would
        // be lost.
        outputs.replace(0, headphones);
        inventory.insert(QStringLiteral("outputs"), outputs);
        setInventory(inventory);
    }
    // A start that replaces the microphone with `endpointId` (the request's own choice).
    bool startReplacingInput(const QString &endpointId, QString &error)
    {
        // Only the input role is replaced, so the output keeps its saved binding. The revision
        // goes through double because QJsonValue takes no unsigned 64-bit integer; it is exact up
        // to 2^53.
        return services.startFromIntent(
            QJsonObject{{QStringLiteral("mode"), QStringLiteral("shared")},
                        {QStringLiteral("input"), endpointId},
                        {QStringLiteral("routing"),
                         QJsonObject{{QStringLiteral("intent"), QStringLiteral("replace")},
                                     {QStringLiteral("replaceRoles"), QJsonArray{QStringLiteral("input")}},
                                     {QStringLiteral("revision"), double(routing.bindingRevision)}}}},
            std::nullopt, error);
    }
    bool startRestore(QString &error)
    {
        // Names no endpoint: the plan comes from the saved bindings and the inventory, and is
        // marked automatic.
        return services.startFromIntent(
            QJsonObject{{QStringLiteral("mode"), QStringLiteral("shared")},
                        {QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                                                {QStringLiteral("revision"), double(routing.bindingRevision)},
                                                                {QStringLiteral("automatic"), true}}}},
            std::nullopt, error);
    }
    // Device ticks until `done` holds (real time between ticks: the device work and the engine run).
    bool tickUntil(const std::function<bool()> &done, int patienceMs = 20000)
    {
        // Measures real time and never moves the fixture's clock, so waits counted on that clock
        // need the test to advance it. A patience of 0 returns false without a tick; -1 waits
        // without limit.
        QDeadlineTimer deadline(patienceMs);
        while (!deadline.hasExpired()) {
            tick.onDeviceWorkChanged();
            // Checked after the tick, so at least one tick runs even if the condition already
            // held.
            if (done())
                return true;
            // Also runs the event loop, which delivers results queued from other threads.
            QTest::qWait(5);
        }
        return false;
    }
    AudioDeviceControl &audio() { return *control.control; }
    std::uint64_t word() const { return control.claim.wordValue(); }

    // The order of these members matters: services refers to control and routing, host to
    // services, and tick to host. Each must be built before, and destroyed after, whatever refers
    // to it.
    ControlFixture control;
    AudioRoutingState routing;
    std::atomic<std::uint8_t> safetyMute{0};
    RecordingFaultServices services{control, routing};
    TickNeighbours neighbours;
    NoApplicationCaptures captures;
    // Only the lowest bit counts as muted: 1 and 3 mute, 2 does not. It is read at each call, so a
    // later change by the test takes effect.
    FaultHost host{*control.control, control.claim, routing, control.mix, control.errorText, services,
                   control.services, [this] { return (safetyMute.load() & 1u) != 0; }};
    DeviceFaultTick tick{host, neighbours, captures};
    // Shares the tick's recovery and arrivals, so a live change begun by a discovery is the one
    // later ticks follow.
    DeviceInputRecovery inputRecovery{host, tick.recovery(), tick.arrivals()};
};

} // namespace fixture
