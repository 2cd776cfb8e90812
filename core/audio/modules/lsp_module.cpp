/*
 * Adapts one library instance to the module interface. prepare has to come first: it creates the
 * instance for the format and puts in the initial state and values. process then checks a block
 * with its events, widens the audio to stereo scratch buffers, runs the library in segments
 * between the events and narrows the result into the caller's output. applyParameters works on a
 * second instance and swaps it in last. The scratch buffers serve both process and the silent
 * priming blocks, so these must not overlap in time.
 */
#include "core/audio/modules/lsp_module.h"

#include "core/audio/modules/lsp_module_impl.h"
#include "core/session/modules/live_module_parameters.h"
#include "core/session/modules/module_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace zolv::opensource {

using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::modules::ModuleTiming;
using zolv::session::ParameterEvent;

namespace {

QByteArray withId(const char *message, const std::string &id)
{
    return QByteArray(message) + QByteArray::fromStdString(id);
}

// Interleaved frames of the module's channel count into interleaved stereo; the largest magnitude.
float copyToStereo(const float *source, std::uint32_t channels, std::uint64_t frames, float *stereo)
{
    // A mono sample goes to both sides: {0.5, -0.25} becomes {0.5, 0.5, -0.25, -0.25}, and the
    // peak is 0.5.
    float peak = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        const float left = source[j * channels];
        const float right = channels == 2 ? source[j * channels + 1] : left;
        stereo[2 * j] = left;
        stereo[2 * j + 1] = right;
        peak = std::max({peak, std::fabs(left), std::fabs(right)});
    }
    return peak;
}

// Interleaved stereo into the module's channel count, a mono output being the mean of the two.
float copyFromStereo(const float *stereo, std::uint32_t channels, std::uint64_t frames, float *target)
{
    float peak = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        if (channels == 2) {
            target[2 * j] = stereo[2 * j];
            target[2 * j + 1] = stereo[2 * j + 1];
            peak = std::max({peak, std::fabs(target[2 * j]), std::fabs(target[2 * j + 1])});
        } else {
            // The peak is taken from the mean, not from the two sides: 0.8 and 0.4 give 0.6, while
            // 0.5 and -0.5 cancel to 0.
            target[j] = (stereo[2 * j] + stereo[2 * j + 1]) * 0.5f;
            peak = std::max(peak, std::fabs(target[j]));
        }
    }
    return peak;
}

} // namespace

LspInstance LspModule::Impl::createInstance() const
{
    // Reads the rate and block size from the stored format, so prepare has to set that before
    // calling this.
    return LspInstance(*library, library->create(typeId.c_str(), static_cast<std::int32_t>(format.sampleRate),
                                                 maxBlock()));
}

void LspModule::Impl::updateTiming()
{
    if (!instance)
        return;
    const std::uint32_t latency = library->latency(instance.get());
    const std::int64_t tail = library->tail(instance.get());
    // A negative tail stands for an endless one and is stored as the flag with a frame count of 0;
    // a tail of 480 gives 480 frames and no flag.
    const bool infinite = tail < 0;
    const auto tailFrames = static_cast<std::uint32_t>(tail > 0 ? tail : 0);
    // The comparison needs the old values, so it comes before the three assignments. Several
    // differences at once raise the revision by one.
    if (latency != timing.latencyFrames || infinite != timing.infiniteTail || tailFrames != timing.tailFrames)
        ++timing.timingRevision;
    timing.latencyFrames = latency;
    timing.infiniteTail = infinite;
    timing.tailFrames = tailFrames;
}

bool LspModule::Impl::processScratchBlock(zolv_lsp_instance *handle)
{
    // Runs a full block without a sidechain, whatever the size of the last audio block; the caller
    // fills the input scratch first.
    return library->process(handle, input.data(), nullptr, output.data(), maxBlock()) == 1;
}

bool LspModule::Impl::prime(zolv_lsp_instance *handle, bool clearOutput)
{
    input.fill(0.0f);
    if (clearOutput)
        output.fill(0.0f);
    // The order matters: the block has to run before the reset, which would otherwise leave that
    // block's history behind. If the block fails, there is no reset.
    return processScratchBlock(handle) && library->reset(handle) == 1;
}

bool LspModule::Impl::readProfile(zolv_lsp_instance *handle, std::uint32_t index, LspProfileRecord &profile) const
{
    profile = {};
    // The first read passes no buffer and only asks for the header and the number of floats. A
    // slot with 0 floats is a success that leaves the values empty.
    const std::uint64_t count = library->profileGet(handle, index, profile.header.data(), nullptr, 0);
    if (count == 0)
        return true;
    // Checked while the count still has 64 bits, before it sizes the allocation and is narrowed to
    // 32 bits.
    if (count > kMaxProfileFloats)
        return false;
    profile.values.resize(count);
    const auto capacity = static_cast<std::uint32_t>(count);
    return library->profileGet(handle, index, profile.header.data(), profile.values.data(), capacity) == count;
}

bool LspModule::Impl::installProfile(zolv_lsp_instance *handle, std::uint32_t index,
                                     const LspProfileRecord &profile) const
{
    return library->profileSet(handle, index, profile.header.data(), profile.values.data(),
                               static_cast<std::uint32_t>(profile.values.size()))
           == 1;
}

LspModule::LspModule(std::string typeId, std::vector<LspParameterValue> parameters, QByteArray state,
                     const LspLibrary &library)
    : d(std::make_unique<Impl>(std::move(typeId), std::move(parameters), std::move(state), library))
{
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
LspModule::~LspModule() = default;

bool LspModule::prepare(const ModuleFormat &format, QByteArray &error)
{
    error.clear();
    if (!zolv::session::isValidModuleFormat(format)) {
        error = "Unsupported LSP format";
        return false;
    }
    // createInstance reads the stored format, so the new one goes in first. When creation fails
    // the old one is put back, so that it still matches the instance that stays in place.
    const ModuleFormat previousFormat = d->format;
    d->format = format;
    LspInstance created = d->createInstance();
    if (!created) {
        d->format = previousFormat;
        error = withId("LSP processor could not be prepared: ", d->typeId);
        return false;
    }
    // The move destroys the instance of an earlier prepare. The timing record then starts from its
    // defaults, and updateTiming compares the new latency and tail with those.
    d->instance = std::move(created);
    d->timing = {};
    d->updateTiming();

    // A second prepare starts again from the lists given at construction.
    if (!d->initialState.isEmpty()) {
        // restoreState asks the instance for its parameter count, which is why a fresh one is
        // already in place here. The initial parameters follow and so win over the same ids in the
        // state.
        if (!restoreState(d->initialState, error))
            return false;
        return d->initialParameters.empty() || applyParameters(d->initialParameters, error);
    }

    zolv_lsp_instance *handle = d->instance.get();
    std::unordered_set<std::string_view> seen;
    for (const LspParameterValue &parameter : d->initialParameters) {
        // The views point into the ids held by initialParameters, which outlive the set. A
        // repeated id fails at the insert, before its second value reaches the library.
        if (!seen.insert(parameter.id).second || d->library->validate(handle, parameter.id.c_str(), parameter.value) != 1
            || d->library->set(handle, parameter.id.c_str(), parameter.value) != 1) {
            error = withId("Invalid initial LSP parameter: ", parameter.id);
            return false;
        }
    }
    if (!d->initialParameters.empty() && !d->prime(handle, false)) {
        error = "Initial LSP preparation failed";
        return false;
    }
    // Read again because the values just set can change latency or tail.
    d->updateTiming();
    return true;
}

bool LspModule::process(const ModuleBlock &block, const ParameterEvent *events, std::size_t eventCount)
{
    Impl &m = *d;
    ModuleTiming &timing = m.timing;
    if (!m.instance) {
        timing.status = kLspStatusNoInstance;
        return false;
    }
    const std::uint64_t frames = block.frames;
    if (block.input == nullptr || block.output == nullptr || frames == 0 || frames > m.format.maxBlockFrames) {
        timing.status = kLspStatusBadBlock;
        return false;
    }
    zolv_lsp_instance *handle = m.instance.get();
    const LspLibrary &library = *m.library;

    // Every event is checked before anything is processed.
    float mode = 0.0f;
    // Types without a "mode" port are judged as mode 0. The mode is read once, so a block's events
    // are all checked against the mode in force at its start.
    if (library.get(handle, "mode", &mode) != 1)
        mode = 0.0f;
    const char *eventIds[kLspMaxEventsPerBlock];
    if (eventCount > kLspMaxEventsPerBlock || (eventCount > 0 && events == nullptr)) {
        timing.status = kLspStatusBadEvent;
        return false;
    }
    for (std::size_t i = 0; i < eventCount; ++i) {
        const ParameterEvent &event = events[i];
        zolv_lsp_descriptor record{};
        // Offsets may repeat but not go back, and must lie inside the block: with 512 frames, 0,
        // 128, 128 passes, while 128, 64 or an offset of 512 is refused.
        const bool ordered = event.frameOffset < frames && (i == 0 || event.frameOffset >= events[i - 1].frameOffset);
        if (!ordered || library.parameter(handle, event.parameterIndex, &record) != 1 || record.id == nullptr
            || !zolv::session::isLiveParameter(m.typeId, record.id, mode)
            || library.validate(handle, record.id, static_cast<float>(event.value)) != 1) {
            timing.status = kLspStatusBadEvent;
            return false;
        }
        // Kept so that the second loop can set the port without looking up its descriptor again.
        eventIds[i] = record.id;
    }

    timing.inputPeak = copyToStereo(block.input, m.format.channels, frames, m.input.data());
    timing.outputPeak = 0.0f;
    const bool hasSidechain = block.sidechain != nullptr;
    if (hasSidechain)
        copyToStereo(block.sidechain, m.format.channels, frames, m.sidechain.data());
    else
        std::fill_n(m.sidechain.data(), 2 * frames, 0.0f);

    // Segments between the events; an event applies before the frames from its offset on.
    auto processSegment = [&](std::uint64_t from, std::uint64_t to) {
        // Positions count frames, and the scratch buffers hold two floats for each, hence the
        // doubled offsets.
        return library.process(handle, m.input.data() + 2 * from, hasSidechain ? m.sidechain.data() + 2 * from : nullptr,
                               m.output.data() + 2 * from, static_cast<std::uint32_t>(to - from))
               == 1;
    };
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < eventCount; ++i) {
        const std::uint64_t offset = events[i].frameOffset;
        // Nothing is processed when the offset equals the start, since the library would get 0
        // frames. With 512 frames and events at 0, 128 and 128, the first is set at once, frames 0
        // to 127 run, the other two are set, and the last call below runs frames 128 to 511.
        if ((offset != start && !processSegment(start, offset))
            || library.set(handle, eventIds[i], static_cast<float>(events[i].value)) != 1) {
            timing.status = kLspStatusLibraryFailure;
            return false;
        }
        timing.lastSequence = events[i].sequence;
        start = offset;
    }
    if (start < frames && !processSegment(start, frames)) {
        timing.status = kLspStatusLibraryFailure;
        return false;
    }

    // The caller's output is written only here, so after any earlier failure it still holds what
    // it held before the call.
    timing.outputPeak = copyFromStereo(m.output.data(), m.format.channels, frames, block.output);
    double reductionDb = 0.0;
    for (const char *meter : kReductionMeterIds) {
        float gain = 0.0f;
        // The deepest reading wins. A gain of 0.5 gives about 6.02 dB, and a gain of 0 is raised
        // to the floor, which gives 200 dB instead of infinity. Ports that cannot be read and
        // gains of 1 or more add nothing.
        if (library.get(handle, meter, &gain) == 1 && gain >= 0.0f && gain < 1.0f)
            reductionDb = std::max(reductionDb, -20.0 * std::log10(std::max<double>(gain, kMinimumReductionGain)));
    }
    timing.gainReductionDb = static_cast<float>(reductionDb);
    // An event may have changed the latency or tail, so they are read after the block.
    m.updateTiming();
    timing.position = block.position + frames;
    timing.status = kLspStatusOk;
    return true;
}

void LspModule::reset()
{
    Impl &m = *d;
    // Latency, tail, revision and lastSequence keep their values through a reset; the position,
    // the levels and the scratch audio go to zero even when the library call fails.
    const bool reset = m.instance && m.library->reset(m.instance.get()) == 1;
    m.timing.status = reset ? kLspStatusOk : kLspStatusNoInstance;
    m.timing.position = 0;
    m.timing.inputPeak = 0.0f;
    m.timing.outputPeak = 0.0f;
    m.timing.gainReductionDb = 0.0f;
    m.input.fill(0.0f);
    m.output.fill(0.0f);
    m.sidechain.fill(0.0f);
}

ModuleTiming LspModule::timing() const
{
    return d->timing;
}

bool LspModule::applyParameters(const std::vector<LspParameterValue> &parameters, QByteArray &error)
{
    Impl &m = *d;
    const LspLibrary &library = *m.library;
    // Ids may not repeat, so a list longer than the instance's parameter count could not be valid.
    if (!m.instance || parameters.size() > library.parameterCount(m.instance.get())) {
        error = "Invalid LSP parameter count";
        return false;
    }
    LspInstance next = m.createInstance();
    if (!next) {
        error = "LSP state preparation failed";
        return false;
    }

    // Carry every running value over, by parameter index.
    zolv_lsp_instance *running = m.instance.get();
    const std::uint64_t count = library.parameterCount(running);
    for (std::uint32_t index = 0; index < count; ++index) {
        zolv_lsp_descriptor record{};
        float value = 0.0f;
        // Both instances have the same type, so an id read from the running one names the same
        // port in the new one. "bypass" is carried over too.
        if (library.parameter(running, index, &record) != 1 || record.id == nullptr
            || library.get(running, record.id, &value) != 1 || library.set(next.get(), record.id, value) != 1) {
            error = "LSP previous state is unavailable";
            return false;
        }
    }

    // Then the list, each value read back exactly: one the range would change is refused.
    std::unordered_set<std::string_view> seen;
    for (const LspParameterValue &parameter : parameters) {
        const char *id = parameter.id.c_str();
        float readBack = 0.0f;
        // If a port stored 1.5 as 1, the read-back would differ and the list would be refused. The
        // new instance is then dropped with all values set so far.
        if (!seen.insert(parameter.id).second || !std::isfinite(parameter.value)
            || library.set(next.get(), id, parameter.value) != 1 || library.get(next.get(), id, &readBack) != 1
            || readBack != parameter.value) {
            error = withId("Invalid LSP parameter: ", parameter.id);
            return false;
        }
    }
    if (!m.prime(next.get(), true)) {
        error = "LSP parameter preparation failed";
        return false;
    }

    if (m.isMatcher()) {
        for (std::uint32_t index = 0; index < kMatcherProfileCount; ++index) {
            LspProfileRecord profile;
            // Profiles are not parameters, so the copy above misses them. Empty slots are skipped,
            // and a failed read or install abandons the whole change.
            if (!m.readProfile(running, index, profile)
                || (!profile.empty() && !m.installProfile(next.get(), index, profile))) {
                error = "Matcher profile transfer failed";
                return false;
            }
        }
        // The first priming ran without the profiles; this one runs a block with them and clears
        // its history again.
        if (!m.prime(next.get(), true)) {
            error = "Matcher profile preparation failed";
            return false;
        }
    }

    // The last step that matters for failure: nothing after it can return false. The move destroys
    // the old instance, so the pointer in running must not be used from here on.
    m.instance = std::move(next);
    m.updateTiming();
    ++m.timing.lastSequence;
    m.timing.position = 0;
    m.timing.status = kLspStatusOk;
    return true;
}

std::vector<LspParameterValue> LspModule::currentParameters() const
{
    std::vector<LspParameterValue> parameters;
    if (!d->instance)
        return parameters;
    zolv_lsp_instance *handle = d->instance.get();
    const std::uint64_t count = d->library->parameterCount(handle);
    for (std::uint32_t index = 0; index < count; ++index) {
        zolv_lsp_descriptor record{};
        float value = 0.0f;
        // A port that cannot be read is left out and the rest are still returned, unlike in
        // saveState, which gives up.
        if (d->library->parameter(handle, index, &record) != 1 || record.id == nullptr
            || std::string_view(record.id) == "bypass" || d->library->get(handle, record.id, &value) != 1)
            continue;
        parameters.push_back({record.id, value});
    }
    return parameters;
}

std::vector<std::vector<float>> LspModule::readMesh(const char *meshId) const
{
    if (!d->instance || meshId == nullptr)
        return {};
    zolv_lsp_instance *handle = d->instance.get();
    std::uint32_t rows = 0;
    std::uint32_t rowLength = 0;
    // The first call, without a buffer, only asks for the size. The second must report the same
    // total, and its rows times row length must match it.
    const std::uint32_t total = d->library->mesh(handle, meshId, nullptr, 0, &rows, &rowLength);
    if (total < 1 || total > kMaxMeshValues)
        return {};
    std::vector<float> values(total);
    if (d->library->mesh(handle, meshId, values.data(), total, &rows, &rowLength) != total || rowLength == 0
        || std::uint64_t{rows} * rowLength != total)
        return {};
    std::vector<std::vector<float>> mesh;
    // The values lie row after row: with 2 rows of 256, row 0 takes values 0 to 255 and row 1
    // takes 256 to 511.
    for (std::uint32_t row = 0; row < rows; ++row)
        mesh.emplace_back(values.begin() + std::ptrdiff_t{row} * rowLength,
                          values.begin() + std::ptrdiff_t{row + 1} * rowLength);
    return mesh;
}

} // namespace zolv::opensource
