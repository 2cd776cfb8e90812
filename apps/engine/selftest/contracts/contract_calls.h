#pragma once

#include "apps/engine/bindings/restored_inputs.h"
#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery/endpoint_roles.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <string_view>

namespace zolv::engine {

class Runtime;

namespace contracts {

// A Runtime as the contracts make it: no parent object, the normal-run flag false.
std::unique_ptr<Runtime> makeRuntime();

// The engine functions the contracts call, through this one table: the engine's own by default.
// A test puts a wrapper in one slot that runs the real code and then breaks the rule, to see the
// contract catch it.
struct ContractCalls {
    std::function<std::unique_ptr<Runtime>()> makeRuntime;
    std::function<LinkedEndpoint(const EndpointRoles &facts, const QList<QByteArray> &inputIds, std::u16string_view id,
                                 bool capture)>
        findLinkedEndpoint;
    std::function<QJsonObject(Runtime &runtime)> resolveRoutingReadiness;
    // The route validator; a null preview means the runtime's stored preview output.
    std::function<bool(const Runtime &runtime, const QJsonArray &inputs, const QJsonArray &outputs,
                       const QJsonObject &document, QString &error, const QJsonObject *preview)>
        validateMonitorRoutes;
    std::function<bool(const Runtime &runtime, const QJsonArray &inputs, const QJsonObject &document, QString &error)>
        validateInputBindings;
    std::function<bool(Runtime &runtime, const QJsonArray &next, QString &error)> applyInputBindings;
    // The load (and one-time migration) of a scene's saved input bindings; `preferGlobal` lets the
    // device-wide bindings key stand for the scene, as at start-up.
    std::function<bool(Runtime &runtime, const QString &scene, const QJsonObject &document, RestoredInputs &loaded,
                       QString &error, bool preferGlobal)>
        loadInputBindings;
    std::function<bool(Runtime &runtime, const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                       const QString &previewMix)>
        configureBindings;
    // With the options of an ordinary session commit.
    std::function<bool(Runtime &runtime, const QJsonObject &document, QString &error)> applySessionGraph;
    // A control operation, not an automatic request.
    std::function<QJsonObject(Runtime &runtime, const QString &op, const QJsonObject &args)> dispatch;

    static ContractCalls engineOwn();
};

} // namespace contracts
} // namespace zolv::engine
