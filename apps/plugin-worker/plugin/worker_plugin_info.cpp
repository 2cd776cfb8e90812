/*
 * Builds the JSON document that describes the hosted plug-in, after first serving the refreshes
 * that the restart flags ask for. Each refresh reads its generation counter, checks the plug-in's
 * answers and commits only if the counter has not moved. It then clears its flag and compares the
 * counter once more, raising the flag again if a new request slipped in between. A refresh that
 * cannot finish leaves its flag set, so the next info() call tries again.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include "apps/plugin-worker/hosting/sdk_text.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cstring>

namespace zolv::plugin {

using namespace Steinberg;

namespace {

// Compares everything in the bus description except the name, the one part a titles refresh may
// change.
bool sameBusShape(const Vst::BusInfo &left, const Vst::BusInfo &right)
{
    return left.mediaType == right.mediaType && left.direction == right.direction
        && left.channelCount == right.channelCount && left.busType == right.busType && left.flags == right.flags;
}

// The sizes are compared first because the loops use the fresh index on the stored vectors as
// well.
bool sameBusesButNames(const BusMetadata &fresh, const BusMetadata &stored)
{
    if (fresh.inputs.size() != stored.inputs.size() || fresh.outputs.size() != stored.outputs.size()
        || fresh.inputArrangements != stored.inputArrangements || fresh.outputArrangements != stored.outputArrangements)
        return false;
    for (std::size_t index = 0; index < fresh.inputs.size(); ++index) {
        if (!sameBusShape(fresh.inputs[index], stored.inputs[index]))
            return false;
    }
    for (std::size_t index = 0; index < fresh.outputs.size(); ++index) {
        if (!sameBusShape(fresh.outputs[index], stored.outputs[index]))
            return false;
    }
    return true;
}

// Direction is 0 for input and 1 for output, and the index counts within its direction, so input 0
// and output 0 can both appear. The limit of 128 matches the fixed length of the SDK's name
// arrays.
QJsonObject busObject(int direction, int index, const Vst::BusInfo &info)
{
    QJsonObject bus;
    bus.insert(QStringLiteral("direction"), direction);
    bus.insert(QStringLiteral("index"), index);
    bus.insert(QStringLiteral("title"), hosting::textFromUtf16(info.name, 128));
    bus.insert(QStringLiteral("channels"), info.channelCount);
    return bus;
}

} // namespace

// All or nothing: the whole table is read into a local vector and checked before an entry is
// replaced. A different count or id order ends the refresh, because sortedIds and the arrays
// parallel to it keep the layout built at initialisation.
void WorkerPlugin::Impl::refreshParameterInfo()
{
    for (int attempt = 0; attempt < kTitleRefreshAttempts; ++attempt) {
        const quint64 generation = titlesGeneration.load();
        const int32 count = controller->getParameterCount();
        if (count < 0 || static_cast<std::size_t>(count) != enumeratedIds.size())
            return;
        std::vector<Vst::ParameterInfo> fresh(static_cast<std::size_t>(count));
        for (int32 index = 0; index < count; ++index) {
            Vst::ParameterInfo &info = fresh[static_cast<std::size_t>(index)];
            if (controller->getParameterInfo(index, info) != kResultOk
                || info.id != enumeratedIds[static_cast<std::size_t>(index)] || info.stepCount < 0
                || !isNormalizedValue(info.defaultNormalizedValue))
                return;
        }
        // A request arrived while reading, so the table may mix old and new titles. It is read
        // again, at most kTitleRefreshAttempts times in all.
        if (titlesGeneration.load() != generation)
            continue;
        for (const Vst::ParameterInfo &info : fresh)
            parameters[info.id] = info;
        // The new flags may have turned a parameter read-only or writable, which decides how its
        // returned values count.
        markOutputOnlyParameters();
        ++parameterRevision;
        // Cleared before the last generation check. Checking first and clearing afterwards could
        // wipe the bit of a request that came in between.
        restartFlags.fetch_and(~kRestartParameterTitles);
        if (titlesGeneration.load() == generation)
            return;
        restartFlags.fetch_or(kRestartParameterTitles);
    }
}

// Copies no values, since info() reads them live from the controller. It only confirms that each
// one is normalized and then raises the revision; a single bad value leaves the flag set.
void WorkerPlugin::Impl::checkParameterValues()
{
    const quint64 generation = valuesGeneration.load();
    for (const Vst::ParamID id : enumeratedIds) {
        if (!isNormalizedValue(controller->getParamNormalized(id)))
            return;
    }
    if (valuesGeneration.load() != generation)
        return;
    ++parameterRevision;
    restartFlags.fetch_and(~kRestartParameterValues);
    if (valuesGeneration.load() != generation)
        restartFlags.fetch_or(kRestartParameterValues);
}

// Takes over new names only while the bus layout is otherwise unchanged. Reading into a local copy
// keeps the stored metadata intact when a read fails halfway.
void WorkerPlugin::Impl::refreshBusTitles()
{
    const quint64 generation = ioTitlesGeneration.load();
    BusMetadata fresh;
    if (!component || !processor || !readBusMetadata(fresh) || !sameBusesButNames(fresh, buses))
        return;
    if (ioTitlesGeneration.load() != generation)
        return;
    buses = std::move(fresh);
    ++parameterRevision;
    restartFlags.fetch_and(~kRestartIoTitles);
    if (ioTitlesGeneration.load() != generation)
        restartFlags.fetch_or(kRestartIoTitles);
}

// Not a plain getter: it may write returned values into the controller, raise the revision and
// clear restart flags.
QJsonObject WorkerPlugin::info()
{
    Impl &d = *impl_;
    const quint64 revisionAtStart = d.parameterRevision;
    if ((d.restartFlags.load() & kRestartParameterTitles) != 0 && d.controller)
        d.refreshParameterInfo();
    // Runs after the titles refresh, which updates the read-only marks used here, and before the
    // value check, which should see the values taken over.
    d.syncReturnedValues();
    if ((d.restartFlags.load() & kRestartParameterValues) != 0 && d.controller)
        d.checkParameterValues();
    if ((d.restartFlags.load() & kRestartIoTitles) != 0)
        d.refreshBusTitles();
    // Read once, so that the choice of revision and the reported flags describe the same moment.
    const quint32 flags = d.restartFlags.load();
    // While titles are outstanding, the revision from the start of the call is reported. If it
    // went from 10 to 12 meanwhile, the document says 10, and a reader comparing it with
    // parameterRevision() sees that there is more to fetch.
    const quint64 reportedRevision = (flags & kRestartParameterTitles) != 0 ? revisionAtStart : d.parameterRevision;

    QJsonArray parameterObjects;
    for (std::size_t index = 0; index < d.sortedIds.size(); ++index) {
        const Vst::ParamID id = d.sortedIds[index];
        // The lookup always succeeds: sortedIds was filled from this map's keys, and refreshes
        // only replace existing entries.
        const Vst::ParameterInfo &info = d.parameters.at(id);
        const double value = d.controller ? d.controller->getParamNormalized(id) : 0.0;
        const bool valid = d.controller && isNormalizedValue(value);
        const RequestedValue &requested = d.requestedValues[index];
        QJsonObject parameter;
        parameter.insert(QStringLiteral("id"), static_cast<double>(id));
        parameter.insert(QStringLiteral("title"), hosting::textFromUtf16(info.title, 128));
        parameter.insert(QStringLiteral("shortTitle"), hosting::textFromUtf16(info.shortTitle, 128));
        parameter.insert(QStringLiteral("unit"), hosting::textFromUtf16(info.units, 128));
        parameter.insert(QStringLiteral("steps"), info.stepCount);
        parameter.insert(QStringLiteral("default"), info.defaultNormalizedValue);
        // Adding 0.0 turns negative zero into zero. An invalid value becomes null, as JSON has no
        // form for NaN.
        parameter.insert(QStringLiteral("value"), valid ? QJsonValue(value + 0.0) : QJsonValue(QJsonValue::Null));
        parameter.insert(QStringLiteral("valueValid"), valid);
        parameter.insert(QStringLiteral("valueSource"), QStringLiteral("controller"));
        // Request 5 is pending while the last consumed sequence seen is 4 and settled once it is
        // 5. Sequence 0, no request yet, is never pending.
        parameter.insert(QStringLiteral("pending"), requested.sequence > d.seenConsumedSequence);
        parameter.insert(QStringLiteral("automatable"), (info.flags & Vst::ParameterInfo::kCanAutomate) != 0);
        parameter.insert(QStringLiteral("readOnly"), (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0);
        parameter.insert(QStringLiteral("bypass"), (info.flags & Vst::ParameterInfo::kIsBypass) != 0);
        if (requested.sequence != 0)
            parameter.insert(QStringLiteral("requestedValue"), requested.value);
        parameterObjects.append(parameter);
    }
    QJsonArray busObjects;
    for (std::size_t index = 0; index < d.buses.inputs.size(); ++index)
        busObjects.append(busObject(0, static_cast<int>(index), d.buses.inputs[index]));
    for (std::size_t index = 0; index < d.buses.outputs.size(); ++index)
        busObjects.append(busObject(1, static_cast<int>(index), d.buses.outputs[index]));

    QJsonObject document;
    document.insert(QStringLiteral("classId"), d.classId);
    document.insert(QStringLiteral("path"), d.modulePath);
    document.insert(QStringLiteral("sampleRate"), d.sampleRate);
    document.insert(QStringLiteral("maxFrames"), d.maxFrames);
    document.insert(QStringLiteral("channels"), d.mainChannels);
    document.insert(QStringLiteral("sidechain"), d.sidechain);
    document.insert(QStringLiteral("nativeEditor"), d.nativeEditor);
    document.insert(QStringLiteral("initialState"), d.initialState);
    // 64-bit counters travel as strings, because a JSON number read as a double is exact only up
    // to 2^53.
    document.insert(QStringLiteral("editorGeneration"), QString::number(d.editorState.generation));
    document.insert(QStringLiteral("editorOpen"), d.editorWindow != nullptr);
    document.insert(QStringLiteral("activeStateSnapshot"), true);
    document.insert(QStringLiteral("audioBuses"), busObjects);
    document.insert(QStringLiteral("stateDirty"), d.stateDirty);
    document.insert(QStringLiteral("returnedRevision"), QString::number(d.returnedRevision.load()));
    document.insert(QStringLiteral("parameters"), parameterObjects);
    document.insert(QStringLiteral("parameterRevision"), QString::number(reportedRevision));
    // Passing the unsigned value through a double keeps numbers above the signed 32-bit range
    // positive.
    document.insert(QStringLiteral("latencyFrames"), static_cast<double>(d.latencySamples));
    document.insert(QStringLiteral("tailFrames"), static_cast<double>(d.tailSamples.load()));
    document.insert(QStringLiteral("restartFlags"), static_cast<qint32>(flags));
    document.insert(QStringLiteral("fault"), d.fault.load());
    return document;
}

} // namespace zolv::plugin
