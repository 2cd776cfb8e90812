#pragma once

#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

// The candidate prefix: a private graph of the tuned channel alone, its chain cut right after the
// analysed effect, fed by the recorded source alone, at 48000 Hz in 256-frame blocks, with its own
// module instances. The analysis task builds, renders and drops it; nothing is shared with the
// running engine.
namespace zolv::engine {

inline constexpr std::uint32_t kCandidateSampleRate = 48000;
inline constexpr std::uint64_t kCandidateBlockFrames = 256;

// A copy of the document whose channel `channelId` has `effects` as its chain; unchanged when no
// channel has that id.
QJsonObject replaceChannelEffects(QJsonObject document, const QString &channelId, const QJsonArray &effects);

// The candidate prefix graph for `candidateEffectId` (the whole chain when no effect has that id),
// with its meter sink on the candidate; `candidate` receives a copy of the candidate's record. Null
// with the reason in `error` (replaced) when the document is refused, a module cannot be prepared,
// the channel or its chain is missing, or the graph cannot be made.
std::unique_ptr<session::SessionGraph> buildCandidatePrefixGraph(const QJsonObject &document, const QString &channelId,
                                                                 const QString &sourceId,
                                                                 const QString &candidateEffectId,
                                                                 session::EffectNodeSpec &candidate, QString &error);

// The declared processing latency of the graph's channel `channelId`, false when the graph has no
// such channel.
bool channelDeclaredLatency(const session::SessionGraph &graph, std::uint64_t channelId, std::int32_t &latency);

} // namespace zolv::engine
