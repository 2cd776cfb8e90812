#pragma once

#include "core/audio/engine/paths/engine_plans.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

namespace zolv::engine {

// One channel pair the audio engine captures for a source; the engine's record of it names the
// microphone flag `primary`.
using InputChannelClaim = InputBinding;

// What the input check reads besides the bindings: the device inventory (for the microphone role) and
// the input channel count of an endpoint, 0 when the inventory does not know it.
struct InputBindingFacts {
    QJsonObject inventory;
    std::function<int(const QString &endpointId)> inputChannelCount;
};

// Checks the input bindings against the session document and the inventory and lists the channel
// claims of the bindings on present devices. A binding on an endpoint missing from the inventory still
// takes its channels (so no other source may take them) but makes no claim. False with the refusal.
bool validateInputBindings(const InputBindingFacts &facts, const QJsonArray &inputs, const QJsonObject &document,
                           std::vector<InputChannelClaim> &claims, QString &error);

} // namespace zolv::engine
