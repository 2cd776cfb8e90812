/*
 * Builds the starting document from one table of built-in entries. Each entry yields a source, a
 * channel that refers to it and one send per target mix, and their ids are all composed from the
 * entry's key. The record makers supply the base records and the loops then set the members that
 * differ. Sends are grouped by mix, the monitor's before those of the live mix.
 */
#include "core/session/document/default_session_document.h"

#include "core/session/effects/effect_record.h"
#include "core/session/common/field_checks.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_limits.h"

#include <QJsonArray>

#include <array>
#include <cmath>

namespace zolv::session {

namespace {

struct BuiltinSource {
    const char *key;
    const char16_t *name;
    const char *kind;
    const char *identity;
    // Linear send level, as the engine's mix targets hold it (a 32-bit float).
    float sendLevel;
};

// The key does more than name a row: "music" gives "source-music", "channel-music" and
// "send-music-monitor", and is the channel's icon as well. The text "mic" is also compared below
// to set the microphone flag and to add the voice effect.
const std::array<BuiltinSource, 4> kBuiltinSources{{
    {"mic", u"麦克风", "device", "", 1.0f},
    {"music", u"音乐", "application", "", 0.5f},
    {"system", u"系统音源", "virtual", "builtin:system", 0.7f},
    {"effects", u"音效", "effects", "builtin:effects", 0.7f},
}};

// The mixes that get sends, in the order their sends are listed.
const std::array<const char *, 2> kSendTargets{"monitor", "live"};

constexpr float kMixLevel = 0.8f;

double levelDb(float linear)
{
    // The factor 20 is the one for amplitudes: 1.0 gives 0 dB and 0.5 about -6.02 dB. Levels must
    // be above zero, since 0 would give minus infinity, which JSON cannot express.
    return 20.0 * std::log10(static_cast<double>(linear));
}

} // namespace

QJsonObject buildDefaultSessionDocument()
{
    QJsonArray sources;
    QJsonArray channels;
    for (const BuiltinSource &builtin : kBuiltinSources) {
        const QString key = QString::fromLatin1(builtin.key);
        const QString name = QString::fromUtf16(builtin.name);
        QJsonObject source = makeSourceRecord(QStringLiteral("source-") + key, name);
        source.insert(QStringLiteral("kind"), QString::fromLatin1(builtin.kind));
        source.insert(QStringLiteral("identity"), QString::fromLatin1(builtin.identity));
        source.insert(QStringLiteral("microphone"), key == u"mic");
        sources.append(source);

        QJsonObject channel = makeChannelRecord(QStringLiteral("channel-") + key, name);
        channel.insert(QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-") + key});
        channel.insert(QStringLiteral("icon"), key);
        channels.append(channel);
    }

    QJsonArray mixes{
        makeMixRecord(QStringLiteral("mix-monitor"), QStringLiteral("耳机")),
        makeMixRecord(QStringLiteral("mix-capture"), QStringLiteral("采集卡")),
        makeMixRecord(QStringLiteral("mix-live"), QStringLiteral("直播")),
    };

    QJsonArray sends;
    for (const char *target : kSendTargets) {
        const QString mixKey = QString::fromLatin1(target);
        const QString mixId = QStringLiteral("mix-") + mixKey;
        for (const BuiltinSource &builtin : kBuiltinSources) {
            const QString key = QString::fromLatin1(builtin.key);
            QJsonObject send = makeSendRecord(QStringLiteral("send-") + key + u'-' + mixKey);
            send.insert(QStringLiteral("channelId"), QStringLiteral("channel-") + key);
            send.insert(QStringLiteral("mixId"), mixId);
            send.insert(QStringLiteral("gainDb"), levelDb(builtin.sendLevel));
            if (key == u"mic") {
                const QJsonObject voice = makeEffectRecord(QStringLiteral("voice-") + mixKey, QStringLiteral("voice"));
                send.insert(QStringLiteral("effects"), QJsonArray{voice});
            }
            sends.append(send);
        }
        // Each entry of kSendTargets needs a mix record with the matching id in the list above,
        // because the index is used as it comes. "mix-capture" is no target and keeps the gain of
        // its new record.
        const int mixIndex = indexOfId(mixes, mixId);
        // at() hands out a copy, so the changed mix has to be put back with replace().
        QJsonObject mix = mixes.at(mixIndex).toObject();
        mix.insert(QStringLiteral("gainDb"), levelDb(kMixLevel));
        mixes.replace(mixIndex, mix);
    }

    return QJsonObject{
        {QStringLiteral("schema"), kSessionSchemaVersion},
        {QStringLiteral("sources"), sources},
        {QStringLiteral("channels"), channels},
        {QStringLiteral("sends"), sends},
        {QStringLiteral("mixes"), mixes},
    };
}

QJsonObject defaultSessionDocument()
{
    return buildDefaultSessionDocument();
}

} // namespace zolv::session
