#pragma once

// Preset documents of every version for the preset tests, built from the session model's own
// defaults so that each starts valid and a test changes one thing.

#include "apps/desktop/presets/panel_settings.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace preset_samples {

inline QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QJsonObject defaultPanel()
{
    return QJsonObject::fromVariantMap(zolv::desktop::defaultVoiceChainParameters());
}

inline QJsonObject legacyPreset(const QString &name = QStringLiteral("Chat"), int version = 4)
{
    return {{"format", "zolv-preset"}, {"version", version}, {"name", name}, {"monitor", defaultPanel()}, {"live", defaultPanel()}};
}

inline QJsonObject sessionPreset(const QString &name = QStringLiteral("Chat"),
                                 const QJsonObject &session = zolv::session::defaultSessionDocument())
{
    return {{"format", "zolv-preset"}, {"version", 5}, {"name", name}, {"session", session}};
}

// Routing that binds nothing, valid with any session.
inline QJsonObject emptyRouting()
{
    return {{"audioMode", "shared"}, {"inputs", QJsonArray()},  {"outputs", QJsonArray()},   {"preview", QJsonObject()},
            {"previewGain", 1},      {"previewLive", false},    {"previewMix", ""},          {"previewMuted", false}};
}

inline QJsonObject workspacePreset(const QString &name = QStringLiteral("Desk"))
{
    QJsonObject preset = sessionPreset(name);
    preset.insert("version", 6);
    preset.insert("routing", emptyRouting());
    return preset;
}

inline QString classIdOf(int index)
{
    return QStringLiteral("%1").arg(index, 32, 16, QLatin1Char('0')).toUpper();
}

// A stored-state reference record of the plug-in state store.
inline QJsonObject stateReference(int index, qint64 byteLength = 1000)
{
    return {{"byteLength", double(byteLength)},
            {"classId", classIdOf(index)},
            {"kind", "zolv-plugin-state"},
            {"purpose", "vst3-opaque-state"},
            {"sha256", QStringLiteral("%1").arg(index, 64, 16, QLatin1Char('0'))},
            {"version", 1}};
}

inline QJsonObject hostedEffect(const QString &id, const QString &classId, const QJsonValue &state)
{
    const QJsonObject parameters{{"modulePath", "/plug-ins/Echo.vst3"}, {"classId", classId}, {"name", "Echo"},
                                 {"latencyFrames", 0}, {"tailFrames", 0}, {"values", QJsonObject()},
                                 {"state", state}, {"sidechainChannelId", ""}};
    return {{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}};
}

// The default session with `count` hosted effects spread over added channels, 16 per chain;
// effect i refers to the stored state reference(i).
template <typename Reference>
QJsonObject sessionWithReferences(int count, Reference reference)
{
    QJsonObject session = zolv::session::defaultSessionDocument();
    QJsonArray channels = session.value("channels").toArray();
    for (int first = 0, chain = 0; first < count; first += 16, ++chain) {
        QJsonObject channel = zolv::session::makeChannelRecord(QStringLiteral("channel-hosted-%1").arg(chain),
                                                               QStringLiteral("Hosted %1").arg(chain));
        QJsonArray effects;
        for (int index = first; index < std::min(count, first + 16); ++index) {
            const QJsonObject record = reference(index);
            effects.append(hostedEffect(QStringLiteral("hosted-%1").arg(index), record.value("classId").toString(), record));
        }
        channel.insert("effects", effects);
        channels.append(channel);
    }
    session.insert("channels", channels);
    return session;
}

// The session with its first channel under another name.
inline QJsonObject withFirstChannelNamed(QJsonObject session, const QString &name)
{
    QJsonArray channels = session.value("channels").toArray();
    QJsonObject first = channels.first().toObject();
    first.insert("name", name);
    channels.replace(0, first);
    session.insert("channels", channels);
    return session;
}

// About 64 KiB of session: 60 more device sources with long identities, which the session model
// checks cheaply. 64 presets of it fill most of a 4 MiB library.
inline QJsonObject largeSession()
{
    QJsonObject session = zolv::session::defaultSessionDocument();
    QJsonArray sources = session.value("sources").toArray();
    for (int index = 0; index < 60; ++index) {
        QJsonObject source = zolv::session::makeSourceRecord(QStringLiteral("source-long-%1").arg(index), QStringLiteral("Long"));
        source.insert("identity", QStringLiteral("%1-").arg(index) + QString(860, QLatin1Char('d')));
        sources.append(source);
    }
    session.insert("sources", sources);
    return session;
}

} // namespace preset_samples
