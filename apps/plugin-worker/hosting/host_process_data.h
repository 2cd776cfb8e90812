#pragma once

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <memory>
#include <vector>

// The process data of one plug-in with channel buffers for every channel of every audio bus, as
// many samples as a block may hold. prepare and unprepare allocate and free (control side, never
// while a block runs); the audio thread only fills and reads the buffers.
namespace zolv::plugin::hosting {

class HostProcessData : public Steinberg::Vst::ProcessData {
public:
    // Largest channel count of one bus that prepare accepts (the caller checks its own limit).
    static constexpr Steinberg::int32 kMaxPreparedChannels = 1024;

    HostProcessData() = default;
    ~HostProcessData();
    HostProcessData(const HostProcessData &) = delete;
    HostProcessData &operator=(const HostProcessData &) = delete;

    // Buffers of `maxSamples` 32-bit samples for the channel count each audio bus reports now;
    // false (and nothing prepared) when a bus cannot be read or is out of range.
    bool prepare(Steinberg::Vst::IComponent &component, Steinberg::int32 maxSamples);
    void unprepare();
    bool isPrepared() const { return prepared_; }
    Steinberg::int32 maxSamples() const { return maxSamples_; }

private:
    bool prepareDirection(Steinberg::Vst::IComponent &component, Steinberg::Vst::BusDirection direction,
                          std::vector<Steinberg::Vst::AudioBusBuffers> &buses);

    bool prepared_ = false;
    Steinberg::int32 maxSamples_ = 0;
    std::vector<Steinberg::Vst::AudioBusBuffers> inputBuses_;
    std::vector<Steinberg::Vst::AudioBusBuffers> outputBuses_;
    std::vector<std::unique_ptr<Steinberg::Vst::Sample32 *[]>> channelPointers_;
    std::vector<std::unique_ptr<Steinberg::Vst::Sample32[]>> samples_;
};

} // namespace zolv::plugin::hosting
