// The state document's own computed parts over hand-made inputs: capabilities, the monitor safety
// summary, the effect catalog's placeholders, legacy scenes, the error text, the live output routes
// and the sound-effect slot lists.

#include "apps/engine/state/sections/audio_path_state.h"
#include "apps/engine/state/sections/capabilities_state.h"
#include "apps/engine/state/sections/effect_catalog_state.h"
#include "apps/engine/state/sections/live_output_status.h"
#include "apps/engine/state/sections/monitor_safety_state.h"
#include "apps/engine/state/telemetry/bus_meters_section.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

#include <functional>
#include <limits>

namespace test_state_document_sections {

using namespace zolv::engine;

namespace {

// Compared with the placeholder's reason character by character, so a change of wording in the
// effect catalog section must be repeated here.
const QString kCatalogReason = QStringLiteral("模块未安装，原始状态已保留；启用时该链保持静音");

// Passing QJsonValue::Undefined builds an effect that has an id but no "type" key at all, which is
// a different input from an empty type string.
QJsonObject effectOfType(const QJsonValue &type)
{
    QJsonObject effect{{QStringLiteral("id"), QStringLiteral("e")}};
    if (!type.isUndefined())
        effect.insert(QStringLiteral("type"), type);
    return effect;
}

QJsonObject ownerWithEffects(const QJsonArray &effects)
{
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("owner")}, {QStringLiteral("effects"), effects}};
}

// Keeps array order and does not remove duplicates, so a comparison with the result checks order
// and count together. An entry without a type reads as an empty string.
QStringList catalogTypes(const QJsonObject &catalog)
{
    QStringList types;
    for (const QJsonValue &entry : catalog.value(QStringLiteral("effects")).toArray())
        types.append(entry.toObject().value(QStringLiteral("type")).toString());
    return types;
}

// The binding belongs to "mix-live" and is not a preview, so by default it makes a route. A test
// that needs a binding that is passed over changes mixId or adds "preview" afterwards.
QJsonObject liveBinding(const QString &id, const QString &endpoint, bool online = true)
{
    return QJsonObject{{QStringLiteral("id"), id},           {QStringLiteral("mixId"), QStringLiteral("mix-live")},
                       {QStringLiteral("endpointId"), endpoint}, {QStringLiteral("left"), 0},
                       {QStringLiteral("right"), 1},         {QStringLiteral("online"), online}};
}

QJsonObject inventory(const QJsonArray &outputs, const QJsonArray &inputs)
{
    return QJsonObject{{QStringLiteral("outputs"), outputs}, {QStringLiteral("inputs"), inputs}};
}

// Both ids hold the same text, so these tests check how the native id is compared, not which of
// the two keys is read.
QJsonObject nativeIdEntry(const QString &nativeId)
{
    return QJsonObject{{QStringLiteral("id"), nativeId}, {QStringLiteral("nativeId"), nativeId}};
}

} // namespace

// The slots call the section functions directly with facts built by hand, so no engine or device
// takes part. Slots with a _data partner run once for each row of that table.
class TestStateDocumentSections : public QObject
{
    Q_OBJECT

private slots:
    // Two results are checked together: whether the original playback is managed, and the capture
    // mode that follows from it. Managed gives "selected-process-takeover" and unmanaged gives
    // "copy-only", provided process loopback exists.
    void capabilities_data()
    {
        QTest::addColumn<bool>("processLoopback");
        QTest::addColumn<QString>("guarded");
        QTest::addColumn<QString>("mutedSpare");
        QTest::addColumn<bool>("healthyGuardian");
        QTest::addColumn<int>("applicationInputs");
        QTest::addColumn<QString>("captureMode");
        QTest::addColumn<bool>("managed");

        // Without loopback the input count drops to 0 and the mode is "unavailable", yet the
        // healthy guardian still makes the original playback managed. The two facts are decided
        // separately.
        QTest::newRow("isolated: no loopback") << false << "" << "" << true << 0 << "unavailable" << true;
        // The order of precedence is held route, then muted spare, then guardian. Here the route
        // "out-a" wins although a spare is muted and the guardian is unhealthy.
        QTest::newRow("held route beats a muted spare") << true << "out-a" << "spare" << false << 62
                                                        << "selected-process-takeover" << true;
        // A muted spare with no held route means unmanaged even though the guardian is healthy, so
        // the spare is looked at before the lease.
        QTest::newRow("muted spare without a held route") << true << "" << "spare" << true << 62 << "copy-only" << false;
        QTest::newRow("healthy guardian lease") << true << "" << "" << true << 62 << "selected-process-takeover" << true;
        QTest::newRow("unhealthy guardian") << true << "" << "" << false << 62 << "copy-only" << false;
    }
    void capabilities()
    {
        QFETCH(bool, processLoopback);
        QFETCH(QString, guarded);
        QFETCH(QString, mutedSpare);
        QFETCH(bool, healthyGuardian);
        QFETCH(int, applicationInputs);
        QFETCH(QString, captureMode);
        QFETCH(bool, managed);

        CapabilityFacts facts;
        facts.processLoopback = processLoopback;
        // The two literal true arguments stay fixed, so the rows only vary the route, the spare
        // and the guardian's health.
        facts.originalPlaybackManaged = originalPlaybackManaged(guarded, mutedSpare, true, true, healthyGuardian);
        const QJsonObject capabilities = sessionCapabilities(facts);
        // The member count guards the shape of the object: adding or dropping a capability fails
        // here and the number has to be updated on purpose.
        QCOMPARE(capabilities.size(), 18);
        QCOMPARE(capabilities.value(QStringLiteral("applicationInputCount")).toInt(), applicationInputs);
        QCOMPARE(capabilities.value(QStringLiteral("applicationCaptureMode")).toString(), captureMode);
        QCOMPARE(capabilities.value(QStringLiteral("applicationOriginalManaged")).toBool(), managed);
        // Expects an empty string that is really there; an absent key would read as Undefined and
        // not compare equal.
        QCOMPARE(capabilities.value(QStringLiteral("reason")), QJsonValue(QString()));
        // The document capabilities say what a document may hold, whatever this machine offers.
        const QJsonObject document = sessionDocumentCapabilities();
        QCOMPARE(document.size(), 7);
        // Stays 62 in the row without loopback too, where the session's own count is 0.
        QCOMPARE(document.value(QStringLiteral("applicationInputCount")).toInt(), 62);
    }

    // The graph is installed in the first two rows on purpose: "active" and "graph" must still be
    // false there, because an installed graph counts only while the native engine itself runs.
    void activeAndGraphNeedTheNativeEngineRunning_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("graph");
        QTest::newRow("stopped") << false << false << true;
        QTest::newRow("fallback path runs") << false << true << true;
        QTest::newRow("engine without graph") << true << true << false;
        QTest::newRow("engine with graph") << true << true << true;
    }
    void activeAndGraphNeedTheNativeEngineRunning()
    {
        QFETCH(bool, engine);
        QFETCH(bool, running);
        QFETCH(bool, graph);
        CapabilityFacts facts;
        facts.nativeEngine = engine;
        facts.running = running;
        facts.graphInstalled = graph;
        const QJsonObject capabilities = sessionCapabilities(facts);
        QCOMPARE(capabilities.value(QStringLiteral("active")).toBool(), engine && running);
        QCOMPARE(capabilities.value(QStringLiteral("graph")).toBool(), engine && running && graph);
    }

    // The column holds only the start of the sentence, cut where the variants part. The first two
    // rows share their opening words and differ at the full stop or comma that follows.
    void monitorSafetyReason_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        QTest::addColumn<QString>("reasonStart");
        QTest::newRow("no engine: protect default") << QJsonObject() << "本机监听已开启。";
        QTest::newRow("copy present") << QJsonObject{{QStringLiteral("copyPresent"), true}} << "本机监听已开启，可通过";
        // copyPresent is also set, so this row shows that a blocked monitor takes precedence over
        // the text for a present copy.
        QTest::newRow("blocked") << QJsonObject{{QStringLiteral("blocked"), true}, {QStringLiteral("copyPresent"), true}}
                                 << "本机监听已暂停";
        QTest::newRow("blocked and additional monitor blocked")
            << QJsonObject{{QStringLiteral("blocked"), true}, {QStringLiteral("additionalMonitorBlocked"), true}}
            << "原耳机绑定已暂停";
        // previewBlocked is the one difference from the row above. It turns the message about the
        // headphone binding alone into one that covers the local monitor as well.
        QTest::newRow("blocked, additional and preview blocked")
            << QJsonObject{{QStringLiteral("blocked"), true},
                           {QStringLiteral("additionalMonitorBlocked"), true},
                           {QStringLiteral("previewBlocked"), true}}
            << "本机监听及原耳机绑定均已暂停";
    }
    void monitorSafetyReason()
    {
        QFETCH(QJsonObject, policy);
        QFETCH(QString, reasonStart);
        // An empty object in the table stands for "no policy", because a column cannot easily hold
        // an optional. A policy that is present but empty is therefore not exercised by these
        // rows.
        const std::optional<QJsonObject> copyPolicy = policy.isEmpty() ? std::nullopt : std::optional(policy);
        const QJsonObject summary = monitorSafetySummary(copyPolicy, copyPolicy.has_value(), false, QString());
        QVERIFY2(summary.value(QStringLiteral("reason")).toString().startsWith(reasonStart),
                 qPrintable(summary.value(QStringLiteral("reason")).toString()));
        QCOMPARE(summary.value(QStringLiteral("available")).toBool(), copyPolicy.has_value());
        // With an empty route id, the last argument, the key must be missing altogether and not
        // present with an empty value.
        QVERIFY(!summary.contains(QStringLiteral("systemPlaybackCaptureMode")));
        // Without a policy the summary falls back to "protect", the stricter reading, and does not
        // leave the member out.
        if (!copyPolicy)
            QCOMPARE(summary.value(QStringLiteral("policy")), QJsonValue(QStringLiteral("protect")));
    }

    void heldSystemRouteManagesThePlayback()
    {
        // Either cause is enough alone. The first call passes only a route id, which also adds the
        // capture mode; the later call passes only the true flag and an empty route id.
        const QJsonObject summary = monitorSafetySummary(std::nullopt, false, false, QStringLiteral("guarded"));
        QCOMPARE(summary.value(QStringLiteral("originalPlaybackManaged")), QJsonValue(true));
        QCOMPARE(summary.value(QStringLiteral("systemPlaybackCaptureMode")), QJsonValue(QStringLiteral("isolated-physical-ingress")));
        QCOMPARE(monitorSafetySummary(std::nullopt, false, true, QString()).value(QStringLiteral("originalPlaybackManaged")),
                 QJsonValue(true));
    }

    void catalogPlaceholders_data()
    {
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QStringList>("added");
        // The same unknown type twice in one owner. With the send in the next row's session it is
        // used three times, and still only one placeholder may appear.
        const QJsonArray twiceMissing{effectOfType(QStringLiteral("gone.fx")), effectOfType(QStringLiteral("gone.fx"))};
        QTest::newRow("one placeholder per type over channels, sends and mixes")
            << QJsonObject{{QStringLiteral("channels"), QJsonArray{ownerWithEffects(twiceMissing)}},
                           {QStringLiteral("sends"), QJsonArray{ownerWithEffects({effectOfType(QStringLiteral("gone.fx"))})}},
                           {QStringLiteral("mixes"), QJsonArray{ownerWithEffects({effectOfType(QStringLiteral("other.fx"))})}}}
            << QStringList{QStringLiteral("gone.fx"), QStringLiteral("other.fx")};
        // QJsonObject sorts its keys, so "mixes" comes before "sends" when it is iterated.
        // Expecting s.fx first proves that the section visits the lists in a fixed order of its
        // own and does not follow the keys.
        QTest::newRow("order of first use: sends before mixes")
            << QJsonObject{{QStringLiteral("mixes"), QJsonArray{ownerWithEffects({effectOfType(QStringLiteral("m.fx"))})}},
                           {QStringLiteral("sends"), QJsonArray{ownerWithEffects({effectOfType(QStringLiteral("s.fx"))})}}}
            << QStringList{QStringLiteral("s.fx"), QStringLiteral("m.fx")};
        // The two types are skipped for different reasons: "gain" is already in the catalog used
        // below, while "vst3" is not listed there and is still given no placeholder.
        QTest::newRow("vst3 and known types never")
            << QJsonObject{{QStringLiteral("channels"),
                            QJsonArray{ownerWithEffects({effectOfType(QStringLiteral("vst3")), effectOfType(QStringLiteral("gain"))})}}}
            << QStringList();
        // An effect without a type still gets an entry, with an empty string as its type. The
        // expected list thus has one empty element and is not an empty list.
        QTest::newRow("missing type: an empty placeholder")
            << QJsonObject{{QStringLiteral("channels"), QJsonArray{ownerWithEffects({effectOfType(QJsonValue::Undefined)})}}}
            << QStringList{QString()};
    }
    void catalogPlaceholders()
    {
        QFETCH(QJsonObject, session);
        QFETCH(QStringList, added);
        // The catalog says false for thirdPartyAvailable while the status passed beside it says
        // true, so the result shows which of the two decides.
        const QJsonObject catalog{{QStringLiteral("effects"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("gain")}}}},
                                  {QStringLiteral("thirdPartyAvailable"), false}};
        const QJsonObject result = effectCatalogState(catalog, QJsonObject{{QStringLiteral("available"), true}}, session);
        QCOMPARE(result.value(QStringLiteral("thirdPartyAvailable")), QJsonValue(true));
        QCOMPARE(catalogTypes(result), QStringList{QStringLiteral("gain")} + added);
        const QJsonArray effects = result.value(QStringLiteral("effects")).toArray();
        // Starts at 1 because entry 0 is the catalog's own "gain" and the placeholders are
        // appended behind it. In the vst3 row nothing was appended and the loop does not run.
        for (qsizetype k = 1; k < effects.size(); ++k) {
            const QJsonObject placeholder = effects.at(k).toObject();
            QCOMPARE(placeholder.value(QStringLiteral("typeId")), placeholder.value(QStringLiteral("type")));
            QCOMPARE(placeholder.value(QStringLiteral("name")), placeholder.value(QStringLiteral("type")));
            QCOMPARE(placeholder.value(QStringLiteral("available")), QJsonValue(false));
            QCOMPARE(placeholder.value(QStringLiteral("reason")).toString(), kCatalogReason);
        }
        // Without the plug-in status the third-party flag is off.
        QCOMPARE(effectCatalogState(catalog, {}, session).value(QStringLiteral("thirdPartyAvailable")), QJsonValue(false));
    }

    // A scene is listed by name whichever recognised version prefix its key has, but a v2 key is
    // not recognised. In the last row radio, gaming, sales are stored in that order and come out
    // as gaming, sales, radio, so the list follows neither the storage order nor the alphabet.
    void legacyScenes_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("none of the nine keys") << QStringList{QStringLiteral("panelScenes/v2/radio")} << QStringList();
        QTest::newRow("only the oldest key") << QStringList{QStringLiteral("panelScenes/v1/radio")} << QStringList{QStringLiteral("radio")};
        QTest::newRow("fixed order") << QStringList{QStringLiteral("panelScenes/v4/radio"), QStringLiteral("panelScenes/v5/gaming"),
                                                    QStringLiteral("panelScenes/v1/sales")}
                                     << QStringList{QStringLiteral("gaming"), QStringLiteral("sales"), QStringLiteral("radio")};
    }
    void legacyScenes()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, listed);
        // The section gets only a question, "does this key exist", and probes its known keys
        // through it. That is why a plain string list can take the place of a settings store here.
        QCOMPARE(savedLegacyScenes([&](const QString &key) { return stored.contains(key); }).toVariantList(),
                 QJsonArray::fromStringList(listed).toVariantList());
    }

    // A non-empty "error" wins over the last error and gets the prefix. An empty one counts as no
    // error, so the last text is returned as it is, without the prefix.
    void errorText()
    {
        QCOMPARE(stateErrorText(QJsonObject{{QStringLiteral("error"), QStringLiteral("denied")}}, QStringLiteral("last")),
                 QStringLiteral("本地静音未完成：denied"));
        QCOMPARE(stateErrorText(QJsonObject{{QStringLiteral("error"), QString()}}, QStringLiteral("last")), QStringLiteral("last"));
    }

    // The summary fields come from one chosen route. The first route is kept unless a later one is
    // better: connected beats not connected, and among connected routes an enumerated recording
    // endpoint beats a missing one. A tie keeps the earlier route.
    void liveRoutes_data()
    {
        QTest::addColumn<QJsonObject>("devices");
        QTest::addColumn<QJsonArray>("bindings");
        QTest::addColumn<bool>("slotCarriesLive");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("enumerated");

        // recordingEndpointNativeId is what sets this output apart from the plain speakers. With
        // it, the route is connected only if the named recording endpoint is also found among the
        // inputs.
        const QJsonObject cableOutput{{QStringLiteral("id"), QStringLiteral("cable")},
                                      {QStringLiteral("recordingEndpointNativeId"), QStringLiteral("cable-rec")}};
        const QJsonObject speakers{{QStringLiteral("id"), QStringLiteral("speakers")}};
        // The inventory spells the id "SLOT-REC" while the slot reports "slot-rec". The row
        // expects a match, so virtual slots are compared without regard to case, unlike the cable
        // rows below.
        QTest::newRow("virtual slot carrying the live mix")
            << inventory({}, {nativeIdEntry(QStringLiteral("SLOT-REC"))})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("zolv-endpoint:live"))} << true
            << "transport_ready" << "zolv-driver-service" << true << true;
        // The recording endpoint is found, yet the route is not connected, because slot 0 holds
        // the key of another mix. Enumeration and transport are thus reported apart.
        QTest::newRow("virtual slot carrying another mix")
            << inventory({}, {nativeIdEntry(QStringLiteral("slot-rec"))})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("zolv-endpoint:live"))} << false
            << "transport_unavailable" << "zolv-driver-service" << false << true;
        QTest::newRow("cable without its recording endpoint")
            << inventory({cableOutput}, {}) << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("cable"))} << false
            << "recording_endpoint_missing" << "vb-cable-wasapi" << false << false;
        // Differs from the configured "cable-rec" only in case and must count as missing. Making
        // this comparison case-insensitive, like the one for slots, would break this row.
        QTest::newRow("cable recording endpoint compared exactly")
            << inventory({cableOutput}, {nativeIdEntry(QStringLiteral("CABLE-REC"))})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("cable"))} << false
            << "recording_endpoint_missing" << "vb-cable-wasapi" << false << false;
        // An output without a recording endpoint needs none: the route is connected while
        // recordingEndpointEnumerated stays false.
        QTest::newRow("plain physical output")
            << inventory({speakers}, {}) << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("speakers"))} << false
            << "transport_ready" << "system-render" << true << false;
        QTest::newRow("offline physical output")
            << inventory({speakers}, {}) << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("speakers"), false)}
            << false << "transport_unavailable" << "system-render" << false << false;
        // The first binding is offline and its endpoint "gone" is not in the inventory. The second
        // is connected, so it supplies the state and backend, although both remain in the routes
        // list.
        QTest::newRow("connected later route replaces the first")
            << inventory({speakers}, {})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("gone"), false),
                          liveBinding(QStringLiteral("b2"), QStringLiteral("speakers"))}
            << false << "transport_ready" << "system-render" << true << false;
        // Both routes are connected. The speakers come first but have no recording endpoint,
        // whereas the cable's is enumerated, so the backend changes to that of the second route.
        QTest::newRow("between connected routes only enumeration replaces")
            << inventory({speakers, cableOutput}, {nativeIdEntry(QStringLiteral("cable-rec"))})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("speakers")),
                          liveBinding(QStringLiteral("b2"), QStringLiteral("cable"))}
            << false << "transport_ready" << "vb-cable-wasapi" << true << true;
        // Both routes are connected and enumerated, so nothing makes the second better. The
        // backend stays that of the cable; replacing on a tie would show the driver service
        // instead.
        QTest::newRow("an equally good later route leaves the first")
            << inventory({cableOutput}, {nativeIdEntry(QStringLiteral("cable-rec")), nativeIdEntry(QStringLiteral("slot-rec"))})
            << QJsonArray{liveBinding(QStringLiteral("b1"), QStringLiteral("cable")),
                          liveBinding(QStringLiteral("b2"), QStringLiteral("zolv-endpoint:live"))}
            << true << "transport_ready" << "vb-cable-wasapi" << true << true;
    }
    void liveRoutes()
    {
        QFETCH(QJsonObject, devices);
        QFETCH(QJsonArray, bindings);
        QFETCH(bool, slotCarriesLive);
        QFETCH(QString, state);
        QFETCH(QString, backend);
        QFETCH(bool, connected);
        QFETCH(bool, enumerated);

        LiveOutputFacts facts;
        facts.sessionBindings = bindings;
        // A preview binding of the live mix and another mix's binding never make routes.
        QJsonObject preview = liveBinding(QStringLiteral("preview"), QStringLiteral("speakers"));
        // Has the live mix id and an existing endpoint, so the preview flag is the only reason for
        // leaving it out.
        preview.insert(QStringLiteral("preview"), true);
        QJsonObject monitor = liveBinding(QStringLiteral("monitor"), QStringLiteral("speakers"));
        // The reverse case: an ordinary online binding that is left out only because its mix is
        // not the live one.
        monitor.insert(QStringLiteral("mixId"), QStringLiteral("mix-monitor"));
        facts.sessionBindings.append(preview);
        facts.sessionBindings.append(monitor);
        facts.devices = devices;
        facts.nativeEngine = true;
        facts.running = true;
        facts.virtualEndpoint = QJsonObject{{QStringLiteral("sentFrames"), 4800}};
        // A slot names its mix by the 64-bit FNV-1a hash of the mix id, not by the id itself. The
        // section must hash "mix-live" in the same way to find out whether slot 0 carries it.
        facts.slotMixKeys[0] = slotCarriesLive ? zolv::session::fnv1a64(QStringLiteral("mix-live"))
                                               : zolv::session::fnv1a64(QStringLiteral("mix-2"));
        // Only slot 0 exists for the section: other slots answer with an empty endpoint id and are
        // not ready, so a match can come from slot 0 alone.
        facts.slotEndpointId = [](int slot) { return slot == 0 ? QStringLiteral("slot-rec") : QString(); };
        facts.slotReady = [](int slot) { return slot == 0; };
        const QJsonObject status = liveOutputStatus(facts);
        // The two bindings appended above are not in the local bindings array, so equal sizes
        // prove that neither of them made a route.
        QCOMPARE(status.value(QStringLiteral("routes")).toArray().size(), bindings.size());
        QCOMPARE(status.value(QStringLiteral("state")).toString(), state);
        QCOMPARE(status.value(QStringLiteral("backend")).toString(), backend);
        QCOMPARE(status.value(QStringLiteral("connected")).toBool(), connected);
        QCOMPARE(status.value(QStringLiteral("transportConnected")).toBool(), connected);
        QCOMPARE(status.value(QStringLiteral("recordingEndpointEnumerated")).toBool(), enumerated);
        for (const QJsonValue &route : status.value(QStringLiteral("routes")).toArray())
            QCOMPARE(route.toObject().size(), 13);
        // The count 4800 comes from the virtual endpoint's sentFrames, so it is expected only when
        // the chosen route goes through the driver service.
        if (backend == QLatin1String("zolv-driver-service"))
            QCOMPARE(status.value(QStringLiteral("submittedFrames")).toDouble(), 4800.0);
    }

    // Default facts still give the full set of members, with "unbound" and an empty routes array,
    // so a reader need not handle missing keys.
    void noLiveBindingIsTheDefault()
    {
        const QJsonObject status = liveOutputStatus(LiveOutputFacts());
        QCOMPARE(status.size(), 12);
        QCOMPARE(status.value(QStringLiteral("state")), QJsonValue(QStringLiteral("unbound")));
        QCOMPARE(status.value(QStringLiteral("routes")), QJsonValue(QJsonArray()));
    }

    void fallbackSinkWithoutRoutes()
    {
        LiveOutputFacts facts;
        // Running without any binding: the status is then built from the fallback sink, and the
        // endpoint id is taken from outputId since there is no route to supply one.
        facts.running = true;
        facts.outputId = QStringLiteral("speakers");
        facts.fallbackSink = FallbackSinkFacts{true, true, 1500.0};
        QJsonObject status = liveOutputStatus(facts);
        QCOMPARE(status.value(QStringLiteral("state")), QJsonValue(QStringLiteral("transport_ready")));
        QCOMPARE(status.value(QStringLiteral("backend")), QJsonValue(QStringLiteral("system-render")));
        QCOMPARE(status.value(QStringLiteral("endpointId")), QJsonValue(QStringLiteral("speakers")));
        QCOMPARE(status.value(QStringLiteral("processedUs")).toDouble(), 1500.0);
        // Only the health changes between the two calls, and that alone turns "transport_ready"
        // into "transport_unavailable" while the engine still counts as running.
        facts.fallbackSink.healthy = false;
        status = liveOutputStatus(facts);
        QCOMPARE(status.value(QStringLiteral("state")), QJsonValue(QStringLiteral("transport_unavailable")));
    }

    void soundEffectSlots()
    {
        std::vector<SoundEffectSlotFacts> slotFacts(8);
        // This slot plays but has source id 0 and empty lists, so it appears among the active
        // effects and not among the wired slots. The six slots left at their defaults appear in
        // neither list.
        slotFacts[2] = SoundEffectSlotFacts{7, true, true, false, 0, {}, {}};
        // The sound has stopped, its chain still rings out.
        slotFacts[5] = SoundEffectSlotFacts{9, false, false, true, 18446744073709551615ULL, {1, 2}, {3}};
        const QJsonArray active = activeEffectsState(slotFacts);
        // "slot" is the index in the vector, not part of the facts, so the order of the input
        // fixes the slot numbers.
        QCOMPARE(active, (QJsonArray{QJsonObject{{QStringLiteral("id"), 7}, {QStringLiteral("preview"), true}, {QStringLiteral("slot"), 2}}}));
        const QJsonArray wired = effectSlotsState(slotFacts);
        // Only slot 5 is wired. It is listed although playing is false, because its chain is still
        // attached while the tail runs out.
        QCOMPARE(wired.size(), 1);
        const QJsonObject slot = wired.at(0).toObject();
        QCOMPARE(slot.value(QStringLiteral("slot")).toInt(), 5);
        QCOMPARE(slot.value(QStringLiteral("playing")), QJsonValue(false));
        QCOMPARE(slot.value(QStringLiteral("tailWaiting")), QJsonValue(true));
        // The largest 64-bit id is written as a string, since a double could not hold all its
        // digits. The channel ids are strings for the same reason of form.
        QCOMPARE(slot.value(QStringLiteral("sourceId")), QJsonValue(QStringLiteral("18446744073709551615")));
        QCOMPARE(slot.value(QStringLiteral("channels")), QJsonValue(QJsonArray{QStringLiteral("1"), QStringLiteral("2")}));
        // Counts the sounds that play, so slot 5, which only waits for its tail, is not included.
        QCOMPARE(playingEffectCount(slotFacts), 1);
    }

    // Blocks in turn through one section, each against the buses written afresh: a change of the
    // output levels alone, of a source, a module, an equaliser offset or the speech probability, on
    // either bus, and back.
    void busMetersSectionFollowsEveryReading()
    {
        zolv::audio::VoiceChainMeterBlock monitor;
        monitor.output = {0.5f, 0.25f, 0.125f, 0.0625f};
        zolv::audio::VoiceChainMeterBlock live;
        live.output = {0.1f, 0.1f, 0.1f, 0.1f};
        // One section object lives through the whole slot, because the test is about what it keeps
        // between calls. A new object per step would write both buses each time and lose the build
        // counts.
        BusMetersSection section;
        // This first call is also what accounts for the first 2 in the build totals below, one for
        // each bus.
        QCOMPARE(QString::fromUtf8(section.text(monitor, live)), QString::fromUtf8(busMetersText(monitor, live)));
        // The changes run in order and add up, as the lambdas modify the two blocks by reference.
        // The first touches only output levels; the next four alternate between monitor and live;
        // the last resets both blocks, each of which then differs from its previous readings.
        const std::function<void()> changes[] = {
            [&] { monitor.output.peakLeft = 0.75f; live.output.rmsRight = 0.2f; },
            [&] { monitor.sources[zolv::audio::VoiceChainSourceMic].peakRight = 0.3f; },
            [&] { live.modules[3].gainReductionDb = 4.5f; },
            [&] { monitor.eqDynamicDb[5] = -1.5f; },
            [&] { live.denoiseSpeechProbability = 0.5f; },
            [&] { monitor = {}; live = {}; },
        };
        for (const auto &change : changes) {
            change();
            // Comparing with a freshly written text after every change catches a kept piece that
            // should have been written again. The build counts alone would not show stale content.
            QCOMPARE(QString::fromUtf8(section.text(monitor, live)), QString::fromUtf8(busMetersText(monitor, live)));
        }
        // The first block wrote both buses, the output levels alone wrote nothing more, and each later
        // change one bus (the last both).
        QCOMPARE(section.builds(), 2 + 4 + 2);
        // The same readings from a session graph's blocks: both buses written again, saying that the
        // voice chain's modules were not metered; and back.
        QCOMPARE(QString::fromUtf8(section.text(monitor, live, false)), QString::fromUtf8(busMetersText(monitor, live, false)));
        // The readings are unchanged and only the third argument differs, so that flag has to be
        // part of what the section compares: 8 becomes 10, and switching back below makes 12.
        QCOMPARE(section.builds(), 2 + 4 + 2 + 2);
        for (const char *bus : {"monitor", "live"})
            QCOMPARE(busMetersState(monitor, live, false).value(QLatin1String(bus)).toObject().value(QStringLiteral("modulesMetered")),
                     QJsonValue(false));
        QCOMPARE(QString::fromUtf8(section.text(monitor, live)), QString::fromUtf8(busMetersText(monitor, live)));
        QCOMPARE(section.builds(), 2 + 4 + 2 + 4);
    }

    void busMetersFollowTheBlockLayout()
    {
        zolv::audio::VoiceChainMeterBlock monitor;
        // The block order is peak left, peak right, RMS left, RMS right. These values are powers
        // of two, exact in float and double alike, so they can be compared directly with the
        // decimal literals below.
        monitor.output = {0.5f, 0.25f, 0.125f, 0.0625f};
        monitor.sources[zolv::audio::VoiceChainSourceSystem] = {0.1f, 0.2f, 0.3f, 0.4f};
        monitor.modules[5].gainReductionDb = 3.0f;
        monitor.eqDynamicDb[0] = -2.0f;
        monitor.truePeak = {0.9f, 0.8f};
        monitor.denoiseSpeechProbability = 0.75f;
        // The second block is left at its defaults, as only the monitor bus is read here.
        const QJsonObject bus = busMetersState(monitor, {}).value(QStringLiteral("monitor")).toObject();
        QCOMPARE(bus.value(QStringLiteral("peak")), QJsonValue(QJsonArray{0.5, 0.25}));
        QCOMPARE(bus.value(QStringLiteral("rms")), QJsonValue(QJsonArray{0.125, 0.0625}));
        // The float reading is widened to double, which gives a value slightly off 0.2. The
        // expected side therefore uses double(0.2f) and not the literal 0.2.
        QCOMPARE(bus.value(QStringLiteral("sources")).toObject().value(QStringLiteral("system")).toObject()
                     .value(QStringLiteral("peak")).toArray().at(1).toDouble(), double(0.2f));
        const QJsonArray modules = bus.value(QStringLiteral("modules")).toArray();
        QCOMPARE(modules.size(), 6);
        QCOMPARE(modules.at(5).toObject().value(QStringLiteral("gainReductionDb")).toDouble(), 3.0);
        QCOMPARE(bus.value(QStringLiteral("eqDynamicDb")).toArray().size(), 6);
        QCOMPARE(bus.value(QStringLiteral("truePeak")).toArray().at(0).toDouble(), double(0.9f));
        QCOMPARE(bus.value(QStringLiteral("denoiseSpeechProbability")).toDouble(), 0.75);
        QCOMPARE(bus.value(QStringLiteral("modulesMetered")), QJsonValue(true));
        // 480 samples read as 10 ms, so the conversion counts 48 samples to the millisecond.
        QCOMPARE(latencyMs(480), 10.0);

        // Written straight to text: Qt's text of the document it reads back as, byte for byte, with
        // readings Qt writes in other forms.
        zolv::audio::VoiceChainMeterBlock live;
        // Awkward readings on purpose: JSON has no NaN or infinity, and Qt writes null for them;
        // minus zero has a sign to keep or drop; and 1e-40 lies below the smallest normal float.
        live.output = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f, 1e-40f};
        live.modules[0].input = {0.1f, 3e38f, 0, 1};
        live.eqDynamicDb[2] = -std::numeric_limits<float>::infinity();
        live.compressorReductionDb = 12.0f;
        live.duckReductionDb = 0.3f;
        const QByteArray text = busMetersText(monitor, live);
        // The direct writer must match Qt's compact output exactly, including key order and number
        // format. A member added to busMetersState must therefore also be added to busMetersText,
        // at its sorted place.
        QCOMPARE(QString::fromUtf8(text),
                 QString::fromUtf8(QJsonDocument(busMetersState(monitor, live)).toJson(QJsonDocument::Compact)));
        // Eight peaks are four sources with a left and a right value each. The list again mixes in
        // NaN, minus zero and a very small number to test their written form.
        const std::array<float, 8> peaks{0.1f, std::numeric_limits<float>::quiet_NaN(), 0, 1, 2.5f, -0.0f, 1e-30f, 0.75f};
        QCOMPARE(QString::fromUtf8(sourceMetersText(peaks)),
                 QString::fromUtf8(QJsonDocument(sourceMetersState(peaks)).toJson(QJsonDocument::Compact)));
        // The system source reads entries 4 and 5 of the array, 2.5 and -0.0. Minus zero compares
        // equal to 0, so the plain 0 matches.
        QCOMPARE(sourceMetersState(peaks).value(QStringLiteral("system")).toObject().value(QStringLiteral("peak")),
                 QJsonValue(QJsonArray{2.5, 0}));
    }
};

} // namespace test_state_document_sections

// Runs the slots under a QCoreApplication, without a GUI. The generated moc code included next
// needs the complete class, so it stays last.
QTEST_GUILESS_MAIN(test_state_document_sections::TestStateDocumentSections)
#include "test_state_document_sections.moc"
