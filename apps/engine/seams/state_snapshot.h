#pragma once

#include <QJsonObject>

namespace zolv::engine {

// The parts of the state document that belong to subsystems the Runtime does not hold itself.
class StateSnapshot
{
public:
    virtual ~StateSnapshot() = default;
    // Adds its keys to the state document; the Runtime's own keys win over them.
    virtual void addTo(QJsonObject &state) const = 0;
};

} // namespace zolv::engine
