#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

// The effect package registry that the catalog builder fills while it builds the effect catalog,
// and the manifest reader that registers one package into it, all or nothing.
namespace zolv::session {

struct EffectPackageRegistry {
    QJsonObject effects;   // typeId -> catalog entry
    QJsonObject packages;  // packageId -> the manifest's "version" as given
    QStringList order;     // typeIds in registration order

    // {contractVersion 1, packages, effects in registration order, thirdPartyAvailable false}.
    QJsonObject catalogSummary() const;
};

// Checks one manifest and registers it. Resets error first; on refusal returns false with one
// fixed message in error and leaves the registry exactly as it was.
bool readEffectPackageManifest(EffectPackageRegistry &registry, const QJsonObject &manifest,
                               const QSet<QString> &hostTypes, QString &error);

// Reads a manifest file (a path or a Qt resource) whole and registers it. A file that cannot be
// opened, does not parse or is no JSON object gives false with error left untouched.
bool loadEffectPackageResource(EffectPackageRegistry &registry, QString &error, const QString &path,
                               const QSet<QString> &hostTypes);

}  // namespace zolv::session
