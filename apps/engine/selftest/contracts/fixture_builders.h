#pragma once

#include "apps/engine/devices/discovery/endpoint_roles.h"

#include <QJsonObject>
#include <QString>

#include <string>

namespace zolv::engine::contracts {

// The render (0) and capture (1) flows of a fixture endpoint.
inline constexpr int kRenderFlow = 0;
inline constexpr int kCaptureFlow = 1;

// One native endpoint fact: the id, the flow and the linked endpoint id (may be empty), with its
// flow confirmed as one side of a virtual cable and every other field clear.
EndpointRole makeFixtureEndpointRole(const std::u16string &id, int flow, const std::u16string &linkedId);

// The engine's device id of a native id: its UTF-8 bytes through the inventory's own id encoding.
QString fixtureDeviceId(const QString &nativeId);

// An inventory entry of a stereo device in the engine format, named "Zolv" when virtual and
// "Physical fixture" otherwise.
QJsonObject makeFixtureDevice(const QString &nativeId, bool isVirtual);

// An input or output binding of the fixtures.
QJsonObject inputBinding(const QString &sourceId, const QString &endpointId, int left, int right);
QJsonObject outputBinding(const QString &id, const QString &mixId, const QString &endpointId, int left, int right);

// The session document a factory scene template (or the plain template) becomes once normalised;
// false when normalisation refuses.
bool normalisedFactoryScene(const QString &name, QJsonObject &document);
bool normalisedPlainScene(const QString &name, QJsonObject &document);

} // namespace zolv::engine::contracts
