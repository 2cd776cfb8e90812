#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zolv::engine {

// The pure checks over a "sessionEdit" or "sessionCommit" request that decide its road to the
// running graph (a removal through the session patch, a live level, limiter or parameter command,
// or a full application) and whether the outputs are flushed afterwards. Key sets are compared
// exactly and case-sensitively; key order plays no part. Any thread; nothing is kept.

// An edit that can only take something out of the running audio: a removal named by its
// identifiers alone, or an update that only switches objects on or off (or changes a mix's
// excluded sources).
bool isSessionRemovalEdit(const QJsonObject &arguments);

// Every key is "gainDb" or "muted" (true for none; the caller demands at least one).
bool isLevelsOnlyPatch(const QStringList &patchKeys);

// A "mix.update" whose patch sets the protection's "enabled" to a boolean and changes nothing else
// of the mix's stored protection (whether "enabled" changes is not asked).
bool isProtectionEnableOnlyEdit(const QString &op, const QString &action, bool exactKeys, const QStringList &patchKeys,
                                const QJsonObject &document, const QJsonObject &arguments, const QJsonObject &patch);

// Every key is "strength" or "residualAttenuationDb" (true for none).
bool isDenoiseOnlyPatch(const QStringList &parameterKeys);

// Some binding in the range is the monitor binding ("binding-monitor") of this endpoint.
bool hasMonitorBindingFor(QJsonArray::const_iterator first, QJsonArray::const_iterator last, const QString &endpointId);

// What one request is, as its road and its flush decision read it.
struct SessionEditShape
{
    bool commit = false;      // op "sessionCommit" (no action, no patch)
    QString action;           // "" for a commit
    QJsonObject patch;        // the arguments' "patch" when it is an object
    bool exactKeys = false;   // the arguments are exactly "action", "id" and "patch"
    bool levelsOnly = false;
    bool limiterEnableOnly = false;
    bool removal = false;     // a sessionEdit that isSessionRemovalEdit accepts

    // `document`: the current session document (the stored protection of the mix).
    static SessionEditShape of(const QString &op, const QJsonObject &arguments, const QJsonObject &document);

    // A plain removal of a source, channel, send or mix that is not named by its id alone.
    bool isRefusedRemoval() const;
    // An "effect.update" whose patch holds exactly "parameters".
    bool isParametersOnly() const;
    // Whether the change ends with an output flush.
    bool needsOutputFlush() const;
    // Whether a level change outside the live level road moves the selected application's render.
    bool movesApplicationRender() const;
};

} // namespace zolv::engine
