#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

// Whether some mix comes back into itself: it plays into an endpoint whose recording side an input
// binding captures, and that input's source reaches the same mix through channels and sends,
// directly or through further mixes played and recorded the same way. The recording side of a
// virtual slot is `slotRecording(slot)` (empty: the slot is not there, so nothing records it),
// matched without regard to letter case; that of any other output is the inventory's
// "recordingEndpointNativeId" of its one entry, matched exactly. Inputs are compared by the
// endpoint id their Base64 "endpointId" decodes to.
//
// Pure; any thread.
bool virtualEndpointLoop(const QJsonArray &inputs, const QJsonArray &outputs, const session::GraphSpec &graph,
                         const QJsonObject &inventory, const std::function<QString(int slot)> &slotRecording);

// The refusal of such a loop.
QString virtualEndpointLoopRefusal();

} // namespace zolv::engine
