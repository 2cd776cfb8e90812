#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// What the prepared plug-ins and the document tell a graph application before the graph is built:
// the latency and tail each plug-in reports, written back into the document as effect parameters,
// and whether the document holds effects whose analysis needs a built graph. Main thread.
class EffectLatencyPatches
{
public:
    // The largest tail written into a document.
    static constexpr std::int64_t kMaximumTailFrames = 2147483647;

    // For every document instance with a plug-in (ascending id; slot instances "runtime:…" never
    // touch the document): sets its "latencyFrames" and "tailFrames" and, when that changes its
    // parameters, patches the last matching effect of the document through "effect.update". False
    // with the operation's text on a refusal; instances patched before stay patched.
    static bool apply(PluginInstanceMap &instances, QJsonObject &document, QString &error);

    // True when some effect has "linearPhase" true or the type "transform", "pitch", "denoise" or
    // "resonance".
    static bool needsStageAnalysis(const QJsonObject &document);
};

} // namespace zolv::engine
