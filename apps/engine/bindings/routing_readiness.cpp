/*
 * Builds the readiness report as one JSON document: the planner's result comes first, then the
 * configured bindings and monitor details are added, and last the gates may take readiness back.
 * The nested "autoResolved" object is edited as a separate copy and put back near the end, so
 * changes to it must come before that step. The facts are only read, and the outcome is the
 * returned document.
 */
#include "apps/engine/bindings/routing_readiness.h"

#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/startup_routing_report.h"

namespace zolv::engine {

namespace {

const QString kDiscoveryPending = QStringLiteral("正在发现音频设备，尚未允许启动");

// A gate that holds the start: the four readiness flags drop and both messages name the cause.
void holdStart(QJsonObject &document, QJsonObject &autoResolved, const QString &message)
{
    // Both objects are changed because the caller holds autoResolved apart from the document. Any
    // message already there is replaced.
    for (const char *key : {"ready", "inputReady", "monitorReady", "outputReady"})
        document.insert(QLatin1StringView(key), false);
    document.insert(QStringLiteral("error"), message);
    autoResolved.insert(QStringLiteral("ready"), false);
    autoResolved.insert(QStringLiteral("resolved"), false);
    autoResolved.insert(QStringLiteral("message"), message);
}

// The live mix's preferred output: the first binding of "mix-live", unless "binding-live" names one.
QString preferredLiveOutput(const RoutingBindingsSnapshot &configured)
{
    // Without the live mix in the session nothing is preferred, even if bindings for it are still
    // stored.
    if (!documentHasEntry(configured.sessionDocument, QLatin1StringView("mixes"), QString(kLiveMixId)))
        return {};
    QString preferred;
    for (const QJsonValue &element : configured.outputBindings) {
        const QJsonObject binding = element.toObject();
        if (bindingText(binding, QLatin1StringView("mixId")) != kLiveMixId)
            continue;
        // An exact id match ends the search, even after an earlier candidate: with "a" bound first
        // and "binding-live" on "b", the result is "b".
        if (bindingText(binding, QLatin1StringView("id")) == kLiveBindingId)
            return bindingText(binding, kEndpointKey);
        if (preferred.isEmpty())
            preferred = bindingText(binding, kEndpointKey);
    }
    return preferred;
}

} // namespace

QJsonObject resolveRoutingReadiness(const RoutingReadinessFacts &facts)
{
    // A copy, so that "preferred" below can still report the configured bindings while the planner
    // sees what plays. The session document stays the configured one in both cases.
    RoutingBindingsSnapshot view = facts.configured;
    if (facts.audioRunning) {
        view.inputBindings = facts.effectiveInputBindings;
        view.outputBindings = facts.effectiveOutputBindings;
        view.previewOutput = facts.effectivePreviewOutput;
    }
    QJsonObject document = planStartupRouting(view, facts.inventory);
    document.insert(QStringLiteral("preferred"),
                    QJsonObject{{QStringLiteral("inputs"), facts.configured.inputBindings},
                                {QStringLiteral("outputs"), facts.configured.outputBindings},
                                {QStringLiteral("preview"), facts.configured.previewOutput}});

    // True only while the monitor binding still points at the endpoint the engine chose; once it
    // is bound to another device, this turns false.
    bool monitorAutomatic = false;
    if (!facts.automaticMonitorEndpoint.isEmpty())
        for (const QJsonValue &element : facts.configured.outputBindings)
            monitorAutomatic = monitorAutomatic
                || (bindingText(element.toObject(), QLatin1StringView("id")) == kMonitorBindingId
                    && bindingText(element.toObject(), kEndpointKey) == facts.automaticMonitorEndpoint);
    document.insert(QStringLiteral("monitorAutomatic"), monitorAutomatic);

    // toObject() returns a separate value, so edits here reach the report only through the insert
    // further down.
    QJsonObject autoResolved = document.value(QStringLiteral("autoResolved")).toObject();
    if (facts.audioRunning) {
        const QString preferred = preferredLiveOutput(facts.configured);
        autoResolved.insert(QStringLiteral("preferredOutput"), preferred);
        // Pending means that a live output is configured but the report's "output" is empty, so
        // the wanted device is not the one in use.
        autoResolved.insert(QStringLiteral("outputPending"),
                            !preferred.isEmpty() && document.value(QStringLiteral("output")).toString().isEmpty());
    }
    // The route check costs a walk of every mix; it runs only where its answer can hold a start.
    if (!facts.audioRunning && facts.discoveryReady && autoResolved.value(QStringLiteral("resolved")).toBool()
        && facts.validateRoutes) {
        // The check gets the bindings the planner resolved, not the configured ones, since those
        // are what a start would use.
        QString refusal;
        if (!facts.validateRoutes(autoResolved.value(QStringLiteral("inputs")).toArray(),
                                  autoResolved.value(QStringLiteral("outputs")).toArray(),
                                  autoResolved.value(QStringLiteral("preview")).toObject(), refusal))
            holdStart(document, autoResolved, refusal);
    }
    // This gate also applies while audio runs. It comes after the planner, so its message replaces
    // any error the planner reported.
    if (!facts.discoveryReady) {
        holdStart(document, autoResolved, kDiscoveryPending);
        autoResolved.insert(QStringLiteral("pending"), true);
    }
    document.insert(QStringLiteral("autoResolved"), autoResolved);
    // Added for information only: the readiness flags stay as they are, and the key is absent when
    // no write was interrupted.
    if (!facts.interruptedWrite.isEmpty())
        document.insert(QStringLiteral("interruptedWrite"), facts.interruptedWrite);
    return document;
}

} // namespace zolv::engine
