#pragma once

// What the two restart tests of the monitor's voice chain share: the tone they feed, the session
// change that puts the panel's voice chain into the graph, and the voice patches they send.

#include "core/session/effects/effect_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace fixture {

// -40 dBFS: far below every dynamics stage's threshold, so the chain's gain is its only change.
constexpr float kVoiceToneAmplitude = 0.01f;
constexpr double kGainTwoDb = 6.0206; // 20 log10 2

inline QString compactText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The document with the built-in voice effect as the only effect of the microphone's monitor send:
// the panel's monitor voice chain plays in the graph there.
inline QJsonObject withMonitorVoiceEffect(QJsonObject document)
{
    QJsonArray sends = document.value(QStringLiteral("sends")).toArray();
    for (qsizetype index = 0; index < sends.size(); ++index) {
        QJsonObject send = sends.at(index).toObject();
        if (send.value(QStringLiteral("id")) != QJsonValue(QStringLiteral("send-mic-monitor")))
            continue;
        send.insert(QStringLiteral("effects"),
                    QJsonArray{zolv::session::makeEffectRecord(QStringLiteral("voice-monitor"), QStringLiteral("voice"))});
        sends.replace(index, send);
    }
    document.insert(QStringLiteral("sends"), sends);
    return document;
}

// "voicePatch" arguments for the monitor. The reverb's modulated tail beats against the dry tone, so
// it is switched off before the first reading; the chain is then linear at the tone's level.
inline QJsonObject monitorVoicePatch(const QJsonObject &values)
{
    return QJsonObject{{QStringLiteral("bus"), QStringLiteral("monitor")}, {QStringLiteral("values"), values}};
}
inline QJsonObject dryMonitorVoice()
{
    return monitorVoicePatch(QJsonObject{{QStringLiteral("reverb"), false}});
}
// Voice gain 2 and the third band's Q 2.
inline QJsonObject doubledMonitorVoice()
{
    return monitorVoicePatch(QJsonObject{{QStringLiteral("gain"), 2},
                                         {QStringLiteral("eqQ"), QJsonArray{0.707, 0.707, 2.0, 0.707, 0.707, 0.707}}});
}

} // namespace fixture
