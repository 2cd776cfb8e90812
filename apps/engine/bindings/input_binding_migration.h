#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The input binding records of earlier versions and their one-time fixes. Pure; any thread.

namespace zolv::engine {

// Bindings from device sources that still carry their endpoint and channels in their identity
// ("<endpoint id>#channels=<left>,<right>"). Sets `found` when any device source has an identity.
// False with the refusal when an identity does not read as one.
bool legacyInputBindings(const QJsonObject &document, QJsonArray &bindings, bool &found, QString &error);

// Folds the microphone's stereo binding on the desktop mixer interface whose microphone input is one
// channel to its first channel. True when a binding changed.
bool foldMonoMicrophoneBindings(const QJsonObject &document, QJsonArray &bindings);

// The application selections of the document's application sources that match the stored ones; when
// nothing is stored, each source's own identity counts as stored.
QJsonObject matchingApplicationSelections(const QJsonObject &document, const QJsonObject &stored);
QJsonObject applicationIdentities(const QJsonObject &document);

} // namespace zolv::engine
