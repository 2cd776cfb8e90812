/*
 * Runs one plugin instance on interleaved stereo blocks and keeps a second, unused one ready, so
 * that a reset can swap instances instead of creating one on the audio thread. process splits the
 * input into port buffers, slides the control values, runs the active slot and reads back meters
 * and latency. Two threads hand standby_ over through standbyState_: the calling side takes the
 * slot in Ready and marks it Used, and refreshStandby moves it from Used through Refreshing to
 * Ready or Failed. A reset that finds no standby ready can be recorded and carried out by a later
 * process call.
 */
#include "lib/dsp-modules/headless.h"

#include "lib/dsp-modules/lsp_constants.h"
#include "lib/dsp-modules/signal_guards.h"
#include "lib/dsp-modules/standby_refresher.h"

#include <algorithm>
#include <cmath>

namespace zolv::lsp {

namespace {

bool supportedSampleRate(std::int32_t sampleRate)
{
    return std::find(std::begin(kSupportedSampleRates), std::end(kSupportedSampleRates), sampleRate)
           != std::end(kSupportedSampleRates);
}

bool isControlRole(std::uint32_t role)
{
    return role == kRoleControl || role == kRoleBypass;
}

} // namespace

std::unique_ptr<Headless> Headless::create(const char *typeId, std::int32_t sampleRate,
                                           std::uint32_t maxBlockFrames)
{
    if (typeId == nullptr || !supportedSampleRate(sampleRate) || maxBlockFrames < 1
        || maxBlockFrames > kMaxBlockFrames)
        return nullptr;
    const ModuleMetadata *metadata = ModuleMetadata::find(typeId);
    if (metadata == nullptr)
        return nullptr;
    auto instance = std::unique_ptr<Headless>(new Headless(*metadata, sampleRate, maxBlockFrames));
    if (!instance->build())
        return nullptr;
    // Registered only once build has succeeded, so the refresher never meets an instance without
    // its two slots; registered_ tells the destructor whether there is anything to undo.
    StandbyRefresher::instance().registerInstance(instance.get());
    instance->registered_ = true;
    return instance;
}

Headless::Headless(const ModuleMetadata &metadata, double sampleRate, std::uint32_t maxBlockFrames)
    : metadata_(&metadata), sampleRate_(sampleRate), maxBlock_(maxBlockFrames)
{
}

// The body runs before the members are destroyed, so the instance is unregistered while its slots
// still exist.
Headless::~Headless()
{
    if (registered_)
        StandbyRefresher::instance().unregisterInstance(this);
}

// Records share their index with the metadata's ports. The buffers get their full size here and
// are not resized later, so the pointers handed to the slots stay valid.
bool Headless::build()
{
    const std::vector<PortMetadata> &ports = metadata_->ports();
    records_.resize(ports.size());
    for (std::uint32_t i = 0; i < ports.size(); ++i) {
        const PortMetadata &port = ports[i];
        PortRecord &record = records_[i];
        record.value = port.defaultValue;
        record.glide = PortGlide(port, port.defaultValue);
        switch (port.role) {
        case kRoleAudioInput:
            record.buffer.assign(maxBlock_, 0.0f);
            audioIns_.push_back(i);
            break;
        case kRoleAudioOutput:
            record.buffer.assign(maxBlock_, 0.0f);
            audioOuts_.push_back(i);
            break;
        case kRoleMeter:
            meters_.push_back(i);
            break;
        default:
            break;
        }
    }
    if (audioIns_.size() < 2 || audioOuts_.size() != 2)
        return false;

    active_ = PluginSlot::create(*metadata_, sampleRate_);
    standby_ = PluginSlot::create(*metadata_, sampleRate_);
    if (active_ == nullptr || standby_ == nullptr)
        return false;
    connectAudio(*active_);
    latency_ = active_->latency();
    return true;
}

void Headless::connectAudio(PluginSlot &slot, std::uint32_t offset)
{
    for (const std::uint32_t i : audioIns_)
        slot.connectAudio(metadata_->ports()[i].lv2Index, records_[i].buffer.data() + offset);
    for (const std::uint32_t i : audioOuts_)
        slot.connectAudio(metadata_->ports()[i].lv2Index, records_[i].buffer.data() + offset);
}

// Moves each glide on by the given number of frames, then writes the value it has reached, limited
// and converted, to the active slot. Returns whether any control is still moving after that step.
bool Headless::writeControls(std::uint32_t frames)
{
    const std::vector<PortMetadata> &ports = metadata_->ports();
    float *values = active_->values();
    bool sliding = false;
    for (const std::uint32_t i : metadata_->controls()) {
        PortGlide &glide = records_[i].glide;
        // A fresh instance starts from the set values, as a newly made one would.
        if (!activeHasHistory_)
            glide.settle();
        glide.advance(frames, sampleRate_);
        sliding = sliding || glide.sliding();
        values[ports[i].lv2Index] = ports[i].toLv2(ports[i].limit(glide.heard()));
    }
    return sliding;
}

// The block in short pieces, each with the sliding values moved on by its length; the audio
// ports follow the piece through the block's buffers and return to their start afterwards.
void Headless::runPieces(std::uint32_t frames)
{
    // With a piece length P, a block of 2P + 5 frames that slides throughout runs as P, P and 5.
    for (std::uint32_t offset = 0; offset < frames; offset += kGlidePieceFrames) {
        const std::uint32_t count = std::min(kGlidePieceFrames, frames - offset);
        const bool sliding = writeControls(count);
        if (offset > 0)
            connectAudio(*active_, offset);
        // This piece has its final values but has not been run yet, so the remaining run starts at
        // offset and includes it.
        if (!sliding && offset + count < frames) {
            // The slides ended: the rest of the block in one run.
            active_->run(frames - offset);
            break;
        }
        active_->run(count);
    }
    connectAudio(*active_);
}

std::int32_t Headless::process(const float *input, const float *sidechain, float *output,
                               std::uint32_t frames)
{
    if (input == nullptr || output == nullptr || frames == 0 || frames > maxBlock_)
        return 0;
    if (resetPending_.load(std::memory_order_relaxed))
        applyPendingReset();
    const std::vector<PortMetadata> &ports = metadata_->ports();

    // The whole input is consumed here, before any output is written, so output may be input.
    for (std::uint32_t position = 0; position < audioIns_.size(); ++position) {
        float *buffer = records_[audioIns_[position]].buffer.data();
        // Inputs 0 and 1 take the left and right of input; 2 and 3 take those of sidechain, or
        // silence if it is null.
        const float *source = position < 2 ? input : sidechain;
        if (source == nullptr) {
            std::fill(buffer, buffer + frames, 0.0f);
            continue;
        }
        const std::uint32_t channel = position & 1u;
        for (std::uint32_t j = 0; j < frames; ++j)
            buffer[j] = limitInputSample(source[2 * j + channel]);
    }

    // Fetched after a pending reset may have swapped the slots; taken earlier, the pointer would
    // belong to the old one.
    float *values = active_->values();
    for (const std::uint32_t i : meters_) {
        if ((ports[i].flags & kFlagPeak) != 0)
            values[ports[i].lv2Index] = 0.0f;
    }
    bool sliding = false;
    for (const std::uint32_t i : metadata_->controls()) {
        if (records_[i].glide.sliding())
            sliding = true;
    }
    // A fresh instance has no earlier sound to glide from, so writeControls settles its controls
    // and one run is enough.
    if (sliding && activeHasHistory_) {
        runPieces(frames);
    } else {
        writeControls(frames);
        active_->run(frames);
    }
    activeHasHistory_ = true;

    for (const std::uint32_t i : meters_)
        records_[i].value = values[ports[i].lv2Index];
    latency_ = active_->latency();
    frameCounter_ += frames;

    return writeInterleavedOutput(records_[audioOuts_[0]].buffer.data(),
                                  records_[audioOuts_[1]].buffer.data(), output, frames)
               ? 1
               : 0;
}

// The old active slot becomes the standby, and marking it Used lets the refresher replace it. The
// pending flag is cleared here, so a direct reset also settles a recorded one.
void Headless::swapInStandby()
{
    std::swap(active_, standby_);
    connectAudio(*active_);
    activeHasHistory_ = false;
    resetPending_.store(false, std::memory_order_release);
    askForStandby();
}

void Headless::askForStandby()
{
    standbyState_.store(StandbyState::Used, std::memory_order_release);
    StandbyRefresher::instance().requestRefresh();
}

// Start of a process call: a recorded reset is carried out as soon as a fresh instance is ready.
void Headless::applyPendingReset()
{
    switch (standbyState_.load(std::memory_order_acquire)) {
    case StandbyState::Ready:
        swapInStandby();
        break;
    case StandbyState::Failed:
        askForStandby(); // try again; the reset stays recorded
        break;
    default:
        break;
    }
}

// Returns false when no swap is possible and none could be recorded: after a failed refresh, which
// is asked for again, or while the refresher is not running. The set control values are kept
// either way.
bool Headless::reset()
{
    if (activeHasHistory_) {
        switch (standbyState_.load(std::memory_order_acquire)) {
        case StandbyState::Ready:
            swapInStandby();
            break;
        case StandbyState::Failed:
            askForStandby();
            return false;
        default:
            // The refresher is still making the next fresh instance: record the reset instead of
            // waiting for it on the caller's (audio) thread.
            if (!StandbyRefresher::instance().running())
                return false;
            // Success here means accepted, not done: the used instance keeps running until a
            // process call finds the standby Ready.
            resetPending_.store(true, std::memory_order_release);
            break;
        }
    }
    clearRunningState();
    return true;
}

void Headless::clearRunningState()
{
    frameCounter_ = 0;
    for (PortRecord &record : records_)
        std::fill(record.buffer.begin(), record.buffer.end(), 0.0f);
    const std::vector<PortMetadata> &ports = metadata_->ports();
    float *values = active_->values();
    for (const std::uint32_t i : meters_) {
        const PortMetadata &port = ports[i];
        const float cleared = (port.flags & kFlagPeak) != 0 ? 0.0f : port.limit(0.0f);
        records_[i].value = cleared;
        values[port.lv2Index] = cleared;
    }
}

void Headless::refreshStandby()
{
    StandbyState expected = StandbyState::Used;
    // Only one caller can turn Used into Refreshing, and from then on standby_ belongs to it; in
    // any other state the call does nothing.
    if (!standbyState_.compare_exchange_strong(expected, StandbyState::Refreshing,
                                               std::memory_order_acq_rel))
        return;
    std::unique_ptr<PluginSlot> fresh = PluginSlot::create(*metadata_, sampleRate_);
    StandbyState outcome = StandbyState::Failed;
    if (fresh != nullptr) {
        standby_ = std::move(fresh); // the used instance is freed here, off the audio thread
        outcome = StandbyState::Ready;
    }
    // On failure the old slot stays, and another attempt needs askForStandby. The release store
    // publishes the new slot to the thread that reads Ready with acquire.
    standbyState_.store(outcome, std::memory_order_release);
}

bool Headless::wantsStandby() const
{
    return standbyState_.load(std::memory_order_acquire) == StandbyState::Used;
}

bool Headless::standbyReady() const
{
    return standbyState_.load(std::memory_order_acquire) == StandbyState::Ready;
}

const PortMetadata *Headless::controlPort(const char *portId) const
{
    const std::int32_t index = metadata_->findPort(portId);
    if (index < 0 || !isControlRole(metadata_->ports()[static_cast<std::size_t>(index)].role))
        return nullptr;
    return &metadata_->ports()[static_cast<std::size_t>(index)];
}

bool Headless::set(const char *portId, float value)
{
    const PortMetadata *port = controlPort(portId);
    if (port == nullptr || !std::isfinite(value))
        return false;
    // controlPort returns an element of the ports vector, so subtracting its start gives the
    // record's index.
    PortRecord &record = records_[static_cast<std::size_t>(port - metadata_->ports().data())];
    // The set value is stored at once, while the sound glides to it; get therefore returns the
    // goal.
    record.value = port->limit(value);
    record.glide.retarget(record.value);
    return true;
}

bool Headless::get(const char *portId, float *value) const
{
    if (value == nullptr)
        return false;
    const std::int32_t index = metadata_->findPort(portId);
    if (index < 0)
        return false;
    *value = records_[static_cast<std::size_t>(index)].value;
    return true;
}

// Stricter than set, which limits the value: one outside the port's limits is refused here.
bool Headless::validate(const char *portId, float value) const
{
    const PortMetadata *port = controlPort(portId);
    return port != nullptr && std::isfinite(value) && port->limit(value) == value;
}

} // namespace zolv::lsp
