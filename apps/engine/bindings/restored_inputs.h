#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace zolv::engine {

// What the load of a scene's saved input bindings hands back.
struct RestoredInputs {
    // In: the caller's routing-initialised flag; out: true as well once stored or legacy bindings were found.
    bool routingConfigured = false;
    QJsonArray inputBindings;
    QJsonObject applicationSelections;
};

} // namespace zolv::engine
