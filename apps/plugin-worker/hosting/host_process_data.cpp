/*
 * Builds the bus arrays and sample buffers that a ProcessData points into, from the audio buses a
 * component reports. prepare clears the old state, fills each direction through prepareDirection
 * and then sets the base fields to the finished arrays. The vectors own that memory, and unprepare
 * resets pointers and storage together.
 */
#include "apps/plugin-worker/hosting/host_process_data.h"

namespace zolv::plugin::hosting {

using namespace Steinberg;

HostProcessData::~HostProcessData()
{
    unprepare();
}

bool HostProcessData::prepare(Vst::IComponent &component, int32 maxSamples)
{
    unprepare();
    if (maxSamples < 0)
        return false;
    maxSamples_ = maxSamples;
    if (!prepareDirection(component, Vst::kInput, inputBuses_)
        || !prepareDirection(component, Vst::kOutput, outputBuses_)) {
        // The failure may come after some buses were filled, so the partial set is discarded.
        unprepare();
        return false;
    }
    numInputs = static_cast<int32>(inputBuses_.size());
    numOutputs = static_cast<int32>(outputBuses_.size());
    // Taken only now that both vectors have their final size, since a resize could move the
    // elements.
    inputs = inputBuses_.empty() ? nullptr : inputBuses_.data();
    outputs = outputBuses_.empty() ? nullptr : outputBuses_.data();
    symbolicSampleSize = Vst::kSample32;
    prepared_ = true;
    return true;
}

bool HostProcessData::prepareDirection(Vst::IComponent &component, Vst::BusDirection direction,
                                       std::vector<Vst::AudioBusBuffers> &buses)
{
    const int32 count = component.getBusCount(Vst::kAudio, direction);
    if (count < 0)
        return false;
    buses.resize(static_cast<std::size_t>(count));
    for (int32 index = 0; index < count; ++index) {
        Vst::BusInfo info{};
        if (component.getBusInfo(Vst::kAudio, direction, index, info) != kResultOk || info.channelCount < 0
            || info.channelCount > kMaxPreparedChannels)
            return false;
        Vst::AudioBusBuffers &bus = buses[static_cast<std::size_t>(index)];
        bus.numChannels = info.channelCount;
        bus.silenceFlags = 0;
        // The extra element keeps the arrays at least one long: a stereo bus with maxSamples 512
        // gets 3 pointers, the last null, and two zeroed arrays of 513 samples.
        auto pointers = std::make_unique<Vst::Sample32 *[]>(static_cast<std::size_t>(info.channelCount) + 1);
        for (int32 channel = 0; channel < info.channelCount; ++channel) {
            auto channelSamples = std::make_unique<Vst::Sample32[]>(static_cast<std::size_t>(maxSamples_) + 1);
            pointers[static_cast<std::size_t>(channel)] = channelSamples.get();
            // Moving the owner leaves the array at its address, so the raw pointer stored above
            // stays valid while samples_ grows.
            samples_.push_back(std::move(channelSamples));
        }
        bus.channelBuffers32 = pointers.get();
        channelPointers_.push_back(std::move(pointers));
    }
    return true;
}

void HostProcessData::unprepare()
{
    prepared_ = false;
    numInputs = 0;
    numOutputs = 0;
    inputs = nullptr;
    outputs = nullptr;
    inputBuses_.clear();
    outputBuses_.clear();
    channelPointers_.clear();
    samples_.clear();
    maxSamples_ = 0;
}

} // namespace zolv::plugin::hosting
