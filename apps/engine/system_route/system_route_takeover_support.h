/*
 * Gives the takeover code one spelling for its string constants, plus three inline helpers that
 * look up a JSON entry, read one field and build a failure reply. None of the helpers keeps state
 * or reports an error: a missing or wrongly typed field reads as an empty value.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace zolv::engine {

// The system route takeover's state names, keys and small JSON helpers, shared by its start, poll,
// restore and status files (system_route_takeover_*.cpp); nothing else includes it.

inline const QString kDeviceIdKey = QStringLiteral("deviceId");
inline const QString kStateOff = QStringLiteral("off");
inline const QString kStateAcquiring = QStringLiteral("acquiring");
inline const QString kStateAcquiringPaused = QStringLiteral("acquiring-paused");
inline const QString kStateStarting = QStringLiteral("starting");
inline const QString kStatePaused = QStringLiteral("paused");
inline const QString kStateActive = QStringLiteral("active");
inline const QString kStateCapturingMuted = QStringLiteral("capturing-muted");
inline const QString kStateWaiting = QStringLiteral("waiting");
inline const QString kStateError = QStringLiteral("error");
inline const QString kStateRollback = QStringLiteral("rollback-required");

inline const QString kMonitorBindingName = QStringLiteral("binding-monitor");
inline const QString kMonitorMixName = QStringLiteral("mix-monitor");
inline const QString kLiveMixName = QStringLiteral("mix-live");
inline const QString kSystemSourceName = QStringLiteral("source-system");

// Returns a copy of the first entry with the id, so later duplicates are ignored. An empty object
// means that nothing matched.
inline QJsonObject objectWithId(const QJsonArray &entries, const QString &id)
{
    for (const QJsonValue &entry : entries)
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

// An absent or non-text state comes back as an empty string, which equals none of the state names
// above.
inline QString captureState(const QJsonObject &facts)
{
    return facts.value(QStringLiteral("captureState")).toString();
}

// The text "busy" gives {"ok": false, "error": "busy"}.
inline QJsonObject refusal(const QString &text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

} // namespace zolv::engine
