/*
 * Builds the largest session documents in memory in two steps. First a skeleton of sources,
 * channels, mixes and sends is laid out, with ids that refer to one another. Then effects are hung
 * on the channels, sends and mixes until either the chain length or the text size stops the
 * filling. The caller chooses the effect types: small ones leave room for more effects, large ones
 * reach the size limit sooner. Nothing is kept between calls, so each call pays for building the
 * whole document.
 */
#pragma once

#include "core/session/document/session_limits.h"
#include "core/session/document/session_records.h"
#include "core/session/effects/effect_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

// Session documents at every limit the document model allows: 64 sources, 32 channels, 5 mixes
// with their ducks on, 160 sends (every channel into every mix) and effects in every chain, up
// to 16 a chain or until the compact text would pass 1 MiB.

namespace limit_documents {

// The number is not padded: numbered("extra-", 4) gives "extra-4".
inline QString numbered(const char *prefix, qsizetype index)
{
    return QString::fromLatin1(prefix) + QString::number(index);
}

// The objects without effects. The first four sources and channels are the built-in ones.
inline QJsonObject emptyLimitDocument()
{
    using namespace zolv::session;
    const QStringList builtin{QStringLiteral("mic"), QStringLiteral("music"), QStringLiteral("system"),
                              QStringLiteral("effects")};
    QJsonArray sources;
    QJsonArray channels;
    for (qsizetype index = 0; index < kMaximumSources; ++index) {
        // Indexes 0 to 3 take the built-in names and the rest count on from there, so the first
        // extra source is "extra-4" and the last of 64 is "extra-63".
        const QString name = index < builtin.size() ? builtin.at(index) : numbered("extra-", index);
        QJsonObject source = makeSourceRecord(QStringLiteral("source-") + name, name);
        if (index == 0)
            source.insert(QStringLiteral("microphone"), true);
        // The system source is virtual and has a fixed identity. The others get one from their
        // index, so no two sources share an identity; "device-2" is left out because index 2 is
        // the system source.
        if (name == u"system") {
            source.insert(QStringLiteral("kind"), QStringLiteral("virtual"));
            source.insert(QStringLiteral("identity"), QStringLiteral("builtin:system"));
        } else {
            source.insert(QStringLiteral("identity"), numbered("device-", index));
        }
        sources.append(source);
    }
    for (qsizetype index = 0; index < kMaximumChannels; ++index) {
        const QString name = index < builtin.size() ? builtin.at(index) : numbered("extra-", index);
        QJsonObject channel = makeChannelRecord(QStringLiteral("channel-") + name, name);
        if (name == u"system")
            channel.insert(QStringLiteral("icon"), QStringLiteral("system"));
        QJsonArray sourceIds;
        if (index < builtin.size())
            sourceIds.append(QStringLiteral("source-") + name);
        // The extra sources are spread over the extra channels.
        for (qsizetype source = builtin.size(); source < kMaximumSources; ++source) {
            // Round robin: 60 extra sources go over 28 extra channels. Source 4 goes to channel 4,
            // source 31 to channel 31, and source 32 wraps to channel 4 again. Channels 4 to 7 end
            // up with three sources and 8 to 31 with two, and each extra source belongs to exactly
            // one channel.
            if (index >= builtin.size() && builtin.size() + (source - builtin.size()) % (kMaximumChannels - builtin.size()) == index)
                sourceIds.append(sources.at(source).toObject().value(QStringLiteral("id")));
        }
        channel.insert(QStringLiteral("sourceIds"), sourceIds);
        channels.append(channel);
    }
    QJsonArray mixes;
    for (qsizetype index = 0; index < kMaximumMixes; ++index) {
        // The monitor and live mixes keep their own ids: a running engine's output roles need them.
        const QString id = index == 0   ? QStringLiteral("mix-monitor")
                           : index == 1 ? QStringLiteral("mix-live")
                                        : numbered("mix-", index);
        QJsonObject mix = makeMixRecord(id, numbered("Mix ", index));
        // toObject() returns a copy, so the changed duck has to be inserted back into the mix; its
        // other settings stay as makeMixRecord left them.
        QJsonObject duck = mix.value(QStringLiteral("duck")).toObject();
        duck.insert(QStringLiteral("enabled"), true);
        mix.insert(QStringLiteral("duck"), duck);
        mixes.append(mix);
    }
    QJsonArray sends;
    for (const QJsonValue &channel : channels) {
        for (const QJsonValue &mix : mixes) {
            const QString channelId = channel.toObject().value(QStringLiteral("id")).toString();
            const QString mixId = mix.toObject().value(QStringLiteral("id")).toString();
            // The id joins both ends, as in "send-channel-mic-mix-monitor", so it is unique for
            // each pair of channel and mix.
            QJsonObject send = makeSendRecord(QStringLiteral("send-") + channelId + u'-' + mixId);
            send.insert(QStringLiteral("channelId"), channelId);
            send.insert(QStringLiteral("mixId"), mixId);
            sends.append(send);
        }
    }
    return QJsonObject{{QStringLiteral("schema"), kSessionSchemaVersion},
                       {QStringLiteral("sources"), sources},
                       {QStringLiteral("channels"), channels},
                       {QStringLiteral("sends"), sends},
                       {QStringLiteral("mixes"), mixes}};
}

// Fills the chains of channels, sends and mixes in turn, one effect at a time, cycling through
// types, until every chain holds 16 or the next effect would take the compact text over 1 MiB.
inline QJsonObject limitDocument(const QStringList &types)
{
    using namespace zolv::session;
    QJsonObject document = emptyLimitDocument();
    // This order fixes the flat numbering of the chains: with 32 channels, 160 sends and 5 mixes,
    // chains 0 to 31 are channels, 32 to 191 sends and 192 to 196 mixes. The write-back below
    // relies on the same order.
    const QStringList owners{QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")};
    std::vector<QJsonArray> collections;
    for (const QString &key : owners)
        collections.push_back(document.value(key).toArray());
    std::vector<QJsonArray> chains;
    for (const QJsonArray &collection : collections)
        for (qsizetype index = 0; index < collection.size(); ++index)
            chains.emplace_back();

    // The size is tracked as a running sum from here, since serialising the whole document again
    // for every effect would be far slower.
    qsizetype bytes = QJsonDocument(document).toJson(QJsonDocument::Compact).size();
    qsizetype added = 0;
    bool full = false;
    // Slots are the outer loop, so every chain gets its first effect before any gets a second.
    // When the size limit ends the filling early, chain lengths differ by at most one.
    for (qsizetype slot = 0; slot < kMaximumChainEffects && !full; ++slot) {
        for (std::size_t chain = 0; chain < chains.size(); ++chain) {
            // added counts over the whole document, which keeps the effect ids unique and moves
            // the type on from chain to chain. types must not be empty, because its size is the
            // divisor.
            const QJsonObject effect =
                makeEffectRecord(numbered("fx-", added), types.at(added % types.size()));
            // The extra byte is for the comma between neighbouring effects in the compact array.
            const qsizetype size = QJsonDocument(effect).toJson(QJsonDocument::Compact).size() + 1;
            if (bytes + size > kSessionDocumentMaxBytes) {
                // The break leaves only the loop over the chains; the flag ends the loop over the
                // slots as well. The effect that did not fit is dropped, and no smaller type is
                // tried in its place.
                full = true;
                break;
            }
            chains[chain].append(effect);
            bytes += size;
            ++added;
        }
    }
    // Runs on across the three collections without a reset, so every object gets back the chain
    // that was counted for it.
    std::size_t chain = 0;
    for (qsizetype owner = 0; owner < owners.size(); ++owner) {
        QJsonArray &collection = collections[std::size_t(owner)];
        for (qsizetype index = 0; index < collection.size(); ++index) {
            QJsonObject object = collection.at(index).toObject();
            object.insert(QStringLiteral("effects"), chains[chain++]);
            // at() and toObject() hand out copies, so the object has to be put back into its
            // array, and the array into the document after the loop.
            collection.replace(index, object);
        }
        document.insert(owners.at(owner), collection);
    }
    return document;
}

// The sixteen built-in and module types with the largest parameter objects.
inline QStringList heavyTypes()
{
    // With 197 chains and sixteen types, each slot of a chain starts five types further on (197 %
    // 16 = 5): the first chain gets entries 0, 5, 10, 15, 4 and so on. Changing the number or
    // order of the entries changes which types land where, and how many effects fit.
    return {QStringLiteral("voice"),          QStringLiteral("pro.smartVoice"), QStringLiteral("oss.equalizer"),
            QStringLiteral("resonance"),      QStringLiteral("equalizer"),      QStringLiteral("oss.compressor"),
            QStringLiteral("oss.limiter"),    QStringLiteral("free.equalizer8"), QStringLiteral("denoise"),
            QStringLiteral("voicechanger"),   QStringLiteral("reverb"),         QStringLiteral("pitch"),
            QStringLiteral("compressor"),     QStringLiteral("expander"),       QStringLiteral("deesser"),
            QStringLiteral("free.stereo_position")};
}

} // namespace limit_documents
