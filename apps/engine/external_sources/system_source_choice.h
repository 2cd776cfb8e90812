#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace zolv::engine {

// The automatic system source's device choice over the device inventory, and the check and repair
// of its wiring in the session document. Pure functions; any thread.

// The three candidate classes of the device choice.
struct SystemSourceCandidates
{
    QString notOwnDefault;  // the system default, when it is not one of the engine's own outputs
    QString anyDefault;     // the system default in any case
    QString speakerLike;    // the first speaker-like output that is not a USB mixer console
    // The first of the classes that is filled; empty when none is.
    QString chosen() const;
};

// A record's "id" is the standard Base64 of its UTF-8 "nativeId": strict decoding gives a non-empty
// text without a zero byte that reads back as "nativeId" and encodes to the same bytes.
bool hasConsistentEndpointId(const QJsonObject &record);

// USB mixer consoles whose playback side is named like speakers but carries the mixer's own
// return; capturing it would take the whole console mix.
bool isUsbMixerConsoleName(const QString &name);

// The record's "id" when it may carry the automatic system source, else an empty text.
QString systemSourceCandidate(const QStringList &ownEndpoints, const QJsonObject &record, bool allowOwnEndpoint,
                              bool requireDefault);

// The native ids of the outputs an input records through the sound server's graph (the inventory's
// "serverRecordings"): what is played there comes back through that input.
QStringList recordedOutputNativeIds(const QJsonObject &inventory);

// Walks the inventory outputs in order and fills each class with its first passing output; an
// output an input records (`recordedOutputs`, native ids) is never one.
SystemSourceCandidates chooseSystemSourceCandidates(const QJsonArray &outputs, const QStringList &ownEndpoints,
                                                    const QStringList &recordedOutputs = {});

// The lower-case hexadecimal SHA-256 of the compact JSON text of the inventory's outputs.
QString outputsDigest(const QJsonArray &outputs);

// The change key of the device choice: stop generation | binding revision | default id | digest of
// the compact outputs array.
QString systemSourceSelectionKey(std::uint64_t audioStopGeneration, std::uint64_t bindingRevision,
                                 const QString &defaultOutputId, const QJsonArray &outputs);
// The same key over the outputs' digest (outputsDigest) made before.
QString systemSourceSelectionKey(std::uint64_t audioStopGeneration, std::uint64_t bindingRevision,
                                 const QString &defaultOutputId, const QString &outputsDigest);

// Checks that the session feeds "source-system" into exactly one dedicated channel with at most one
// send to each of the monitor and live mixes; repairs a system source turned into an application
// without identity. `patched` receives the checked (and perhaps repaired) document. False with the
// user text.
bool patchSystemSourceSession(const QJsonObject &session, QJsonObject &patched, QString &error);

} // namespace zolv::engine
