/*
 * Keeps the last built binding sections and rebuilds them only when their inputs have changed.
 * Each call reduces the inputs to a Reading, compares it with the stored one, and on a difference
 * runs the three builder functions on the full inputs. Whatever those builders read must also be
 * copied into the Reading, or a change to it would go unnoticed and old sections would be handed
 * out.
 */
#include "apps/engine/state/sections/binding_sections.h"

namespace zolv::engine {

namespace {

// Must fit the five-element slot arrays of Reading.
constexpr int kVirtualSlots = 5;

} // namespace

BindingSections::Reading BindingSections::readingOf(const BindingsInputs &inputs)
{
    Reading reading;
    reading.savedOutputBindings = inputs.savedOutputBindings;
    reading.activeOutputBindings = inputs.activeOutputBindings;
    reading.savedPreviewOutput = inputs.savedPreviewOutput;
    reading.activePreviewOutput = inputs.activePreviewOutput;
    reading.savedInputBindings = inputs.savedInputBindings;
    reading.activeInputBindings = inputs.activeInputBindings;
    reading.audioRunning = inputs.audioRunning;
    reading.sessionDocument = inputs.sessionDocument;
    reading.previewGain = inputs.previewGain;
    reading.previewMuted = inputs.previewMuted;
    reading.previewLive = inputs.previewLive;
    reading.previewMixId = inputs.previewMixId;
    reading.slotMixKeys = inputs.slotMixKeys;
    // A callback can't be compared, so its answers for slots 0 to 4 are stored instead. Without a
    // callback they stay false, which is also how mixOutputsState treats that case.
    if (inputs.virtualInputSlotPresent)
        for (int slot = 0; slot < kVirtualSlots; ++slot)
            reading.virtualInputSlotsPresent[std::size_t(slot)] = inputs.virtualInputSlotPresent(slot);
    const QJsonArray outputs = inputs.engineStatus.value(QLatin1StringView("outputs")).toArray();
    reading.reportedOutputs.reserve(std::size_t(outputs.size()));
    // Report order is kept and counts in the comparison, because the builders let the first or
    // last matching entry decide.
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        reading.reportedOutputs.push_back(
            {output.value(QLatin1StringView("deviceId")), output.value(QLatin1StringView("left")),
             output.value(QLatin1StringView("right")), output.value(QLatin1StringView("monitor")).toBool(),
             output.value(QLatin1StringView("connected")).toBool()});
    }
    const QJsonArray reportedInputs = inputs.engineStatus.value(QLatin1StringView("inputs")).toArray();
    reading.reportedInputs.reserve(std::size_t(reportedInputs.size()));
    for (const QJsonValue &value : reportedInputs) {
        const QJsonObject input = value.toObject();
        reading.reportedInputs.push_back({input.value(QLatin1StringView("deviceId")),
                                          input.value(QLatin1StringView("source")),
                                          input.value(QLatin1StringView("connected")).toBool()});
    }
    reading.virtualOutputFailed = inputs.engineStatus.value(QLatin1StringView("virtualOutputFailed")).toBool();
    return reading;
}

// The returned reference points into this object, and the next rebuild changes what it refers to.
const BindingSections::Sections &BindingSections::sections(const BindingsInputs &inputs)
{
    Reading reading = readingOf(inputs);
    // The flag matters on the first call: default inputs produce a Reading equal to the default
    // one, and the sections would be returned without having been built.
    if (m_built && reading == m_reading)
        return m_sections;
    m_sections.previewSelection = outputBindingsState(inputs);
    m_sections.sessionBindings = mixOutputsState(inputs);
    m_sections.sourceBindings = inputBindingsState(inputs);
    m_reading = std::move(reading);
    m_built = true;
    ++m_builds;
    return m_sections;
}

} // namespace zolv::engine
