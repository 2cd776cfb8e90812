/*
 * Drives one of four effect kernels from a flat vector of values. prepare creates the kernel for
 * the module's type, converts the vector into that kernel's settings and clears its state; process
 * then checks a block and its events before run applies them and feeds the frames through the
 * kernel. m_values is the one source of the settings: events change it, saveState writes it out,
 * and restoreState replaces it only after the new vector has been accepted. process refuses blocks
 * until prepare has succeeded, while saving and restoring also work before that.
 */
#include "effects/free/module_adapter.h"

#include "core/session/modules/module_checks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zolv::freefx {

namespace {

const QString kSchemaVersionKey = QStringLiteral("schemaVersion");
const QString kTypeIdKey = QStringLiteral("typeId");
const QString kValuesKey = QStringLiteral("values");
constexpr int kSchemaVersion = 1;

bool flag(double value)
{
    return value != 0.0;
}

// A double outside the int32 range has no defined conversion, so vectors pass validateValues
// before they get here.
std::int32_t integer(double value)
{
    return static_cast<std::int32_t>(value); // truncated toward zero
}

FreeInputSettings inputSettings(const FreeEffectValues &v)
{
    FreeInputSettings s;
    s.enabled = flag(v[slot::kEnabled]);
    s.highpass = flag(v[slot::kInputHighpass]);
    s.gainDb = static_cast<float>(v[slot::kInputGainDb]);
    s.cutoffHz = static_cast<float>(v[slot::kInputCutoffHz]);
    s.slope = integer(v[slot::kInputSlope]);
    return s;
}

FreeStereoPositionSettings stereoSettings(const FreeEffectValues &v)
{
    FreeStereoPositionSettings s;
    s.stereo.enabled = flag(v[slot::kEnabled]);
    s.stereo.swap = flag(v[slot::kStereoSwap]);
    s.stereo.invertLeft = flag(v[slot::kStereoInvertLeft]);
    s.stereo.invertRight = flag(v[slot::kStereoInvertRight]);
    s.stereo.mode = integer(v[slot::kStereoMode]);
    s.stereo.width = static_cast<float>(v[slot::kStereoWidth]);
    s.stereo.outputDb = static_cast<float>(v[slot::kStereoOutputDb]);
    s.panMode = integer(v[slot::kStereoPanMode]);
    s.position = static_cast<float>(v[slot::kStereoPosition]);
    return s;
}

FreeEqualizer8Settings equalizerSettings(const FreeEffectValues &v)
{
    FreeEqualizer8Settings s;
    s.enabled = flag(v[slot::kEnabled]);
    for (std::size_t b = 0; b < kEqualizerBandCount; ++b) {
        FreeEqualizerBand &band = s.bands[b];
        band.enabled = flag(v[slot::band(b, slot::kBandEnabled)]);
        band.type = integer(v[slot::band(b, slot::kBandType)]);
        band.frequency = v[slot::band(b, slot::kBandHz)];
        band.gain = v[slot::band(b, slot::kBandDb)];
        band.q = v[slot::band(b, slot::kBandQ)];
        band.slope = integer(v[slot::band(b, slot::kBandSlope)]);
    }
    return s;
}

FreeVoiceDelaySettings delaySettings(const FreeEffectValues &v)
{
    FreeVoiceDelaySettings s;
    s.enabled = flag(v[slot::kEnabled]);
    s.mode = integer(v[slot::kDelayMode]);
    s.leftMs = static_cast<float>(v[slot::kDelayLeftMs]);
    s.rightMs = static_cast<float>(v[slot::kDelayRightMs]);
    s.feedback = static_cast<float>(v[slot::kDelayFeedback]);
    s.highpassHz = static_cast<float>(v[slot::kDelayHighpassHz]);
    s.lowpassHz = static_cast<float>(v[slot::kDelayLowpassHz]);
    s.wet = static_cast<float>(v[slot::kDelayWet]);
    return s;
}

bool supportedFormat(const modules::ModuleFormat &format)
{
    return session::isValidModuleFormat(format);
}

} // namespace

// m_type is declared before m_values, so it is already set when the defaults are looked up for it.
ModuleAdapter::ModuleAdapter(std::uint32_t type)
    : m_type(static_cast<FreeEffectType>(type)), m_values(defaultFreeEffectValues(m_type))
{
}

ModuleAdapter::~ModuleAdapter()
{
    releaseKernels();
}

// This destroys the kernels through unique_ptr::reset; resetState instead calls reset on the
// kernels themselves and keeps them alive.
void ModuleAdapter::releaseKernels()
{
    m_input.reset();
    m_stereoPosition.reset();
    m_equalizer.reset();
    m_voiceDelay.reset();
}

bool ModuleAdapter::validateValues(const FreeEffectValues &values) const
{
    return validateFreeEffectValues(m_type, values, m_format.sampleRate);
}

// Returns false when the kernel of this type does not exist, so a module that is not prepared
// cannot take values this way.
bool ModuleAdapter::applyValues(const FreeEffectValues &values)
{
    switch (m_type) {
    case FreeEffectType::Input:
        return m_input && m_input->configure(inputSettings(values));
    case FreeEffectType::StereoPosition:
        return m_stereoPosition && m_stereoPosition->configure(stereoSettings(values));
    case FreeEffectType::Equalizer8:
        return m_equalizer && m_equalizer->configure(equalizerSettings(values));
    case FreeEffectType::VoiceDelay:
        return m_voiceDelay && m_voiceDelay->configure(delaySettings(values));
    }
    return false;
}

void ModuleAdapter::resetState()
{
    if (m_input)
        m_input->reset();
    if (m_stereoPosition)
        m_stereoPosition->reset();
    if (m_equalizer)
        m_equalizer->reset();
    if (m_voiceDelay)
        m_voiceDelay->reset();
    // Assigning a fresh record also resets the status, the peaks and the last sequence number, so
    // the tail has to be filled in afterwards.
    m_timing = {};
    m_timing.tailFrames = m_voiceDelay && flag(m_values[slot::kEnabled]) ? m_voiceDelay->tailFrames() : 0;
}

bool ModuleAdapter::prepare(const modules::ModuleFormat &format, QByteArray &error)
{
    error.clear();
    // Cleared first, so a failure at any step below leaves a module that refuses blocks.
    m_prepared = false;
    releaseKernels();
    if (!supportedFormat(format)) {
        error = QByteArrayLiteral("unsupported free-effect format");
        return false;
    }
    // validateValues reads the rate from m_format, so the format is stored before the check.
    m_format = format;
    if (!validateValues(m_values)) {
        error = QByteArrayLiteral("invalid free-effect state");
        return false;
    }
    const int rate = static_cast<int>(format.sampleRate);
    // Creating a kernel can throw, in the delay's case for an unsupported rate or a failed
    // allocation; the exception ends here as an error text.
    try {
        switch (m_type) {
        case FreeEffectType::Input: m_input = FreeInputStage::create(rate); break;
        case FreeEffectType::StereoPosition: m_stereoPosition = FreeStereoPosition::create(rate); break;
        case FreeEffectType::Equalizer8: m_equalizer = FreeEqualizer8::create(rate); break;
        case FreeEffectType::VoiceDelay: m_voiceDelay = FreeVoiceDelay::create(rate); break;
        }
    } catch (const std::exception &exception) {
        releaseKernels();
        error = QByteArray(exception.what());
        return false;
    }
    if (!applyValues(m_values)) {
        releaseKernels();
        error = QByteArrayLiteral("free-effect preparation rejected settings");
        return false;
    }
    m_prepared = true;
    // For the delay, applying values that differ from its built-in defaults has just started a
    // crossfade; the reset drops it, so the first block begins at the set times.
    resetState();
    return true;
}

// Replays the events on a copy without touching the module, so one bad event refuses the block
// before a sample is processed. Offsets and sequence numbers may repeat but not fall, and
// sequences continue from the last block.
bool ModuleAdapter::eventsValid(const session::ParameterEvent *events, std::size_t eventCount,
                                std::uint64_t frames) const
{
    FreeEffectValues trial = m_values;
    std::uint32_t previousOffset = 0;
    std::uint64_t previousSequence = m_timing.lastSequence;
    for (std::size_t e = 0; e < eventCount; ++e) {
        const session::ParameterEvent &event = events[e];
        if (event.frameOffset >= frames || event.frameOffset < previousOffset
            || !isFreeEffectEventId(m_type, event.parameterIndex) || !std::isfinite(event.value)
            || event.sequence < previousSequence)
            return false;
        trial[event.parameterIndex] = event.value;
        previousOffset = event.frameOffset;
        previousSequence = event.sequence;
        // Values are checked together once all changes at one frame are in.
        const bool lastOfGroup = e + 1 == eventCount || events[e + 1].frameOffset != event.frameOffset;
        // With offsets 10, 10 and 64 the check runs after the second and the third event. The
        // delay needs its low-pass above its high-pass, so two changes can be valid only as a
        // pair.
        if (lastOfGroup && !validateValues(trial))
            return false;
    }
    return true;
}

template <typename Kernel>
bool ModuleAdapter::run(Kernel &kernel, const modules::ModuleBlock &block, const session::ParameterEvent *events,
                        std::size_t eventCount)
{
    const bool stereo = m_format.channels == 2;
    std::size_t next = 0;
    for (std::uint64_t k = 0; k < block.frames; ++k) {
        // Events take effect before their frame is processed. The single forward index relies on
        // the ascending offsets checked by eventsValid; an offset out of order would hold up all
        // later events.
        if (next < eventCount && events[next].frameOffset == k) {
            for (; next < eventCount && events[next].frameOffset == k; ++next) {
                m_values[events[next].parameterIndex] = events[next].value;
                m_timing.lastSequence = events[next].sequence;
            }
            if (!applyValues(m_values)) {
                m_timing.status = kKernelFailed;
                return false;
            }
        }
        float left = stereo ? block.input[2 * k] : block.input[k];
        // Mono feeds the same sample to both sides, and only the left result is written.
        float right = stereo ? block.input[2 * k + 1] : left;
        const float inLeft = std::isfinite(left) ? std::fabs(left) : 0.0f;
        const float inRight = std::isfinite(right) ? std::fabs(right) : 0.0f;
        m_timing.inputPeak = std::max({m_timing.inputPeak, inLeft, inRight});
        kernel.processFrame(left, right);
        if (!std::isfinite(left) || !std::isfinite(right)) {
            m_timing.status = kKernelFailed;
            return false;
        }
        if (stereo) {
            // Frame k has been read in full by now, so output may be the same buffer as input.
            block.output[2 * k] = left;
            block.output[2 * k + 1] = right;
        } else {
            block.output[k] = left;
        }
        m_timing.outputPeak = std::max({m_timing.outputPeak, std::fabs(left), std::fabs(right)});
    }
    return true;
}

bool ModuleAdapter::process(const modules::ModuleBlock &block, const session::ParameterEvent *events,
                            std::size_t eventCount)
{
    // A refused block changes only the status; position, peaks and values stay as they were.
    if (!m_prepared || !block.input || !block.output || block.frames < 1 || block.frames > m_format.maxBlockFrames
        || block.capacity < block.frames || eventCount > kMaxEvents || (eventCount > 0 && !events)) {
        m_timing.status = kBlockRefused;
        return false;
    }
    if (!eventsValid(events, eventCount, block.frames)) {
        m_timing.status = kEventsRefused;
        return false;
    }
    m_timing.inputPeak = 0.0f;
    m_timing.outputPeak = 0.0f;

    bool completed = false;
    // m_prepared guarantees that the kernel of this type exists, so the dereferences need no null
    // test.
    switch (m_type) {
    case FreeEffectType::Input: completed = run(*m_input, block, events, eventCount); break;
    case FreeEffectType::StereoPosition: completed = run(*m_stereoPosition, block, events, eventCount); break;
    case FreeEffectType::Equalizer8: completed = run(*m_equalizer, block, events, eventCount); break;
    case FreeEffectType::VoiceDelay: completed = run(*m_voiceDelay, block, events, eventCount); break;
    }
    if (!completed)
        return false;
    m_timing.position = block.position + block.frames;
    m_timing.latencyFrames = 0;
    // Events in the block may have changed the delay times, the feedback or the switch, so the
    // tail is worked out anew.
    m_timing.tailFrames = m_voiceDelay && flag(m_values[slot::kEnabled]) ? m_voiceDelay->tailFrames() : 0;
    m_timing.status = 0;
    return true;
}

void ModuleAdapter::reset()
{
    resetState();
}

// The order of the array is the slot order, so moving a slot would change the meaning of saved
// states.
QByteArray ModuleAdapter::saveState() const
{
    QJsonArray values;
    for (double value : m_values)
        values.append(value);
    const QJsonObject document{{kSchemaVersionKey, kSchemaVersion},
                               {kTypeIdKey, QString::fromLatin1(freeEffectTypeId(type()))},
                               {kValuesKey, values}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

bool ModuleAdapter::restoreState(const QByteArray &state, QByteArray &error)
{
    error.clear();
    if (static_cast<std::size_t>(state.size()) > kMaxStateBytes) {
        error = QByteArrayLiteral("free-effect state too large");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(state, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QByteArrayLiteral("invalid free-effect state JSON");
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(kSchemaVersionKey);
    // toArray gives an empty array when the key is missing or holds another type, which the size
    // test below then refuses.
    const QJsonArray array = object.value(kValuesKey).toArray();
    // A size of three with all three keys present means that no unknown key gets through.
    if (object.size() != 3 || !object.contains(kSchemaVersionKey) || !object.contains(kTypeIdKey)
        || !object.contains(kValuesKey) || !version.isDouble() || version.toDouble() != kSchemaVersion
        || object.value(kTypeIdKey) != QJsonValue(QString::fromLatin1(freeEffectTypeId(type())))
        || static_cast<std::size_t>(array.size()) != kValueCount) {
        error = QByteArrayLiteral("free-effect state version/type/shape mismatch");
        return false;
    }
    FreeEffectValues restored{};
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const QJsonValue element = array.at(static_cast<qsizetype>(i));
        if (!element.isDouble()) {
            error = QByteArrayLiteral("non-numeric free-effect state");
            return false;
        }
        restored[i] = element.toDouble();
    }
    // Before prepare there is no kernel to apply to; the values are only checked and kept, and
    // prepare hands them to the kernel.
    if (!validateValues(restored) || (m_prepared && !applyValues(restored))) {
        error = QByteArrayLiteral("invalid free-effect parameter state");
        return false;
    }
    m_values = restored;
    resetState();
    m_timing.lastSequence += 1;
    return true;
}

} // namespace zolv::freefx
