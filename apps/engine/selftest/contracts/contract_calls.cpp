/*
 * Builds the table through which contracts reach the engine: engineOwn fills each slot with the
 * real function or a thin lambda over a Runtime member. The lambdas fix the arguments a contract
 * has no say in and pass the rest through, so results and error texts come straight from the
 * runtime. Each call returns a new table, so replacing a slot in one copy leaves the others
 * unchanged.
 */
#include "apps/engine/selftest/contracts/contract_calls.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_access.h"

namespace zolv::engine::contracts {

std::unique_ptr<Runtime> makeRuntime()
{
    return std::make_unique<Runtime>(nullptr, false);
}

ContractCalls ContractCalls::engineOwn()
{
    ContractCalls calls;
    // Inside this member function a bare makeRuntime would name the slot of the same name, so the
    // free function needs its namespace; the next line qualifies for the same reason.
    calls.makeRuntime = &contracts::makeRuntime;
    calls.findLinkedEndpoint = &engine::findLinkedEndpoint;
    calls.resolveRoutingReadiness = [](Runtime &runtime) { return runtime.resolveRoutingReadiness(); };
    calls.validateMonitorRoutes = [](const Runtime &runtime, const QJsonArray &inputs, const QJsonArray &outputs,
                                     const QJsonObject &document, QString &error, const QJsonObject *preview) {
        return runtime.validateMonitorRoutes(inputs, outputs, document, error, nullptr, preview);
    };
    calls.validateInputBindings = [](const Runtime &runtime, const QJsonArray &inputs, const QJsonObject &document,
                                     QString &error) {
        // The claims last only for this call; a contract sees just the verdict and the error text.
        std::vector<InputChannelClaim> claims;
        return runtime.validateInputBindings(inputs, document, claims, error);
    };
    calls.applyInputBindings = [](Runtime &runtime, const QJsonArray &next, QString &error) {
        return runtime.applyInputBindings(next, error);
    };
    calls.loadInputBindings = [](Runtime &runtime, const QString &scene, const QJsonObject &document,
                                 RestoredInputs &loaded, QString &error, bool preferGlobal) {
        return runtime.loadInputBindings(scene, document, loaded, error, preferGlobal);
    };
    calls.configureBindings = [](Runtime &runtime, const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                                 const QString &previewMix) {
        return ContractAccess::configureBindings(runtime, outputs, error, preview, previewMix);
    };
    calls.applySessionGraph = [](Runtime &runtime, const QJsonObject &document, QString &error) {
        return runtime.applySessionGraph(document, error);
    };
    calls.dispatch = [](Runtime &runtime, const QString &op, const QJsonObject &args) {
        return runtime.dispatchControlCommand(op, args, false);
    };
    return calls;
}

} // namespace zolv::engine::contracts
