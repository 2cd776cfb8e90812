#include "apps/device-control/sound_server/virtual_endpoints.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/sound_server/endpoint_persistence.h"
#include "platform/host/pulse/connection/pulse_server_facts.h"
#include "platform/host/pulse/connection/pulse_server_session.h"
#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <QElapsedTimer>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

namespace zolv::devicecontrol {

namespace {

using platform::host::PulseServerSession;
using Listing = PulseServerSession::Listing;
using Device = PulseServerSession::Device;

constexpr int kServerTimeoutMs = 5000;
constexpr int kReadyWaitMs = 15000;
constexpr int kReadyPassMs = 150;
// libpulse's "access denied", and "module initialization failed", which a server that forbids module
// loading answers to a load.
constexpr std::uint32_t kAccessRefused = 1;
constexpr std::uint32_t kModuleRefused = 14;
constexpr int kSlots = platform::host::kZolvSlotCount;
const std::array<const char *, kSlots> kSlotNames{"live", "mix2", "mix3", "mix4", "mix5"};

std::string sinkName(int slot)
{
    return std::string("zolv_") + kSlotNames[std::size_t(slot)] + "_sink";
}

std::string sourceName(int slot)
{
    return std::string("zolv_") + kSlotNames[std::size_t(slot)];
}

std::string description(int slot)
{
    const QString text = slot == 0 ? QStringLiteral("Zolv Live · 通用录音端点")
                                   : QStringLiteral("Zolv Mix %1 · 通用录音端点").arg(slot + 1);
    return text.toStdString();
}

std::string slotProperties(int slot)
{
    return "\"device.description='" + description(slot) + "' " + platform::host::kZolvSlotProperty + "="
        + kSlotNames[std::size_t(slot)] + "\"";
}

const PulseServerSession::Module *moduleOf(const Listing &listing, std::uint32_t index)
{
    for (const PulseServerSession::Module &module : listing.modules)
        if (module.index == index)
            return &module;
    return nullptr;
}

// The system's own: the slot marker on an object of a null-sink or remap-source module.
int ownSlot(const Listing &listing, const Device &device, bool sink)
{
    const int slot = platform::host::zolvSlotIndex(device.slot);
    const PulseServerSession::Module *module = moduleOf(listing, device.ownerModule);
    if (slot < 0 || device.monitor || !module)
        return -1;
    return module->name == (sink ? "module-null-sink" : "module-remap-source") ? slot : -1;
}

bool rightFormat(const Device &device)
{
    return device.rate == 48000 && device.channels == 2 && device.format == "float32le"
        && device.channelMap == "front-left,front-right";
}

struct SlotState {
    std::vector<const Device *> sinks;   // by module index
    std::vector<const Device *> sources; // by module index
};

struct Survey {
    std::array<SlotState, kSlots> perSlot;
    bool foreignNameClash = false;
    bool anyOwn = false;
};

Survey survey(const Listing &listing)
{
    Survey result;
    std::vector<std::string> names, descriptions;
    for (int slot = 0; slot < kSlots; ++slot) {
        names.push_back(sinkName(slot));
        names.push_back(sourceName(slot));
        descriptions.push_back(description(slot));
    }
    const auto clashes = [&](const Device &device) {
        return std::find(names.begin(), names.end(), device.name) != names.end()
            || std::find(descriptions.begin(), descriptions.end(), device.description) != descriptions.end();
    };
    for (const Device &sink : listing.sinks) {
        const int slot = ownSlot(listing, sink, true);
        if (slot >= 0)
            result.perSlot[std::size_t(slot)].sinks.push_back(&sink);
        else if (clashes(sink))
            result.foreignNameClash = true;
    }
    for (const Device &source : listing.sources) {
        if (source.monitor)
            continue;
        const int slot = ownSlot(listing, source, false);
        if (slot >= 0)
            result.perSlot[std::size_t(slot)].sources.push_back(&source);
        else if (clashes(source))
            result.foreignNameClash = true;
    }
    for (SlotState &slot : result.perSlot) {
        const auto byModule = [](const Device *a, const Device *b) { return a->ownerModule < b->ownerModule; };
        std::sort(slot.sinks.begin(), slot.sinks.end(), byModule);
        std::sort(slot.sources.begin(), slot.sources.end(), byModule);
        result.anyOwn = result.anyOwn || !slot.sinks.empty() || !slot.sources.empty();
    }
    return result;
}

bool sinkRight(const Device &sink, int slot)
{
    return sink.name == sinkName(slot) && sink.description == description(slot) && rightFormat(sink);
}

bool sourceRight(const Device &source, int slot)
{
    return source.name == sourceName(slot) && source.description == description(slot) && rightFormat(source)
        && source.masterDevice == sinkName(slot) + ".monitor";
}

bool slotRight(const SlotState &state, int slot)
{
    return state.sinks.size() == 1 && state.sources.size() == 1 && sinkRight(*state.sinks[0], slot)
        && sourceRight(*state.sources[0], slot);
}

bool allRight(const Survey &found)
{
    for (int slot = 0; slot < kSlots; ++slot)
        if (!slotRight(found.perSlot[std::size_t(slot)], slot))
            return false;
    return true;
}

// A failed server step: the common failure path with libpulse's code and text.
[[noreturn]] void fail(const PulseServerSession &session, std::uint32_t code)
{
    throw DeviceOperationFailure{code, session.errorText()};
}

struct Changes {
    explicit Changes(PulseServerSession &server)
        : session(server)
    {
    }

    PulseServerSession &session;
    bool changed = false;
    // Recording streams of a source that goes, by slot, to be moved back to its successor.
    std::map<int, std::vector<std::uint32_t>> recordings;

    void unload(const Listing &listing, const Device &device, int slot, bool source)
    {
        if (source)
            for (const PulseServerSession::RecordingStream &stream : listing.recordings)
                if (stream.source == device.index)
                    recordings[slot].push_back(stream.index);
        if (const std::uint32_t code = session.unloadModule(device.ownerModule))
            fail(session, code);
        changed = true;
    }

    // The first load refused for want of rights ends the command before anything changed.
    void load(const std::string &module, const std::string &arguments)
    {
        std::uint32_t index = 0;
        if (const std::uint32_t code = session.loadModule(module, arguments, index)) {
            // A server that forbids loading answers the first load so; nothing has changed then.
            if ((code == kAccessRefused || code == kModuleRefused) && !changed)
                throw AccessRefused{};
            fail(session, code);
        }
        changed = true;
    }

    struct AccessRefused {};
};

// Brings one slot to a single right pair, from the listing taken just before.
void repairSlot(Changes &changes, const Listing &listing, const SlotState &state, int slot)
{
    if (slotRight(state, slot))
        return;
    const Device *keptSink = !state.sinks.empty() && sinkRight(*state.sinks[0], slot) ? state.sinks[0] : nullptr;
    const Device *keptSource = nullptr;
    if (keptSink)
        for (const Device *source : state.sources)
            if (!keptSource && sourceRight(*source, slot))
                keptSource = source;
    // Sources go before sinks: a remap source goes with its master anyway.
    for (const Device *source : state.sources)
        if (source != keptSource)
            changes.unload(listing, *source, slot, true);
    for (const Device *sink : state.sinks)
        if (sink != keptSink)
            changes.unload(listing, *sink, slot, false);
    if (!keptSink)
        changes.load("module-null-sink", virtualSinkArguments(slot));
    if (!keptSource)
        changes.load("module-remap-source", virtualSourceArguments(slot));
}

// A recording program moved to the default source when its source went is moved back to the
// slot's new source once it is listed, and looked at again until it is there: on PipeWire the
// session manager carries a move out after the server has answered it. A program that ended
// needs nothing; one that stays elsewhere is told in the diagnostic.
void returnRecordings(DeviceControlRun &run, PulseServerSession &session, const std::map<int, std::vector<std::uint32_t>> &recordings,
                      const QElapsedTimer &waited)
{
    std::vector<std::pair<std::uint32_t, int>> pending;
    for (const auto &[slot, streams] : recordings)
        for (const std::uint32_t stream : streams)
            pending.emplace_back(stream, slot);
    while (!pending.empty()) {
        Listing now;
        if (session.list(now) == 0)
            std::erase_if(pending, [&](const std::pair<std::uint32_t, int> &entry) {
                const auto stream = std::find_if(now.recordings.begin(), now.recordings.end(),
                                                 [&](const PulseServerSession::RecordingStream &s) { return s.index == entry.first; });
                if (stream == now.recordings.end())
                    return true;
                const auto source = std::find_if(now.sources.begin(), now.sources.end(),
                                                 [&](const Device &d) { return d.name == sourceName(entry.second); });
                if (source != now.sources.end() && stream->source == source->index)
                    return true;
                session.moveRecording(entry.first, sourceName(entry.second));
                return false;
            });
        if (pending.empty())
            return;
        if (waited.elapsed() >= 2 * kReadyWaitMs) {
            for (const auto &[stream, slot] : pending)
                run.writeDiagnostic(QStringLiteral("Recording stream %1 could not be moved back to %2.")
                                        .arg(QString::number(stream), QString::fromStdString(sourceName(slot))));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadyPassMs));
    }
}

// Connects as a step of its own, then names the command's step.
void connectAs(DeviceControlRun &run, PulseServerSession &session, const QString &step)
{
    run.currentStep = QStringLiteral("connect to the sound server");
    if (const std::uint32_t code = session.connect())
        fail(session, code);
    run.currentStep = step;
}

bool isPipeWire(const Listing &listing)
{
    return platform::host::isPipeWirePulseServer(listing.serverName);
}

Listing listOrFail(PulseServerSession &session)
{
    Listing listing;
    if (const std::uint32_t code = session.list(listing))
        fail(session, code);
    return listing;
}

} // namespace

std::string virtualSinkArguments(int slot)
{
    return "sink_name=" + sinkName(slot)
        + " rate=48000 channels=2 format=float32le channel_map=front-left,front-right sink_properties=" + slotProperties(slot);
}

std::string virtualSourceArguments(int slot)
{
    return "master=" + sinkName(slot) + ".monitor source_name=" + sourceName(slot)
        + " channels=2 channel_map=front-left,front-right master_channel_map=front-left,front-right remix=no "
          "source_properties="
        + slotProperties(slot);
}

int ensureVirtualEndpoints(DeviceControlRun &run, bool persist)
{
    PulseServerSession session(kServerTimeoutMs);
    connectAs(run, session, QStringLiteral("ensure Zolv virtual recording endpoints"));
    const Listing before = listOrFail(session);
    const Survey found = survey(before);
    if (found.foreignNameClash) {
        run.console.err(QStringLiteral("A sound-server device that Zolv did not create uses a Zolv endpoint name; nothing was changed.\n"));
        return kExitRefused;
    }
    const bool created = !found.anyOwn;
    const bool ready = allRight(found);
    Changes changes(session);
    if (!ready) {
        try {
            // Each slot from a fresh listing: module indexes are reused.
            for (int slot = 0; slot < kSlots; ++slot) {
                const Listing now = listOrFail(session);
                repairSlot(changes, now, survey(now).perSlot[std::size_t(slot)], slot);
            }
        } catch (const Changes::AccessRefused &) {
            run.console.err(QStringLiteral("The sound server does not let this user load modules.\n"));
            return kExitNotAdministrator;
        }
        // A new sink the server took for its default gives the default back.
        const Listing after = listOrFail(session);
        if (after.defaultSink != before.defaultSink && !before.defaultSink.empty())
            session.setDefaultSink(before.defaultSink);
        if (after.defaultSource != before.defaultSource && !before.defaultSource.empty())
            session.setDefaultSource(before.defaultSource);
    }

    // The readiness wait: a pass every 150 ms until every slot is listed with its name.
    QElapsedTimer waited;
    waited.start();
    int verified = -1;
    for (;;) {
        Listing now;
        if (session.list(now) == 0) {
            const Survey pass = survey(now);
            verified = 0;
            for (int slot = 0; slot < kSlots; ++slot)
                verified += slotRight(pass.perSlot[std::size_t(slot)], slot) ? 2 : 0;
            if (verified == 2 * kSlots)
                break;
        } else {
            verified = -1;
        }
        if (waited.elapsed() >= kReadyWaitMs) {
            run.writeDiagnostic(QStringLiteral("Zolv virtual recording endpoint preparation incomplete during %1; verified endpoint count=%2; elapsed ms=%3. ")
                                    .arg(run.currentStep, signedDecimal(verified), QString::number(waited.elapsed())));
            return kExitDeviceFailure;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadyPassMs));
    }
    run.writeDiagnostic(QStringLiteral("Ready: Zolv virtual recording endpoints are listed with their names; verified in %1 ms.")
                            .arg(waited.elapsed()));
    returnRecordings(run, session, changes.recordings, waited);
    if (persist) {
        QString error;
        if (!EndpointPersistence(isPipeWire(before)).persist(&error)) {
            run.writeDiagnostic(error);
            run.console.err(QStringLiteral("The virtual endpoints are ready but cannot be kept for the next login: %1\n").arg(error));
            return kExitDeviceFailure;
        }
    }
    if (created)
        run.console.out(QStringLiteral("{\"schemaVersion\":1,\"createdInstanceId\":%1,\"rebootRequired\":false}\n")
                            .arg(jsonQuote(platform::host::zolvVirtualAudioInstanceId())));
    else if (ready)
        run.console.out(QStringLiteral("Zolv device is ready; optional endpoint display changes were checked. No driver changes were made.\n"));
    else
        run.console.out(QStringLiteral("One running Zolv root device is ready; duplicate devices were removed if present.\n"));
    return kExitSuccess;
}

int removeVirtualEndpoints(DeviceControlRun &run, const QString &instanceId)
{
    PulseServerSession session(kServerTimeoutMs);
    connectAs(run, session, QStringLiteral("command initialization"));
    const Listing listed = listOrFail(session);
    const Survey found = survey(listed);
    const EndpointPersistence persistence(isPipeWire(listed));
    if (!found.anyOwn && !persistence.persisted()) {
        run.console.out(QStringLiteral("Zolv root audio device is already absent.\n"));
        return kExitSuccess;
    }
    if (!instanceId.isEmpty() && instanceId.compare(platform::host::zolvVirtualAudioInstanceId(), Qt::CaseInsensitive) != 0) {
        run.console.err(QStringLiteral("Installed Zolv instance differs from the transaction receipt; no device removed.\n"));
        return kExitRefused;
    }
    // Sources before sinks, each from a fresh listing: module indexes are reused.
    for (const bool sources : {true, false}) {
        for (;;) {
            const Listing now = listOrFail(session);
            const Survey current = survey(now);
            const Device *next = nullptr;
            for (const SlotState &slot : current.perSlot)
                for (const Device *device : sources ? slot.sources : slot.sinks)
                    next = next ? next : device;
            if (!next)
                break;
            if (const std::uint32_t code = session.unloadModule(next->ownerModule)) {
                if (code == kAccessRefused) {
                    run.console.err(QStringLiteral("The sound server does not let this user unload modules.\n"));
                    return kExitNotAdministrator;
                }
                fail(session, code);
            }
        }
    }
    QString error;
    if (!persistence.forget(&error)) {
        run.writeDiagnostic(error);
        run.console.out(QStringLiteral("Zolv root audio device removed; driver package cleanup did not complete.\n"));
        return kExitSuccess;
    }
    run.console.out(QStringLiteral("Zolv root audio device removed.\n"));
    return kExitSuccess;
}

} // namespace zolv::devicecontrol
