/*
 * Adapts one stereo voice processor to the graph's module contract: prepare builds the processor
 * for a sample rate, restoreState sets it up from a JSON document, and process sends interleaved
 * stereo blocks through it frame by frame. prepare has to succeed first, because both other calls
 * refuse to work without a processor. New settings pass through a scratch copy and reach
 * m_settings only once the processor has accepted them, so saveState writes the last accepted
 * state. Status, position, peaks and gain reduction go out through m_timing.
 */
#include "core/audio/smart_voice/smart_voice_module.h"

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/session/modules/module_checks.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zolv::engine {

namespace {

// Smart Voice takes stereo only.
bool isSupportedFormat(const modules::ModuleFormat &format)
{
    return session::isValidModuleFormat(format) && format.channels == 2;
}

} // namespace

SmartVoiceModule::SmartVoiceModule() = default;
SmartVoiceModule::~SmartVoiceModule() = default;

bool SmartVoiceModule::prepare(const modules::ModuleFormat &format, QByteArray &error)
{
    if (!isSupportedFormat(format)) {
        error = "Smart Voice requires stereo 44.1/48/96 kHz";
        return false;
    }
    m_format = format;
    // Built in a local, so a create that throws leaves the processor held so far in place.
    std::unique_ptr<audio::ProVoiceProcessor> processor;
    try {
        processor = audio::ProVoiceProcessor::create(static_cast<int>(format.sampleRate));
    } catch (const std::exception &exception) {
        error = exception.what();
        return false;
    }
    m_processor = std::move(processor);
    // m_settings hold the defaults only until the first successful restoreState; a later prepare
    // gives the new processor the restored values.
    if (!m_processor->configure(m_settings)) {
        error = "Smart Voice default state rejected";
        return false;
    }
    m_timing = modules::ModuleTiming{};
    error.clear();
    return true;
}

bool SmartVoiceModule::restoreState(const QByteArray &state, QByteArray &error)
{
    if (!m_processor) {
        error = "Smart Voice not prepared";
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(state, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = "Invalid Smart Voice state";
        return false;
    }
    session::SmartVoiceSettings scratch = m_settings;
    QString message;
    if (!session::readSmartVoiceSettings(document.object(), scratch, message)) {
        error = message.isEmpty() ? QByteArray("Invalid Smart Voice state") : message.toUtf8();
        return false;
    }
    // Nothing in the system provides a denoise model or an impulse response yet.
    if (scratch.denoiseEnabled || scratch.convolutionEnabled) {
        error = "Smart Voice model or IR has no approved production resource";
        return false;
    }
    if (!m_processor->configure(scratch)) {
        error = "Smart Voice processor rejected settings";
        return false;
    }
    m_settings = scratch;
    m_timing.status = 0;
    // Read after configure, so both figures come from a processor that already has the new
    // settings.
    m_timing.latencyFrames = m_processor->latencyFrames();
    m_timing.tailFrames = m_processor->tailFrames();
    error.clear();
    return true;
}

// Frames and capacity count stereo pairs, while process touches two floats per pair: a 512-frame
// block uses indexes 0 to 1023. A block that carries events is refused, not processed without
// them.
bool SmartVoiceModule::acceptsBlock(const modules::ModuleBlock &block, std::size_t eventCount) const
{
    return m_processor && block.input != nullptr && block.output != nullptr && block.frames > 0
        && block.frames <= m_format.maxBlockFrames && block.capacity >= block.frames && eventCount == 0;
}

bool SmartVoiceModule::process(const modules::ModuleBlock &block, const session::ParameterEvent *,
                               std::size_t eventCount)
{
    if (!acceptsBlock(block, eventCount)) {
        // Only the status changes on a refusal; the output buffer, position and peaks stay as they
        // were.
        m_timing.status = kStatusBlockRefused;
        return false;
    }
    // Cleared for each block, so the peaks reported below cover this block alone.
    m_processor->clearPeaks();
    for (std::uint64_t frame = 0; frame < block.frames; ++frame) {
        // Both samples are read before either is written, so input and output may be the same
        // buffer.
        float left = block.input[2 * frame];
        float right = block.input[2 * frame + 1];
        m_processor->processFrame(left, right);
        block.output[2 * frame] = left;
        block.output[2 * frame + 1] = right;
    }
    m_timing.position = block.position + block.frames;
    m_timing.inputPeak = m_processor->inputPeak();
    m_timing.outputPeak = m_processor->outputPeak();
    // The strongest of the three reductions, not their sum.
    m_timing.gainReductionDb = std::max({m_processor->deesserReductionDb(), m_processor->resonanceReductionDb(),
                                         m_processor->compressorReductionDb()});
    // Checked after the loop, so the output and the timing figures are already written when this
    // returns false. A good block doesn't clear an earlier status; reset, restoreState and prepare
    // do.
    if (m_processor->errorCode() != audio::ProVoiceProcessor::SettingsApplied) {
        m_timing.status = kStatusProcessorError;
        return false;
    }
    return true;
}

// Settings, latency and tail are kept, so processing can go on without another restoreState.
void SmartVoiceModule::reset()
{
    if (m_processor)
        m_processor->reset();
    m_timing.status = 0;
    m_timing.position = 0;
}

QByteArray SmartVoiceModule::saveState() const
{
    // QJsonObject keeps its keys sorted, so the compact text is canonical.
    return QJsonDocument(session::writeSmartVoiceSettings(m_settings)).toJson(QJsonDocument::Compact);
}

} // namespace zolv::engine
