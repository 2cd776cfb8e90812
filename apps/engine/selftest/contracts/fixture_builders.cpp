/*
 * Builds the endpoint facts, device records, bindings and scene documents that contracts feed to
 * the engine. Device ids and scene documents go through the engine's own id, template and
 * normalising functions, while the other values are written out here. The builders keep no state,
 * so each call gives an independent value that a contract may alter.
 */
#include "apps/engine/selftest/contracts/fixture_builders.h"

#include "apps/engine/devices/discovery/device_discovery.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"

namespace zolv::engine::contracts {

namespace {

QJsonObject stereoFormat()
{
    return QJsonObject{{QStringLiteral("channels"), 2}};
}

bool normalised(const QJsonObject &scene, QJsonObject &document)
{
    QString error;
    // An empty template gives false before the normaliser runs, which leaves the document as it
    // was. The normaliser's error text is dropped; callers get only the verdict.
    return !scene.isEmpty() && session::normalizeSessionDocument(document, scene, error);
}

} // namespace

// Any flow other than kCaptureFlow makes a render entry. The multichannel flag keeps its default,
// so a caller that needs it sets it afterwards.
EndpointRole makeFixtureEndpointRole(const std::u16string &id, int flow, const std::u16string &linkedId)
{
    EndpointRole entry;
    entry.id = id;
    entry.capture = flow == kCaptureFlow ? 1 : 0;
    entry.linkedEndpointId = linkedId;
    // The engine's facts confirm an endpoint's flow as a side of a virtual cable with this flag.
    entry.virtualCable = 1;
    return entry;
}

QString fixtureDeviceId(const QString &nativeId)
{
    // Bindings that take their endpoint id from here match the device built from the same native
    // id.
    return inventoryDeviceId(nativeId.toUtf8());
}

QJsonObject makeFixtureDevice(const QString &nativeId, bool isVirtual)
{
    // Only the name and the virtual flag depend on isVirtual; both kinds are unblocked and share
    // one two-channel format.
    return QJsonObject{{QStringLiteral("id"), fixtureDeviceId(nativeId)},
                       {QStringLiteral("nativeId"), nativeId},
                       {QStringLiteral("name"), isVirtual ? QStringLiteral("Zolv") : QStringLiteral("Physical fixture")},
                       {QStringLiteral("virtual"), isVirtual},
                       {QStringLiteral("routingBlocked"), false},
                       {QStringLiteral("supportsEngineFormat"), true},
                       {QStringLiteral("preferredFormat"), stereoFormat()},
                       {QStringLiteral("engineFormat"), stereoFormat()}};
}

QJsonObject inputBinding(const QString &sourceId, const QString &endpointId, int left, int right)
{
    // Nothing is checked here, so a contract can also build a binding that must be refused, such
    // as one with a negative channel.
    return QJsonObject{{QStringLiteral("sourceId"), sourceId},
                       {QStringLiteral("endpointId"), endpointId},
                       {QStringLiteral("left"), left},
                       {QStringLiteral("right"), right}};
}

QJsonObject outputBinding(const QString &id, const QString &mixId, const QString &endpointId, int left, int right)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("mixId"), mixId},
                       {QStringLiteral("endpointId"), endpointId},
                       {QStringLiteral("left"), left},
                       {QStringLiteral("right"), right}};
}

bool normalisedFactoryScene(const QString &name, QJsonObject &document)
{
    return normalised(session::buildFactorySceneTemplate(name), document);
}

bool normalisedPlainScene(const QString &name, QJsonObject &document)
{
    return normalised(session::buildSceneTemplate(name), document);
}

} // namespace zolv::engine::contracts
