#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The effect catalog: every effect type the engine offers, built once per process from the
// fifteen built-in types, the two embedded effect package manifests and the oss.* module
// descriptors, then handed out as copies. Any thread; the first caller builds it.
namespace zolv::session {

inline constexpr char16_t kFreeEffectsManifestPath[] = u":/zolv/modules/effects/free/manifest.json";
inline constexpr char16_t kVoiceModuleManifestPath[] = u":/zolv/modules/resources/pro/module-manifest.json";

// A copy of the process-wide catalog: {contractVersion, packages, effects, thirdPartyAvailable},
// or the failure form {effects: [], thirdPartyAvailable: false, error}.
QJsonObject effectCatalog();

// The catalog entry of a "free." or "pro." type id, or an empty object. Other ids never touch
// (or build) the catalog.
QJsonObject findCatalogEffect(const QString &typeId);

// Builds the catalog from the embedded manifests, registering the library's Qt resources first.
QJsonObject buildEffectCatalog();

// Builds a catalog from the given manifest files; buildEffectCatalog passes the embedded ones.
QJsonObject assembleEffectCatalog(const QString &freeManifestPath, const QString &voiceManifestPath);

// The module entries "oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor",
// "oss.deesser", "oss.reverb" and "oss.limiter", in that order.
QJsonArray openSourceCatalogEntries();

}  // namespace zolv::session
