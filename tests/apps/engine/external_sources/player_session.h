#pragma once

// A session document with independent application sources: the default document plus, for each
// entry, an application source of that program in a channel of its own that sends to the monitor.

#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <utility>
#include <vector>

namespace fixture {

inline QJsonObject recordById(const QJsonObject &document, const QString &array, const QString &id)
{
    for (const QJsonValue &entry : document.value(array).toArray())
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

// `sources`: (source id, program identity) pairs; the channel is "channel-<id>", the send
// "send-<id>-monitor".
inline QJsonObject playerSession(const std::vector<std::pair<QString, QString>> &sources)
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    const QJsonObject music = recordById(document, QStringLiteral("sources"), QStringLiteral("source-music"));
    const QJsonObject musicChannel = recordById(document, QStringLiteral("channels"), QStringLiteral("channel-music"));
    const QJsonObject musicSend = recordById(document, QStringLiteral("sends"), QStringLiteral("send-music-monitor"));
    auto append = [&document](const QString &array, const QJsonObject &record) {
        QJsonArray items = document.value(array).toArray();
        items.append(record);
        document.insert(array, items);
    };
    for (const auto &[sourceId, identity] : sources) {
        QJsonObject source = music;
        source.insert(QStringLiteral("id"), sourceId);
        source.insert(QStringLiteral("identity"), identity);
        append(QStringLiteral("sources"), source);
        QJsonObject channel = musicChannel;
        channel.insert(QStringLiteral("id"), QStringLiteral("channel-") + sourceId);
        channel.insert(QStringLiteral("sourceIds"), QJsonArray{sourceId});
        append(QStringLiteral("channels"), channel);
        QJsonObject send = musicSend;
        send.insert(QStringLiteral("id"), QStringLiteral("send-") + sourceId + QStringLiteral("-monitor"));
        send.insert(QStringLiteral("channelId"), QStringLiteral("channel-") + sourceId);
        send.insert(QStringLiteral("gainDb"), 0.0);
        append(QStringLiteral("sends"), send);
    }
    return document;
}

} // namespace fixture
