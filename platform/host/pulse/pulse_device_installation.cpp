/*
 * Reads the sinks and sources of a PulseAudio server over a short-lived connection and answers
 * device installation queries from the counts. read() gathers everything in callbacks, then sorts
 * it into counts per slot; the queries look at these counts and the stored version, so they
 * describe the last read, not the server as it is now. The whole set of slots appears as a single
 * device, node 0. It is present once any slot has an object, and started when each slot has
 * exactly its sink and the source over that sink's monitor.
 */
#include "platform/host/pulse/pulse_device_installation.h"

#include "platform/host/devices/device_node_tree.h"
#include "platform/host/pulse/pulse_virtual_audio_device.h"

#include <QElapsedTimer>

#include <pulse/pulseaudio.h>

#include <map>
#include <string>
#include <thread>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kFailedStart = 10;
constexpr std::uint32_t kDriverLoaded = 0x00000002;
const QUuid kMediaClass = QUuid::fromString(QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"));

int slotIndex(const char *name)
{
    // An object without the slot property yields null here; the callbacks drop it for its negative
    // index.
    return name ? zolvSlotIndex(name) : -1;
}

// What one read gathers on the main loop's callbacks.
struct ServerObjects {
    std::string version;
    std::map<std::string, int> sinkSlots;              // sink name → slot
    std::vector<std::pair<int, std::string>> sources; // slot, master device
    // Answers still awaited: one for the server info and one for the end of each list. read()
    // turns the loop until it is zero.
    int pending = 0;
    bool failed = false;
};

void serverInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *objects = static_cast<ServerObjects *>(userdata);
    // A failed request brings null: the version then stays empty, the read still succeeds, and the
    // driver version is later reported missing.
    if (info && info->server_version)
        objects->version = info->server_version;
    --objects->pending;
}

void sinkInfo(pa_context *, const pa_sink_info *info, int eol, void *userdata)
{
    auto *objects = static_cast<ServerObjects *>(userdata);
    // A list callback runs once per object with eol at 0, then a last time without an object:
    // positive at the end, negative on error. Counting down here alone takes one off per list, and
    // info must not be touched.
    if (eol != 0) {
        objects->failed = objects->failed || eol < 0;
        --objects->pending;
        return;
    }
    if (const int slot = slotIndex(pa_proplist_gets(info->proplist, kZolvSlotProperty)); slot >= 0)
        objects->sinkSlots[info->name] = slot;
}

void sourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *objects = static_cast<ServerObjects *>(userdata);
    if (eol != 0) {
        objects->failed = objects->failed || eol < 0;
        --objects->pending;
        return;
    }
    if (const int slot = slotIndex(pa_proplist_gets(info->proplist, kZolvSlotProperty)); slot >= 0) {
        const char *master = pa_proplist_gets(info->proplist, "device.master_device");
        // A source that names no master is kept with an empty one, so it still counts towards its
        // slot.
        objects->sources.emplace_back(slot, master ? master : "");
    }
}

} // namespace

bool PulseDeviceInstallation::read(int timeoutMs, std::uint32_t *error, QString *text)
{
    // Cleared before anything can fail, so a failed read leaves no device present rather than the
    // previous result.
    m_slots = {};
    m_serverVersion.clear();
    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = loop ? pa_context_new(pa_mainloop_get_api(loop), "ZolvDeviceControl") : nullptr;
    // Callers pass pa_context_errno as the argument, so the error is read before the context is
    // released. The loop is freed last because the context runs on its API.
    const auto fail = [&](int code) {
        *error = std::uint32_t(code);
        *text = QString::fromUtf8(pa_strerror(code));
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_mainloop_free(loop);
        return false;
    };
    // Also covers a loop that could not be made; there is no context to ask for an error in either
    // case.
    if (!context)
        return fail(PA_ERR_INTERNAL);
    // Without autospawn, looking for the device does not start a server that is not running.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pa_context_errno(context));
    QElapsedTimer waited;
    waited.start();
    // Iterates the loop without blocking past the time limit.
    const auto turn = [&] {
        // The iteration does not block, so the short sleep keeps the wait from spinning. The timer
        // runs from before the handshake, so connecting and querying share one limit: with 1000
        // ms, a connection that takes 700 leaves 300 for the lists. A loop error ends up reported
        // as a timeout too.
        if (pa_mainloop_iterate(loop, 0, nullptr) < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return waited.elapsed() < timeoutMs;
    };
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return fail(pa_context_errno(context));
        if (!turn())
            return fail(PA_ERR_TIMEOUT);
    }
    ServerObjects objects;
    objects.pending = 3;
    // The callbacks run inside pa_mainloop_iterate on this thread, so the gathered objects need no
    // lock. They are a local, and each way out disconnects the context before they go out of
    // scope.
    pa_operation *operations[] = {pa_context_get_server_info(context, serverInfo, &objects),
                                  pa_context_get_sink_info_list(context, sinkInfo, &objects),
                                  pa_context_get_source_info_list(context, sourceInfo, &objects)};
    for (pa_operation *operation : operations) {
        if (!operation)
            return fail(pa_context_errno(context));
        // Drops our reference alone; the request goes on and its callback still comes.
        pa_operation_unref(operation);
    }
    while (objects.pending > 0) {
        // A connection that breaks here would never deliver the remaining answers, so its state is
        // checked at each turn instead of waiting for the time limit.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            return fail(pa_context_errno(context));
        if (!turn())
            return fail(PA_ERR_TIMEOUT);
    }
    if (objects.failed)
        return fail(pa_context_errno(context));
    for (const auto &[name, slot] : objects.sinkSlots)
        ++m_slots[std::size_t(slot)].sinks;
    // Sorted after both lists are complete, because a source can be matched to its sink only when
    // all the sinks are known.
    for (const auto &[slot, master] : objects.sources) {
        // The suffix is 8 characters long: a master named abc.monitor looks up the sink abc. A
        // master without it, or with nothing before it, looks up an empty name.
        const auto sink = objects.sinkSlots.find(master.size() > 8 && master.ends_with(".monitor") ? master.substr(0, master.size() - 8) : std::string());
        // The sink must belong to the same slot: a source of slot 1 over the sink of slot 0 counts
        // among the others and keeps the device from running.
        if (sink != objects.sinkSlots.end() && sink->second == slot)
            ++m_slots[std::size_t(slot)].sourcesOverMonitor;
        else
            ++m_slots[std::size_t(slot)].otherSources;
    }
    m_serverVersion = QString::fromStdString(objects.version);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return true;
}

bool PulseDeviceInstallation::present() const
{
    // A single leftover object is enough, so a half-made set shows up as a device with a problem
    // instead of vanishing.
    for (const SlotObjects &slot : m_slots)
        if (slot.sinks + slot.sourcesOverMonitor + slot.otherSources > 0)
            return true;
    return false;
}

bool PulseDeviceInstallation::running() const
{
    // Exact counts, not minimums: a second sink carrying the same slot fails this just as a
    // missing one does.
    for (const SlotObjects &slot : m_slots)
        if (slot.sinks != 1 || slot.sourcesOverMonitor != 1 || slot.otherSources != 0)
            return false;
    return true;
}

std::uint32_t PulseDeviceInstallation::listDevices(bool, std::vector<DeviceElement> &devices) const
{
    // Emptied first, so an absent device gives an empty list and still success.
    devices.clear();
    if (present())
        devices.push_back({0});
    return 0;
}

std::uint32_t PulseDeviceInstallation::openDevice(const QString &instanceId, DeviceElement &device) const
{
    if (!present() || instanceId.compare(zolvVirtualAudioInstanceId(), Qt::CaseInsensitive) != 0)
        return kNoSuchDeviceInstance;
    device = {0};
    return 0;
}

std::uint32_t PulseDeviceInstallation::instanceId(DeviceElement device, QString &id) const
{
    // Presence is tested again at each query, so an element handed out earlier turns invalid once
    // a later read finds nothing.
    if (device.node != 0 || !present())
        return kInvalidHandle;
    id = zolvVirtualAudioInstanceId();
    return 0;
}

std::uint32_t PulseDeviceInstallation::setupClass(DeviceElement device, QUuid &setupClass) const
{
    if (device.node != 0 || !present())
        return kInvalidHandle;
    setupClass = kMediaClass;
    return 0;
}

std::uint32_t PulseDeviceInstallation::hardwareIds(DeviceElement device, std::uint32_t capacity, std::uint32_t &type,
                                                   QByteArray &bytes) const
{
    if (device.node != 0 || !present())
        return kInvalidHandle;
    const QByteArray stored = stringListBytes({zolvVirtualAudioHardwareId()});
    // Returns before type and bytes are written, so a caller with too small a buffer gets neither.
    if (std::uint32_t(stored.size()) > capacity)
        return kDeviceBufferTooSmall;
    type = kDevicePropertyStringList;
    bytes = stored;
    return 0;
}

std::uint32_t PulseDeviceInstallation::status(DeviceElement device, std::uint32_t &flags, std::uint32_t &problem) const
{
    if (device.node != 0 || !present())
        return kInvalidHandle;
    if (running()) {
        flags = kDeviceStarted | kDriverLoaded;
        problem = 0;
    } else {
        flags = kDeviceNodeHasProblem | kDriverLoaded;
        problem = kFailedStart;
    }
    return 0;
}

std::uint32_t PulseDeviceInstallation::property(DeviceElement device, DeviceInstallProperty key, std::uint32_t capacity,
                                                std::uint32_t &type, QByteArray &bytes, std::uint32_t &required) const
{
    if (device.node != 0 || !present())
        return kInvalidHandle;
    if (key == DeviceInstallProperty::ContainerId) {
        bytes = guidBytes(zolvVirtualAudioContainer());
        required = std::uint32_t(bytes.size());
        type = kDevicePropertyGuid;
        // Unlike the hardware ids, the value and its size are filled in even when they do not fit,
        // so the caller learns how much room to offer.
        return required > capacity ? kDeviceBufferTooSmall : 0;
    }
    if (key != DeviceInstallProperty::DriverVersion || m_serverVersion.isEmpty())
        return kDevicePropertyMissing;
    return answerStringProperty(m_serverVersion, capacity, type, bytes, required);
}

} // namespace zolv::platform::host
