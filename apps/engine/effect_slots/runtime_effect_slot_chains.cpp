// The sound-effect slots' chains: each playing slot runs a private copy of the effects source's
// channels and sends inside the session graph. A change of the slots builds that graph again and
// hands it to the engine; while audio runs and nothing changed, the running graph stays.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/session_graph/live_graph_format.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/application/session_graph_application.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/graph/session_error.h"
#include "core/session/graph/session_graph.h"

#include <algorithm>

namespace zolv::engine {

namespace {

// The same slot is in use or not on both sides and, in use, plays with the same routing and chain.
bool sameSlotChain(const SoundEffectSlot &next, const SoundEffectSlot &running)
{
    return next.active == running.active && (!next.active || next.gains == running.gains);
}

} // namespace

SoundEffectSlots &Runtime::effectSlotRecords()
{
    return m_boundDeviceWork.faultTick ? m_boundDeviceWork.faultTick->soundEffectSlots : m_soundBoard.slotRecords;
}

const SoundEffectSlots &Runtime::soundEffectSlotRecords() const
{
    return m_boundDeviceWork.faultTick ? m_boundDeviceWork.faultTick->soundEffectSlots : m_soundBoard.slotRecords;
}

bool Runtime::applySoundEffectSlotChains(SoundEffectSlots records, QString &error,
                                         const std::vector<std::uint64_t> &listedSourceIds)
{
    SoundEffectSlots &running = effectSlotRecords();
    std::shared_ptr<WasapiAudio> audio = sessionEngine();
    bool unchanged = true;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n)
        unchanged = unchanged && sameSlotChain(records[n], running[n]);

    if (audio && nativeAudioRunning() && listedSourceIds.empty() && unchanged) {
        // The running graph already plays these chains: keep its records (their source node among
        // them), with the new play's serial and fresh tail counters.
        for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
            if (!records[n].active)
                continue;
            const std::uint64_t serial = records[n].serial;
            records[n] = running[n];
            records[n].serial = serial;
            records[n].tailSeenAtFrame = 0;
            records[n].silentSinceFrame = 0;
        }
        running = std::move(records);
        return true;
    }

    SoundEffectSlotRoutes routes = m_seams.soundEffects->slotRoutes();
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        routes[n].active = records[n].active;
        routes[n].playOptions = records[n].gains;
    }
    const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
        return m_seams.soundEffects->checkPlayOptions(options, text);
    });
    SessionGraphState &state = *m_sessionGraph;
    const QJsonObject &document = m_routing.sessionDocument;
    session::GraphSpec description;
    PluginInstanceMap plugins;
    session::ModuleRecordTable modules;
    if (!wiring.wire(document, routes, description, error)
        || !m_seams.plugins->buildPluginInstances(document, description, plugins, error)
        || !session::buildNativeEffectModules(document, description, state.nativeModules, modules, error,
                                              kLiveModuleFormat))
        return false;

    if (audio) {
        session::Error code = session::Error::ok;
        std::shared_ptr<session::SessionGraph> graph =
            session::SessionGraph::create(description, kLiveGraphSampleRate, kLiveGraphBlockCapacity, &code);
        if (!graph) {
            error = QString::fromUtf8(session::errorText(code));
            return false;
        }
        graph->setListedSourceIds(listedSourceIds);
        // Live parameter commands carry this key: none fits until a session application commits.
        state.graphKey = 0;
        if (!audio->installSessionGraph(graph, SessionGraphApplication::roleKeys(), error)) {
            audio.reset();
            latchAudioFault(error, false);
            return false;
        }
    }

    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        if (!records[n].active)
            continue;
        records[n].key = routes[n].sourceId;
        records[n].channelKeys = routes[n].channelIds;
        records[n].sendKeys = routes[n].sendIds;
        records[n].tailFrames = routes[n].tailFrames;
    }
    running = std::move(records);
    m_seams.soundEffects->assignSlotRoutes(routes);
    state.pluginInstances = std::move(plugins);
    state.nativeModules = std::move(modules);
    return true;
}

} // namespace zolv::engine
