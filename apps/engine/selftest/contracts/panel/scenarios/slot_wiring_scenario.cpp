/*
 * Wires two active sound effect slots into a session graph and checks their keys, send gains and
 * rendered levels. The scenario object carries the state: its document is edited step by step, and
 * its records take the keys each wiring returns. Keys and refusals come first, on the default
 * document; the effects channel is then shared with music and rendered with constant inputs, so
 * each expected level is a plain product of gains. A non-linear effect on that channel must
 * finally make the wiring fail. The document, records and first keys stay behind for
 * soundEffectSlotPlaybackScenario.
 */
#include "apps/engine/selftest/contracts/panel/scenarios/sound_effect_slot_scenarios.h"

#include "apps/engine/selftest/contracts/contract_check.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/session/common/sound_effect_fields.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace zolv::engine::contracts {

namespace {

constexpr std::uint32_t kSlotWiringRate = 48000;
// Given to the graph at creation; the 128-frame blocks rendered here stay well below it.
constexpr std::uint64_t kSlotWiringCapacity = 1024;
constexpr std::uint64_t kSlotWiringFrames = 128;
// 24 blocks of 128 frames make 3072 frames, 64 ms at 48000 Hz, which gives the levels time to
// settle before the last sample is read.
constexpr int kSlotWiringBlocks = 24;
// The last value of a 128-frame stereo block: its last frame's right channel.
constexpr std::size_t kSlotWiringLastSample = kSlotWiringFrames * 2 - 1;

bool slotWiringEdit(QJsonObject &document, const char *operation, const QJsonObject &request)
{
    QString error;
    return session::applySessionOperation(document, QLatin1String(operation), request, error);
}

// The gain of the first send of the description from slot `slot`'s own channel into `mixId`; -1
// when there is none.
double slotWiringSendGain(const session::GraphSpec &description, const SoundEffectSlot &slot, const char *mixId)
{
    // A slot that was never wired has no channel key, and front() on an empty list would be
    // undefined.
    if (slot.channelKeys.empty())
        return -1.0;
    // The graph knows mixes by the hash of their id, so the text id is hashed before comparing.
    const std::uint64_t mixKey = session::fnv1a64(QString::fromLatin1(mixId));
    for (const session::GraphSend &send : description.sends)
        if (send.channelId == slot.channelKeys.front() && send.mixId == mixKey)
            return double(send.gain);
    // A negative value cannot be mistaken for a send that exists with gain 0, which the checks
    // below tell apart from a missing one.
    return -1.0;
}

// The two records use the two forms of play gains: slot 0 the legacy monitor and live keys, slot 1
// a "mixes" object keyed by mix id. The remaining slots stay inactive.
SoundEffectSlots slotWiringRecords()
{
    SoundEffectSlots records{};
    records[0].active = true;
    records[0].serial = 1;
    records[0].gains = QJsonObject{{QStringLiteral("monitor"), 0.25}, {QStringLiteral("live"), 0.75}};
    records[1].active = true;
    records[1].serial = 2;
    records[1].gains = QJsonObject{{QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-monitor"), 1.0},
                                                                        {QStringLiteral("mix-live"), 0.0}}}};
    return records;
}

// Wiring, keys and refusals on the default document.
bool slotWiringKeysAndRefusals(ContractCheck &check, SoundEffectSlotScenario &scenario, session::GraphSpec &graph)
{
    // References into the scenario, so the edits and keys made here carry over to the later
    // checks.
    QJsonObject &document = scenario.document;
    SoundEffectSlots &records = scenario.records;
    const QJsonObject untouched = document;
    QString error;
    if (!check(wireSoundEffectSlotRecords(document, records, graph, error)))
        return false;
    // Wiring must only read the document. The 4 default channels and one for each of the two
    // active slots give the 6 channels.
    if (!check(document == untouched && graph.sources.size() == 6 && graph.channels.size() == 6))
        return false;
    // Key 0 means no source, and two slots with a common key would receive each other's audio in
    // the graph.
    if (!check(records[0].key != 0 && records[0].key != records[1].key && !records[0].channelKeys.empty()
               && !records[1].channelKeys.empty() && records[0].channelKeys.front() != records[1].channelKeys.front()))
        return false;
    // Stored before any edit to the document, so every later comparison is against the first
    // wiring.
    scenario.firstSourceKey = records[0].key;
    scenario.firstChannelKey = records[0].channelKeys.front();
    scenario.wired = true;
    // The legacy routing keys times the effects channel's send gain 0.7; a listed 0 is a zero send.
    if (!check(std::abs(slotWiringSendGain(graph, records[0], "mix-monitor") - 0.175) <= 1e-6
               && std::abs(slotWiringSendGain(graph, records[0], "mix-live") - 0.525) <= 1e-6
               && slotWiringSendGain(graph, records[1], "mix-live") == 0.0))
        return false;
    // Slot identities do not depend on the order of the mixes.
    if (!check(slotWiringEdit(document, "mix.move", {{QStringLiteral("id"), QStringLiteral("mix-live")}, {QStringLiteral("index"), 0}})))
        return false;
    // Wired again because the move changed only the document; the keys compared next must come
    // from the new mix order.
    if (!check(wireSoundEffectSlotRecords(document, records, graph, error)))
        return false;
    if (!check(records[0].key == scenario.firstSourceKey && records[0].channelKeys.front() == scenario.firstChannelKey))
        return false;
    // A copy takes the refused wirings, since wireSoundEffectSlotRecords writes fields back even
    // when it fails.
    SoundEffectSlots refused = records;
    refused[0].gains = QJsonObject{{QStringLiteral("mixes"), QJsonObject{{QStringLiteral("absent"), 1.0}}}};
    if (!check(!wireSoundEffectSlotRecords(document, refused, graph, error)))
        return false;
    // The mix exists, but no send of the effects channel reaches it.
    refused = records;
    refused[0].gains = QJsonObject{{QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-capture"), 1.0}}}};
    // Emptied so that text left by the previous refusal cannot satisfy the search for the matrix
    // wording.
    error.clear();
    if (!check(!wireSoundEffectSlotRecords(document, refused, graph, error) && error.contains(QStringLiteral("矩阵"))))
        return false;
    // A gain must be a JSON number, so the string "1" is refused, and 1.1 lies above the accepted
    // range.
    if (!check(!session::parseSoundEffectMixGains(QJsonObject{{QStringLiteral("mix-monitor"), QStringLiteral("1")}}, error)
               && !session::parseSoundEffectMixGains(QJsonObject{{QStringLiteral("mix-monitor"), 1.1}}, error)))
        return false;
    // Six entries with an acceptable gain of 1 each. The parser gets no document to look the ids
    // up in, so the refusal has to come from the object itself.
    QJsonObject sixMixes;
    for (int mix = 0; mix < 6; ++mix)
        sixMixes.insert(QString::number(mix), 1);
    return check(!session::parseSoundEffectMixGains(sixMixes, error));
}

// The effects channel shared with music through a linear effect: the records' DC levels.
bool slotWiringSharedLevels(ContractCheck &check, SoundEffectSlotScenario &scenario, session::GraphSpec &graph)
{
    QJsonObject &document = scenario.document;
    // Without its own sends, music reaches these two mixes only through the effects channel;
    // otherwise its 0.3 would be counted a second time in the levels below.
    if (!check(slotWiringEdit(document, "send.remove", {{QStringLiteral("id"), QStringLiteral("send-music-monitor")}})
               && slotWiringEdit(document, "send.remove", {{QStringLiteral("id"), QStringLiteral("send-music-live")}})))
        return false;
    if (!check(slotWiringEdit(document, "channel.update",
                              {{QStringLiteral("id"), QStringLiteral("channel-effects")},
                               {QStringLiteral("patch"), QJsonObject{{QStringLiteral("sourceIds"),
                                                                      QJsonArray{QStringLiteral("source-effects"), QStringLiteral("source-music")}}}}})))
        return false;
    // -6.0206 dB is a factor of 0.5, the 0.5 in the level sums below.
    const QJsonObject linear{{QStringLiteral("id"), QStringLiteral("linear-fx")},
                             {QStringLiteral("type"), QStringLiteral("gain")},
                             {QStringLiteral("enabled"), true},
                             {QStringLiteral("parameters"), QJsonObject{{QStringLiteral("gainDb"), -6.020599913279624}}}};
    if (!check(slotWiringEdit(document, "effect.add",
                              {{QStringLiteral("ownerType"), QStringLiteral("channel")},
                               {QStringLiteral("ownerId"), QStringLiteral("channel-effects")},
                               {QStringLiteral("item"), linear}})))
        return false;
    QString error;
    // The graph must be described again after the edits, and the keys returned here are the ones
    // the inputs below are matched by.
    if (!check(wireSoundEffectSlotRecords(document, scenario.records, graph, error)))
        return false;
    const std::unique_ptr<session::SessionGraph> rendered = session::SessionGraph::create(graph, kSlotWiringRate, kSlotWiringCapacity);
    if (!check(rendered != nullptr))
        return false;
    // Constant buffers with a different level per source, so a wrong gain or a swapped source
    // shows in the sum.
    const std::vector<float> slot0(kSlotWiringFrames * 2, 0.2f);
    const std::vector<float> slot1(kSlotWiringFrames * 2, 0.4f);
    const std::vector<float> music(kSlotWiringFrames * 2, 0.3f);
    // Slots are fed under their wired keys, music under the hash of its document id. The effects
    // source itself gets no input and adds nothing to the sums.
    const std::array<session::SourceInput, 3> inputs{session::SourceInput{scenario.records[0].key, slot0.data()},
                                                     session::SourceInput{scenario.records[1].key, slot1.data()},
                                                     session::SourceInput{session::fnv1a64(u"source-music"), music.data()}};
    for (int block = 0; block < kSlotWiringBlocks; ++block)
        if (!check(rendered->render(inputs.data(), inputs.size(), kSlotWiringFrames, 0)))
            return false;
    const float *monitor = rendered->mixOutputBuffer(session::fnv1a64(u"mix-monitor"));
    const float *live = rendered->mixOutputBuffer(session::fnv1a64(u"mix-live"));
    const float *monitorStage = rendered->mixStageBuffer(session::fnv1a64(u"mix-monitor"));
    const float *liveStage = rendered->mixStageBuffer(session::fnv1a64(u"mix-live"));
    if (!check(monitor != nullptr && live != nullptr))
        return false;
    // Printed ahead of the level checks so that the measured values are in the log even when one
    // of them fails.
    std::fprintf(stderr, "soundboard protection DC monitor=%g live=%g\n", double(monitor[kSlotWiringLastSample]),
                 double(live[kSlotWiringLastSample]));
    std::fflush(stderr);
    // (0.2 * 0.25 + 0.4 + 0.3) * 0.7 * 0.5 * 0.8 at the monitor's protection stage, reached from below.
    if (!check(monitorStage != nullptr && std::abs(double(monitorStage[kSlotWiringLastSample]) - 0.21) <= 1e-4))
        return false;
    // The upper bound has no tolerance: the output may still be creeping up towards 0.21 but must
    // not pass it.
    if (!check(double(monitor[kSlotWiringLastSample]) > 0.2 && double(monitor[kSlotWiringLastSample]) <= 0.21))
        return false;
    // (0.2 * 0.75 + 0.4 * 0 + 0.3) * 0.7 * 0.5 * 0.8 before the live mix's protection stage; its
    // true-peak oversampling passes DC 0.026 dB low, so the output is judged as the monitor's is.
    if (!check(liveStage != nullptr && std::abs(double(liveStage[kSlotWiringLastSample]) - 0.126) <= 1e-4))
        return false;
    // 0.026 dB below 0.126 is about 0.1256, which still clears the lower bound of 0.125.
    return check(double(live[kSlotWiringLastSample]) > 0.125 && double(live[kSlotWiringLastSample]) <= 0.126);
}

} // namespace

// Bridges the scenario's records and the engine's wiring: each slot's fields are copied into
// routes, wired, and copied back. The serial is left out, so a play number cannot influence the
// result.
bool wireSoundEffectSlotRecords(const QJsonObject &document, SoundEffectSlots &records, session::GraphSpec &description,
                                QString &error)
{
    SoundEffectSlotRoutes routes;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        routes[n].active = records[n].active;
        routes[n].playOptions = records[n].gains;
        routes[n].sourceId = records[n].key;
        routes[n].channelIds = records[n].channelKeys;
        routes[n].sendIds = records[n].sendKeys;
        routes[n].tailFrames = records[n].tailFrames;
    }
    // The wiring is handed the engine's own playback parser, so the records' gains are read by the
    // same rules as a real play request.
    const SoundEffectSlotGraphs wiring(&parseSoundEffectPlayback);
    const bool wired = wiring.wire(document, routes, description, error);
    // Runs whether or not the wiring succeeded, so after a refusal the records hold whatever the
    // wiring left in the routes. Callers that need the old values untouched pass a copy.
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        records[n].key = routes[n].sourceId;
        records[n].channelKeys = routes[n].channelIds;
        records[n].sendKeys = routes[n].sendIds;
        records[n].tailFrames = routes[n].tailFrames;
    }
    return wired;
}

bool soundEffectSlotWiringScenario(SoundEffectSlotScenario &scenario)
{
    ContractCheck check("engine panel");
    // Starts from an empty scenario, so wired stays false until this run has stored its own first
    // keys.
    scenario = SoundEffectSlotScenario{};
    scenario.document = session::buildDefaultSessionDocument();
    scenario.records = slotWiringRecords();
    session::GraphSpec graph;
    if (!slotWiringKeysAndRefusals(check, scenario, graph) || !slotWiringSharedLevels(check, scenario, graph))
        return false;
    // A non-linear effect on the shared channel: the records cannot keep their own sends.
    QJsonObject nonlinear = scenario.document;
    if (!check(slotWiringEdit(nonlinear, "effect.add",
                              {{QStringLiteral("ownerType"), QStringLiteral("channel")},
                               {QStringLiteral("ownerId"), QStringLiteral("channel-effects")},
                               {QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), QStringLiteral("nonlinear-fx")},
                                                                    {QStringLiteral("type"), QStringLiteral("voice")}}}})))
        return false;
    QString error;
    // The scenario's own records go in here, not a copy; the playback scenario later compares
    // their keys with the first ones. The searched word, about splitting, ties the refusal to the
    // shared channel.
    return check(!wireSoundEffectSlotRecords(nonlinear, scenario.records, graph, error) && error.contains(QStringLiteral("拆分")));
}

} // namespace zolv::engine::contracts
