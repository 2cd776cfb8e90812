/*
 * Checks the saved bindings, makes a trial plan from them and flattens the outcome into one JSON
 * report. An initialised routing goes through planAutomaticDevices, a new one through
 * parseStartupRoutingIntent with a request built here; both fill the same plan and message. Order
 * matters after that: a refused plan is emptied before the preferred output, the pending flag and
 * the report are derived from it.
 */
#include "apps/engine/routing/startup_routing_report.h"

#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/routing/automatic_device_plan.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "apps/engine/routing/saved_binding_validation.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_plan.h"

namespace zolv::engine {

QJsonObject planStartupRouting(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory)
{
    QString message;
    // Bindings that fail here skip both planning branches, so resolved stays false and this
    // message becomes the report's error.
    const bool valid = validateSavedBindings(snapshot, &message);
    StartupRoutingPlan plan;
    bool resolved = false;
    if (valid && snapshot.routingInitialized) {
        resolved = planAutomaticDevices(snapshot, inventory, plan, &message, true);
    } else if (valid) {
        // A first start: exactly what an automatic "initialize" request would choose now.
        const QJsonObject firstStart{
            {QStringLiteral("input"), chooseAutomaticInput(inventory, true)},
            {QStringLiteral("monitor"), chooseHeadphonesEndpoint(inventory)},
            {QStringLiteral("output"), chooseLiveEndpoint(inventory)},
            {QStringLiteral("routing"),
             QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                         {QStringLiteral("revision"), qint64(snapshot.bindingRevision)},
                         {QStringLiteral("automatic"), true}}},
        };
        // The request's revision comes from the same snapshot it is checked against, so the two
        // agree.
        resolved = parseStartupRoutingIntent(snapshot, firstStart, inventory, plan, &message);
    }
    if (!resolved) {
        // A refused plan's contents mean nothing: report empty ids and bindings.
        plan = StartupRoutingPlan();
    }
    // A first start can be resolved yet not ready: with routingInitialized false and an accepted
    // plan, the three per-role flags are true while ready is false.
    const bool ready = snapshot.routingInitialized && resolved;

    // The role lookup takes a whole snapshot, so a copy carries the plan's preferred outputs in
    // place of the saved ones.
    RoutingBindingsSnapshot preferredCopy = snapshot;
    preferredCopy.outputBindings = plan.preferredOutputs;
    const QString preferredOutput =
        bindingText(outputBindingForRole(preferredCopy, false), QLatin1StringView("endpointId"));
    // True when an output is preferred but the plan starts without one: preferred "A" with an
    // empty planned endpoint is pending, "A" with planned "B" is not.
    const bool outputPending = !preferredOutput.isEmpty() && plan.outputEndpoint.isEmpty();

    // Starts from the plan's own record of moved or parked devices; an insert below replaces an
    // entry of the same key.
    QJsonObject autoResolved = plan.automatic;
    autoResolved.insert(QStringLiteral("resolved"), resolved);
    autoResolved.insert(QStringLiteral("ready"), ready);
    autoResolved.insert(QStringLiteral("input"), plan.inputEndpoint);
    autoResolved.insert(QStringLiteral("monitor"), plan.monitorEndpoint);
    autoResolved.insert(QStringLiteral("output"), plan.outputEndpoint);
    autoResolved.insert(QStringLiteral("inputs"), plan.inputs);
    autoResolved.insert(QStringLiteral("outputs"), plan.outputs);
    autoResolved.insert(QStringLiteral("preview"), plan.preview);
    autoResolved.insert(QStringLiteral("preferredOutput"), preferredOutput);
    autoResolved.insert(QStringLiteral("outputPending"), outputPending);
    if (!resolved)
        autoResolved.insert(QStringLiteral("message"), message);

    // The preferred section is read from the snapshot, not the plan, so the user's saved bindings
    // still appear after a refusal has emptied the plan.
    return QJsonObject{
        {QStringLiteral("initialized"), snapshot.routingInitialized},
        {QStringLiteral("valid"), valid},
        {QStringLiteral("revision"), qint64(snapshot.bindingRevision)},
        {QStringLiteral("input"), plan.inputEndpoint},
        {QStringLiteral("monitor"), plan.monitorEndpoint},
        {QStringLiteral("output"), plan.outputEndpoint},
        {QStringLiteral("inputReady"), resolved},
        {QStringLiteral("monitorReady"), resolved},
        {QStringLiteral("outputReady"), resolved},
        {QStringLiteral("ready"), ready},
        {QStringLiteral("error"), resolved ? QString() : message},
        {QStringLiteral("autoResolved"), autoResolved},
        {QStringLiteral("preferred"),
         QJsonObject{{QStringLiteral("inputs"), snapshot.inputBindings},
                     {QStringLiteral("outputs"), snapshot.outputBindings},
                     {QStringLiteral("preview"), snapshot.previewOutput}}},
    };
}

} // namespace zolv::engine
