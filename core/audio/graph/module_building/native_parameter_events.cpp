/*
 * Decides whether a parameter change can reach a running module as events, and builds those
 * events. The mapping first checks the instance, type, key set and descriptors, then turns each
 * live parameter into one event or one per array element, all under one batch number. Any
 * parameter that cannot be carried makes the whole answer false, and the builder then makes a new
 * module. The small type tests beside it answer related questions for callers.
 */
#include "core/audio/graph/module_building/native_parameter_events.h"

#include "core/audio/graph/module_building/catalog_event_mapping.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/modules/live_module_parameters.h"
#include "core/session/modules/oss_module_types.h"

#include <QJsonArray>

#include <atomic>

namespace zolv::session {

namespace {

// Batch numbers are process-wide, so concurrent builders never share one.
std::atomic<std::uint64_t> nextBatchNumber{1};

// "free.voice_delay" is missing on purpose of this test: its changes are not mapped to events.
bool isLiveFreeType(const QString &typeId)
{
    return typeId == u"free.input" || typeId == u"free.stereo_position" || typeId == u"free.equalizer8";
}

bool addEvent(std::vector<ParameterEvent> &events, std::int64_t index, const QJsonValue &value, std::uint64_t batch)
{
    bool numeric = false;
    const double number = catalog_events::eventValue(value, &numeric);
    // Refuses instead of cutting off: a change that would need a 65th event fails as a whole, as
    // does a negative index or a non-numeric value.
    if (index < 0 || events.size() >= kMaximumNativeParameterEvents || !numeric)
        return false;
    events.push_back({static_cast<std::uint32_t>(index), 0, number, batch});
    return true;
}

// The events of one parameter: a scalar through its event id, an array element by element.
bool addParameterEvents(std::vector<ParameterEvent> &events, const QJsonObject &descriptor, const QJsonValue &value,
                        std::uint64_t batch)
{
    // The shape of the value, not of the descriptor, picks the path. An array of three elements
    // gives three events with the same batch number.
    if (!value.isArray())
        return addEvent(events, catalog_events::scalarEventId(descriptor), value, batch);
    const catalog_events::ArrayMapping mapping = catalog_events::arrayMapping(descriptor);
    const QJsonArray elements = value.toArray();
    if (!mapping.usable() || elements.size() != mapping.length)
        return false;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (!addEvent(events, mapping.index(i), elements.at(i), batch))
            return false;
    }
    return true;
}

bool sameKeys(const QJsonObject &a, const QJsonObject &b)
{
    // keys() returns sorted names, so the order of insertion does not matter.
    return a.keys() == b.keys();
}

} // namespace

bool isNativeOssModuleType(const QString &typeId)
{
    return typeId != u"oss.denoise" && isOssModuleType(typeId);
}

bool mapNativeParameterEvents(const ModuleRecord &record, const QJsonObject &parameters,
                              std::vector<ParameterEvent> &events)
{
    const QJsonArray catalog = effectCatalog().value(u"effects").toArray();
    for (const QJsonValue &entry : catalog) {
        if (entry.toObject().value(u"typeId").toString() == record.typeId)
            return mapNativeParameterEvents(record, parameters, events, entry.toObject());
    }
    // An unknown type ends up with an empty entry, whose missing descriptors make the answer
    // false.
    return mapNativeParameterEvents(record, parameters, events, QJsonObject());
}

bool mapNativeParameterEvents(const ModuleRecord &record, const QJsonObject &parameters,
                              std::vector<ParameterEvent> &events, const QJsonObject &catalogEntry)
{
    const bool freeType = isLiveFreeType(record.typeId);
    if (!record.instance || (!freeType && !isNativeOssModuleType(record.typeId)))
        return false;
    if (!sameKeys(parameters, record.parameters))
        return false;
    const QJsonObject descriptors = catalogEntry.value(u"parameters").toObject();
    if (descriptors.isEmpty())
        return false;
    // Which parameters are live can depend on the mode, so the new mode is used for the whole
    // pass; an absent one counts as 0.
    const double mode = parameters.value(u"mode").toDouble(0.0);

    // Relaxed order is enough because only uniqueness matters. A later failure uses up the number,
    // so gaps can occur.
    const std::uint64_t batch = nextBatchNumber.fetch_add(1, std::memory_order_relaxed);
    events.clear();
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        if (!freeType && !isLiveParameter(record.typeId, it.key(), mode)) {
            // Events cannot carry this parameter, so a changed value needs a new module.
            if (it.value() != record.parameters.value(it.key()))
                return false;
            continue;
        }
        // On false, `events` may hold part of a batch and must not be used.
        if (!addParameterEvents(events, descriptors.value(it.key()).toObject(), it.value(), batch))
            return false;
    }
    return !events.empty();
}

// Wider than isLiveFreeType: every "free." type can be toggled, including those whose parameters
// cannot change live.
bool isLiveToggleType(const QString &typeId)
{
    static constexpr const char16_t *kTypes[] = {u"oss.denoise",   u"oss.limiter", u"oss.compressor", u"oss.deesser",
                                                  u"oss.equalizer", u"oss.reverb",  u"oss.autogain",   u"oss.matcher",
                                                  u"denoise",       u"voicechanger"};
    if (typeId.startsWith(u"free."))
        return true;
    for (const char16_t *type : kTypes) {
        if (typeId == QStringView(type))
            return true;
    }
    return false;
}

bool equalIdentityMaps(const std::map<std::uint64_t, std::uint64_t> &a,
                       const std::map<std::uint64_t, std::uint64_t> &b)
{
    return a == b;
}

} // namespace zolv::session
