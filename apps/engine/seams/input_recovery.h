#pragma once

#include <QJsonObject>

namespace zolv::engine {

// Input recovery after device changes: reconciles the input bindings with a newly accepted device
// inventory, which the Runtime has installed as its current one before the call. May throw; the
// Runtime then treats the discovery as failed.
class InputRecovery
{
public:
    virtual ~InputRecovery() = default;
    virtual void recoverInputs(const QJsonObject &previousInventory, const QJsonObject &inventory) = 0;
};

} // namespace zolv::engine
