/*
 * Extends the graph description of a document so that each active sound-effect slot plays through
 * its own source and its own copies of the channels and sends the effects source uses. Sends of a
 * slot can then be scaled by its play options without touching other sounds. The wiring first
 * builds the plain description, then refuses documents where separate copies would not sound the
 * same, then checks each slot's options and appends its copies, and last validates the enlarged
 * graph. The ids of the copies are derived from slot index and original id, so the same input
 * gives the same ids again.
 */
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/effect_slot_ids.h"
#include "core/session/graph/session_error.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>
#include <utility>

namespace zolv::engine {

namespace {

constexpr std::uint32_t kSlotSampleRate = 48000;
constexpr std::uint64_t kSlotBlockCapacity = 256;
// One second at the slot rate, the same floor pairTailFrames starts from; it also covers a slot
// whose channels have no sends.
constexpr std::uint64_t kMinimumTailFrames = 48000;

using session::EffectKind;
using session::EffectNodeSpec;

// True for a stage that treats a sum of sounds like the sounds one by one: a gain scales each of
// them alike, and a bypassed stage or a switched-off voice chain does not process. Other kinds
// count as not neutral, whatever their settings.
bool isNeutral(const EffectNodeSpec &stage)
{
    return stage.bypassed || stage.kind == EffectKind::Gain
           || (stage.kind == EffectKind::Voice && !stage.voiceChain.enabled);
}

// How long a stage goes on sounding after its input ends, in milliseconds. A plug-in with 480
// frames of latency and 4800 of tail gives 5280 * 1000 / 48000 = 110 ms. A reverb counts twice its
// length plus the pre-delay: 1.5 s and 20 ms give 3020 ms, but a mix of 0 gives nothing.
double tailContributionMs(const EffectNodeSpec &stage)
{
    if (stage.bypassed)
        return 0.0;
    if (stage.kind == EffectKind::Vst3)
        return (double(stage.latencyFrames) + double(stage.tailFrames)) * 1000.0 / kSlotSampleRate;
    const bool reverbing = stage.kind == EffectKind::Reverb
                           || (stage.kind == EffectKind::Voice && stage.voiceChain.enabled && stage.voiceChain.reverb);
    if (reverbing && stage.voiceChain.reverbMix > 0.0f)
        return double(stage.voiceChain.reverbSeconds) * 2000.0 + double(stage.voiceChain.preDelayMs);
    return 0.0;
}

std::vector<EffectNodeSpec> copyStages(const std::vector<EffectNodeSpec> &stages, std::size_t slot)
{
    std::vector<EffectNodeSpec> copies = stages;
    for (EffectNodeSpec &copy : copies) {
        // Has to come before the next line, which overwrites the original id.
        copy.sourceEffectId = copy.idHash;
        copy.idHash = SoundEffectSlotGraphs::slotStageId(slot, copy.idHash);
    }
    return copies;
}

// The ids of the channels whose duck trigger is on in the document's mixes.
QSet<std::uint64_t> duckTriggerChannels(const QJsonObject &document)
{
    QSet<std::uint64_t> triggers;
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray()) {
        const QJsonObject duck = mix.toObject().value(QStringLiteral("duck")).toObject();
        const QString trigger = duck.value(QStringLiteral("triggerChannelId")).toString();
        if (duck.value(QStringLiteral("enabled")).toBool() && !trigger.isEmpty())
            triggers.insert(session::fnv1a64(trigger));
    }
    return triggers;
}

} // namespace

SoundEffectSlotGraphs::SoundEffectSlotGraphs(PlayOptionsCheck checkPlayOptions)
    : m_checkPlayOptions(std::move(checkPlayOptions))
{
}

// The kind is part of the hashed text, so a channel and a send with equal numbers still get
// different texts, such as "runtime:effect:slot:2:channel:77" and "runtime:effect:slot:2:send:77".
std::uint64_t SoundEffectSlotGraphs::slotNodeId(std::size_t slot, const char *kind, std::uint64_t copiedId)
{
    return session::fnv1a64(QStringLiteral("runtime:effect:slot:%1:%2:%3").arg(slot).arg(QLatin1String(kind)).arg(copiedId));
}

std::uint64_t SoundEffectSlotGraphs::slotStageId(std::size_t slot, std::uint64_t copiedStageId)
{
    return session::fnv1a64(session::effectSlotEffectId(slot, copiedStageId));
}

// The options come in two forms. With "mixes", a mix that is not listed gets 0: {"mixes":
// {"mix-a": 0.8}} silences the live mix. Without it, "monitor" and "live" set their two mixes, 0
// when absent, and other mixes keep factor 1.
double SoundEffectSlotGraphs::sendFactor(const QJsonObject &playOptions, std::uint64_t mixKey)
{
    if (!playOptions.contains(QStringLiteral("mixes"))) {
        if (mixKey == session::fnv1a64(u"mix-monitor"))
            return playOptions.value(QStringLiteral("monitor")).toDouble(0.0);
        if (mixKey == session::fnv1a64(u"mix-live"))
            return playOptions.value(QStringLiteral("live")).toDouble(0.0);
        // A mix the short form cannot name keeps the send level of the matrix.
        return 1.0;
    }
    const QJsonObject mixes = playOptions.value(QStringLiteral("mixes")).toObject();
    for (auto it = mixes.begin(); it != mixes.end(); ++it) {
        if (session::fnv1a64(it.key()) == mixKey)
            return it.value().toDouble(0.0);
    }
    return 0.0;
}

// The stages of a channel and of its send run one after the other, so their times add up on top of
// one second. With the 110 ms plug-in as the only stage this gives 1110 ms, or 53280 frames.
std::uint64_t SoundEffectSlotGraphs::pairTailFrames(const session::GraphChannel &channel,
                                                    const session::GraphSend &send)
{
    double milliseconds = 1000.0;
    for (const EffectNodeSpec &stage : channel.effects)
        milliseconds += tailContributionMs(stage);
    for (const EffectNodeSpec &stage : send.effects)
        milliseconds += tailContributionMs(stage);
    // Up to the next whole frame; the margin keeps a whole number that arrived through a division whole.
    return std::uint64_t(std::ceil(milliseconds * kSlotSampleRate / 1000.0 - 1e-6));
}

bool SoundEffectSlotGraphs::wire(const QJsonObject &document, SoundEffectSlotRoutes &slotRoutes,
                                 session::GraphSpec &description, QString &error) const
{
    // Built on copies, handed back only once the whole wiring holds.
    SoundEffectSlotRoutes wired = slotRoutes;
    session::GraphSpec built;
    if (!wireInto(document, wired, built, error))
        return false;
    slotRoutes = std::move(wired);
    session::moveAssignGraphSpec(description, built);
    return true;
}

// Changes its arguments as it goes and may return false halfway, so it must be given copies, as
// wire does.
bool SoundEffectSlotGraphs::wireInto(const QJsonObject &document, SoundEffectSlotRoutes &slotRoutes,
                                     session::GraphSpec &description, QString &error) const
{
    if (!session::checkSessionDocument(document, description, error))
        return false;
    // With no active slot the plain description is enough, and a document without an effects
    // source is still accepted.
    if (std::none_of(slotRoutes.begin(), slotRoutes.end(), [](const SoundEffectSlotRoute &slot) { return slot.active; }))
        return true;

    const QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
    QString effectsSourceId;
    bool found = false;
    for (const QJsonValue &value : sources) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")).toString() == QLatin1String("effects")
            && source.value(QStringLiteral("identity")).toString() == QLatin1String("builtin:effects")) {
            effectsSourceId = source.value(QStringLiteral("id")).toString();
            found = true;
        }
    }
    if (!found) {
        error = QStringLiteral("音效音源已删除，请先恢复音效音源及矩阵路由");
        return false;
    }
    const std::uint64_t effectsSource = session::fnv1a64(effectsSourceId);

    // The copies appended below are never scanned again.
    const std::vector<session::GraphChannel> channels = description.channels;
    const std::vector<session::GraphSend> sends = description.sends;
    bool live = false;
    for (const session::GraphSource &source : description.sources) {
        if (source.id == effectsSource)
            live = source.live;
    }

    const QSet<std::uint64_t> triggers = duckTriggerChannels(document);
    // These pointers lead into the local copy of the channels, so appending to
    // description.channels below cannot invalidate them.
    std::vector<const session::GraphChannel *> effectsChannels;
    for (const session::GraphChannel &channel : channels) {
        if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), effectsSource) == channel.sourceIds.end())
            continue;
        // A duck names one channel, while each slot plays through channel copies with ids of their
        // own; such a channel is therefore refused.
        const bool ducking = triggers.contains(channel.id)
                             || std::any_of(description.mixes.begin(), description.mixes.end(), [&](const auto &mix) {
                                    return mix.duckEnabled && mix.duckTriggerChannelId == channel.id;
                                });
        if (ducking) {
            error = QStringLiteral("音效通道正用于闪避触发，无法保持逐片段发送等价；请使用独立触发通道");
            return false;
        }
        // A channel fed by the effects source alone may have any stages. With further sources, a
        // stage that reacts to the summed signal would sound different once the clips run through
        // a separate copy, so the channel and its sends must all be neutral.
        if (channel.sourceIds.size() > 1) {
            bool neutral = std::all_of(channel.effects.begin(), channel.effects.end(), isNeutral);
            for (const session::GraphSend &send : sends) {
                if (send.channelId == channel.id)
                    neutral = neutral && std::all_of(send.effects.begin(), send.effects.end(), isNeutral);
            }
            if (!neutral) {
                error = QStringLiteral("音效与其他音源共用人声处理链，无法单独调整片段发送而保持其他声音不变；请先将音效拆分到独立通道");
                return false;
            }
        }
        effectsChannels.push_back(&channel);
    }
    if (effectsChannels.empty()) {
        error = QStringLiteral("音效音源尚未连接通道，请先在矩阵中连接");
        return false;
    }

    QSet<QString> mixIds;
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray())
        mixIds.insert(mix.toObject().value(QStringLiteral("id")).toString());

    // The index counts inactive slots too, so switching one slot off does not change the ids of
    // the others.
    for (std::size_t index = 0; index < slotRoutes.size(); ++index) {
        SoundEffectSlotRoute &slot = slotRoutes[index];
        if (!slot.active)
            continue;
        // Without a checker the options are taken as they are.
        if (m_checkPlayOptions && !m_checkPlayOptions(slot.playOptions, error))
            return false;
        const QJsonObject mixes = slot.playOptions.value(QStringLiteral("mixes")).toObject();
        for (auto it = mixes.begin(); it != mixes.end(); ++it) {
            if (!mixIds.contains(it.key())) {
                error = QStringLiteral("音效发送引用了不存在的混音组：") + it.key();
                return false;
            }
            const std::uint64_t mixKey = session::fnv1a64(it.key());
            // One send from one of the effects channels is enough to reach the mix.
            const bool reached = std::any_of(sends.begin(), sends.end(), [&](const session::GraphSend &send) {
                return send.mixId == mixKey
                       && std::any_of(effectsChannels.begin(), effectsChannels.end(),
                                      [&](const session::GraphChannel *channel) { return channel->id == send.channelId; });
            });
            // A level of 0 for an unconnected mix passes, since nothing would be heard there
            // anyway.
            if (it.value().toDouble() > 0.0 && !reached) {
                error = QStringLiteral("音效尚未连接目标组，请先在矩阵中建立发送：") + it.key();
                return false;
            }
        }

        slot.sourceId = slotNodeId(index, "source", effectsSource);
        // A slot may still hold the ids of an earlier wiring; they must not mix with the new ones.
        slot.channelIds.clear();
        slot.sendIds.clear();
        slot.tailFrames = kMinimumTailFrames;
        description.sources.push_back(session::GraphSource{slot.sourceId, live});
        for (const session::GraphChannel *channel : effectsChannels) {
            session::GraphChannel channelCopy = *channel;
            channelCopy.id = slotNodeId(index, "channel", channel->id);
            // Only the slot's own source feeds the copy. Keeping the other sources of a shared
            // channel would play them a second time.
            channelCopy.sourceIds = {slot.sourceId};
            channelCopy.mirroredChannelId = channel->id;
            channelCopy.effects = copyStages(channel->effects, index);
            slot.channelIds.push_back(channelCopy.id);
            for (const session::GraphSend &send : sends) {
                if (send.channelId != channel->id)
                    continue;
                session::GraphSend sendCopy = send;
                sendCopy.id = slotNodeId(index, "send", send.id);
                // Must name the copied channel, or the slot's sound would not pass through this
                // send; the target mix stays the original one.
                sendCopy.channelId = channelCopy.id;
                sendCopy.mirroredSendId = send.id;
                sendCopy.effects = copyStages(send.effects, index);
                // A send of 0.5 with factor 0.8 gives 0.4. A factor of 0 still leaves the send in
                // the graph, so the slot's list of sends does not depend on its options.
                sendCopy.gain = float(double(send.gain) * sendFactor(slot.playOptions, send.mixId));
                slot.sendIds.push_back(sendCopy.id);
                // Pairs of channel and send sound side by side, so the longest one decides and
                // they are not added up.
                slot.tailFrames = std::max(slot.tailFrames, pairTailFrames(channelCopy, sendCopy));
                description.sends.push_back(std::move(sendCopy));
            }
            description.channels.push_back(std::move(channelCopy));
        }
    }

    session::Error code = session::Error::ok;
    // Checked only now, with the copies of all slots in place, because together they may exceed
    // the limits that the document alone keeps.
    if (session::SessionGraph::validate(description, kSlotSampleRate, kSlotBlockCapacity, &code))
        return true;
    if (code == session::Error::capacityExceeded)
        error = QStringLiteral("当前矩阵没有足够的通道、发送或音源容量供独立音效槽使用");
    else
        error = QString::fromUtf8(session::errorText(code));
    return false;
}

} // namespace zolv::engine
