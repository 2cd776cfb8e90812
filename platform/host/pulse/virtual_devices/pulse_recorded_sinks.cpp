#include "platform/host/pulse/virtual_devices/pulse_recorded_sinks.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

// A chain of filters is short; a longer one (or a cycle) is not followed further.
constexpr int kMaxFilterDepth = 8;

const PulseDevice *sourceNamed(const std::vector<PulseDevice> &devices, const std::string &name)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&name](const PulseDevice &device) { return !device.isSink && device.serverName == name; });
    return found == devices.end() ? nullptr : &*found;
}

const PulseDevice *sinkWithMonitor(const std::vector<PulseDevice> &devices, const std::string &monitor)
{
    const auto found = std::find_if(devices.begin(), devices.end(), [&monitor](const PulseDevice &device) {
        return device.isSink && !monitor.empty() && device.monitorName == monitor;
    });
    return found == devices.end() ? nullptr : &*found;
}

} // namespace

std::vector<std::u16string> pulseRecordedSinks(const std::vector<PulseDevice> &devices, const PulseDevice &source)
{
    std::vector<std::u16string> sinks;
    const PulseDevice *current = &source;
    for (int depth = 0; current && depth < kMaxFilterDepth; ++depth) {
        if (!current->endpoint.loopbackOf.empty()) {
            sinks.push_back(current->endpoint.loopbackOf);
            break;
        }
        if (const PulseDevice *sink = sinkWithMonitor(devices, current->serverName)) {
            sinks.push_back(sink->endpoint.id);
            break;
        }
        const std::string &master = current->facts.masterDevice;
        if (master.empty() || master == current->serverName)
            break;
        current = sourceNamed(devices, master);
    }
    return sinks;
}

} // namespace zolv::platform::host
