/*
 * Runs a reverb kernel as an audio module. Parameter values live in one array in table order;
 * prepare, process and restoreState change that array, and applyParameters then copies it to the
 * kernel and derives the tail length. prepare has to succeed before process accepts a block.
 * process cuts the block at the event offsets and lets render fill each stretch through planar
 * scratch buffers. Saving and restoring go through the same array.
 */
#include "core/audio/modules/reverb_module.h"

#include "core/audio/reverb/reverb_kernel.h"
#include "core/session/modules/module_checks.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::opensource {

namespace {

using session::kReverbParameterCount;
using session::kReverbParameterRows;

// A plain character array without a terminating zero, so sizeof is 3 and the version byte follows
// directly at index 3.
constexpr char kStateMagic[3] = {'Z', 'R', 'V'};
constexpr char kStateVersion = 1;
constexpr std::size_t kStateHeaderSize = 4;

// Limiting the block to the scratch length lets render handle a whole block in one kernel call.
bool supportedFormat(const modules::ModuleFormat &format)
{
    return session::isValidModuleFormat(format) && format.maxBlockFrames <= ReverbModule::kScratchFrames;
}

// Returns -1 for an unknown id, so callers must test the sign before they use the result as an
// index.
int parameterIndex(const QString &id)
{
    for (std::size_t i = 0; i < kReverbParameterCount; ++i) {
        if (id == QLatin1String(kReverbParameterRows[i].id))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

struct ReverbModule::Implementation {
    audio::ReverbKernel kernel;
    modules::ModuleFormat format{48000, 2, 512};
    modules::ModuleTiming timing;
    std::array<double, kReverbParameterCount> values{};
    std::array<std::array<float, kScratchFrames>, 4> scratch{}; // input left, right, output left, right
    bool prepared = false;
    InitialValues initialValues;
};

ReverbModule::ReverbModule(InitialValues initialValues) : m_impl(std::make_unique<Implementation>())
{
    for (std::size_t i = 0; i < kReverbParameterCount; ++i)
        m_impl->values[i] = kReverbParameterRows[i].defaultValue;
    m_impl->initialValues = std::move(initialValues);
}

// Defined here because the unique_ptr can only delete Implementation where the type is complete.
ReverbModule::~ReverbModule() = default;

bool ReverbModule::isValidValue(std::size_t index, double value)
{
    // The index is tested first, since the later terms read the table row. NaN and infinities
    // fail, and both limits are allowed.
    return index < kReverbParameterCount && std::isfinite(value) && value >= kReverbParameterRows[index].minimum
           && value <= kReverbParameterRows[index].maximum;
}

std::array<double, session::kReverbParameterCount> ReverbModule::values() const
{
    return m_impl->values;
}

// Has to run after each change to the values or to the sample rate. The cast relies on the table
// rows and the kernel's Parameter enum having the same order. An Rt20 of 0.5 at 48000 Hz gives 3 *
// 0.5 * 48000 = 72000 tail frames.
void ReverbModule::applyParameters()
{
    Implementation &impl = *m_impl;
    for (std::size_t i = 0; i < kReverbParameterCount; ++i)
        impl.kernel.parameter(static_cast<audio::ReverbKernel::Parameter>(i)).value = impl.values[i];
    // Three times the 20 dB decay: the time the loop takes to fall by 60 dB.
    impl.timing.tailFrames = static_cast<std::uint32_t>(
        std::llround(3.0 * impl.values[audio::ReverbKernel::Rt20] * static_cast<double>(impl.format.sampleRate)));
}

// Clears the sound and the meters but keeps the parameter values, the tail length and the last
// event sequence.
void ReverbModule::resetState()
{
    Implementation &impl = *m_impl;
    impl.kernel.reset();
    for (auto &buffer : impl.scratch)
        buffer.fill(0.0f);
    impl.timing.position = 0;
    impl.timing.inputPeak = 0.0f;
    impl.timing.outputPeak = 0.0f;
    impl.timing.gainReductionDb = 0.0f;
    impl.timing.status = 0;
}

bool ReverbModule::prepare(const modules::ModuleFormat &format, QByteArray &error)
{
    error.clear();
    Implementation &impl = *m_impl;
    if (!supportedFormat(format)) {
        error = QByteArrayLiteral("Unsupported reverb format");
        return false;
    }
    impl.format = format;

    // Unknown ids, repeated ids and out-of-range values stop the preparation. Accepted values
    // overwrite the current ones, while parameters that are not listed keep what they hold.
    std::array<bool, kReverbParameterCount> seen{};
    for (const auto &[id, value] : impl.initialValues) {
        const int index = parameterIndex(id);
        if (index < 0 || seen[index] || !isValidValue(static_cast<std::size_t>(index), value)) {
            error = QByteArrayLiteral("Invalid reverb initial parameter");
            return false;
        }
        seen[index] = true;
        impl.values[index] = value;
    }

    audio::ReverbKernelConfig config;
    config.sampleRate = format.sampleRate;
    config.inputChannels = 2;
    config.outputChannels = 2;
    config.maxBlockSize = static_cast<std::int64_t>(format.maxBlockFrames);
    if (!impl.kernel.configure(config)) {
        error = QByteArrayLiteral("Reverb kernel rejected configuration");
        return false;
    }
    // Clearing the timing also clears the tail length, so applyParameters must come afterwards; it
    // also needs the format stored above for its sample rate.
    impl.timing = {};
    applyParameters();
    impl.prepared = true;
    resetState();
    return true;
}

void ReverbModule::render(const modules::ModuleBlock &block, std::uint64_t start, std::uint64_t end)
{
    Implementation &impl = *m_impl;
    const std::uint32_t channels = impl.format.channels;
    auto &[inLeft, inRight, outLeft, outRight] = impl.scratch;
    // Pieces of at most the scratch length; a block within the format never needs more than one.
    while (start < end) {
        const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kScratchFrames));
        // The interleaved input is split into one buffer per channel before the kernel runs, and a
        // mono sample goes to both sides.
        for (std::size_t j = 0; j < frames; ++j) {
            const float *frame = block.input + (start + j) * channels;
            inLeft[j] = frame[0];
            inRight[j] = channels == 2 ? frame[1] : frame[0];
        }
        const float *inputs[2] = {inLeft.data(), inRight.data()};
        float *outputs[2] = {outLeft.data(), outRight.data()};
        impl.kernel.process(inputs, outputs, frames);
        for (std::size_t j = 0; j < frames; ++j) {
            const float *in = block.input + (start + j) * channels;
            float *out = block.output + (start + j) * channels;
            for (std::uint32_t k = 0; k < channels; ++k) {
                // The input peak is read before the output sample is written, so it stays right
                // when both pointers name the same buffer.
                impl.timing.inputPeak = std::max(impl.timing.inputPeak, std::fabs(in[k]));
                out[k] = channels == 2 ? (k == 0 ? outLeft[j] : outRight[j]) : (outLeft[j] + outRight[j]) * 0.5f;
                impl.timing.outputPeak = std::max(impl.timing.outputPeak, std::fabs(out[k]));
            }
        }
        start += frames;
    }
}

bool ReverbModule::process(const modules::ModuleBlock &block, const session::ParameterEvent *events,
                           std::size_t eventCount)
{
    Implementation &impl = *m_impl;
    if (!impl.prepared || !block.input || !block.output || (eventCount > 0 && !events))
        return false;
    // All events are checked before the first one takes effect, so a rejected block renders
    // nothing and leaves the parameters as they were.
    for (std::size_t e = 0; e < eventCount; ++e) {
        if (!isValidValue(events[e].parameterIndex, events[e].value)) {
            impl.timing.status = 3;
            return false;
        }
    }
    impl.timing.inputPeak = 0.0f;
    impl.timing.outputPeak = 0.0f;
    impl.timing.status = 0;

    std::uint64_t rendered = 0;
    // Each event takes effect after the frames before it are rendered. In a 512-frame block,
    // events at 128 and 300 give the stretches 0 to 128, 128 to 300 and 300 to 512. An offset
    // beyond the block is cut to its end, and one at or before the rendered position applies at
    // once without rendering.
    for (std::size_t e = 0; e < eventCount; ++e) {
        const std::uint64_t offset = std::min<std::uint64_t>(events[e].frameOffset, block.frames);
        if (offset > rendered) {
            render(block, rendered, offset);
            rendered = offset;
        }
        impl.values[events[e].parameterIndex] = events[e].value;
        applyParameters();
        impl.timing.lastSequence = events[e].sequence;
    }
    if (block.frames > rendered)
        render(block, rendered, block.frames);
    impl.timing.position = block.position + block.frames;
    return true;
}

void ReverbModule::reset()
{
    resetState();
}

modules::ModuleTiming ReverbModule::timing() const
{
    return m_impl->timing;
}

QByteArray ReverbModule::saveState() const
{
    // Four header bytes and ten doubles of 8 bytes make the 84 bytes; value i starts at 4 + 8 * i,
    // so the last one starts at 76.
    QByteArray state(kStateSize, '\0');
    std::memcpy(state.data(), kStateMagic, sizeof kStateMagic);
    state[3] = kStateVersion;
    for (std::size_t i = 0; i < kReverbParameterCount; ++i)
        qToLittleEndian(m_impl->values[i], state.data() + kStateHeaderSize + 8 * i);
    return state;
}

bool ReverbModule::restoreState(const QByteArray &state, QByteArray &error)
{
    error.clear();
    if (static_cast<std::size_t>(state.size()) != kStateSize
        || std::memcmp(state.constData(), kStateMagic, sizeof kStateMagic) != 0 || state[3] != kStateVersion) {
        error = QByteArrayLiteral("Invalid reverb state version or length");
        return false;
    }
    // Values are decoded into a local array and taken over only when each one is valid, so a
    // rejected state leaves the running parameters and the reverb tail alone.
    std::array<double, kReverbParameterCount> restored{};
    for (std::size_t i = 0; i < kReverbParameterCount; ++i) {
        restored[i] = qFromLittleEndian<double>(state.constData() + kStateHeaderSize + 8 * i);
        if (!isValidValue(i, restored[i])) {
            error = QByteArrayLiteral("Invalid reverb parameter");
            return false;
        }
    }
    m_impl->values = restored;
    applyParameters();
    resetState();
    return true;
}

} // namespace zolv::opensource
