/*
 * Derives the plain workspace document from the default session document: entries are picked by
 * position, the sends are replaced and then the levels are overwritten. The QJson accessors used
 * here return values, so a nested object or array is taken out, changed and inserted again;
 * without the insert the change would be lost. The level pass runs last in buildWorkspaceTemplate
 * so that it also covers the new sends.
 */
#include "core/session/document/workspace_template.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"
#include "core/session/document/template_level.h"
#include "core/session/document/document_keys.h"

namespace zolv::session {

namespace {

void setLevels(QJsonObject &document, const QString &collectionKey)
{
    QJsonArray elements = document.value(collectionKey).toArray();
    for (qsizetype index = 0; index < elements.size(); ++index) {
        // An entry that is no object stays as it is; going through toObject() would replace it
        // with an object holding only a gain.
        if (!elements.at(index).isObject())
            continue;
        QJsonObject element = elements.at(index).toObject();
        element.insert(kGainKey, kTemplateGainDb);
        elements.replace(index, element);
    }
    document.insert(collectionKey, elements);
}

QJsonObject microphoneSend(const QString &mixKey)
{
    QJsonObject send = makeSendRecord(QStringLiteral("send-mic-") + mixKey);
    send.insert(QStringLiteral("channelId"), QStringLiteral("channel-mic"));
    send.insert(QStringLiteral("mixId"), QStringLiteral("mix-") + mixKey);
    return send;
}

QJsonObject withoutDuckTrigger(QJsonObject mix)
{
    // The other members of the duck survive; a mix without a duck gets one of just these two
    // members.
    QJsonObject duck = mix.value(QLatin1StringView("duck")).toObject();
    duck.insert(QStringLiteral("triggerChannelId"), QString());
    duck.insert(QStringLiteral("enabled"), false);
    mix.insert(QStringLiteral("duck"), duck);
    return mix;
}

} // namespace

QJsonObject applyTemplateGains(QJsonObject document)
{
    setLevels(document, QStringLiteral("channels"));
    setLevels(document, QStringLiteral("sends"));
    setLevels(document, QStringLiteral("mixes"));
    return document;
}

QJsonArray keepEntriesByKey(const QSet<QString> &keys, const QJsonArray &entries, const QString &prefix)
{
    QJsonArray kept;
    for (const QJsonValue &entry : entries) {
        const QJsonValue id = entry.toObject().value(QLatin1StringView("id"));
        // With the 8-character prefix "channel-", "channel-mic" gives "mic". An id no longer than
        // the prefix gives the empty key.
        const QString key = id.isString() ? id.toString().mid(prefix.size()) : QString();
        if (keys.contains(key))
            kept.append(entry);
    }
    return kept;
}

QJsonObject buildWorkspaceTemplate()
{
    QJsonObject document = defaultSessionDocument();
    // The default document lists mic, music, system, effects and monitor, capture, live.
    const QJsonArray sources = document.value(QLatin1StringView("sources")).toArray();
    const QJsonArray channels = document.value(QLatin1StringView("channels")).toArray();
    const QJsonArray mixes = document.value(QLatin1StringView("mixes")).toArray();
    // The picks rely on the order above: at() past the end gives an undefined value instead of
    // failing.
    document.insert(QStringLiteral("sources"), QJsonArray{sources.at(0), sources.at(2)});
    document.insert(QStringLiteral("channels"), QJsonArray{channels.at(0), channels.at(2)});
    // The mix ids built here, such as "mix-monitor", have to equal the ids of the two mixes picked
    // below.
    document.insert(QStringLiteral("sends"), QJsonArray{microphoneSend(QStringLiteral("monitor")),
                                                        microphoneSend(QStringLiteral("live"))});
    document.insert(QStringLiteral("mixes"), QJsonArray{withoutDuckTrigger(mixes.at(0).toObject()),
                                                        withoutDuckTrigger(mixes.at(2).toObject())});
    return applyTemplateGains(document);
}

} // namespace zolv::session
