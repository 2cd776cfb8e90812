// Backend: playing and stopping sound-board sounds. A sound the engine holds ready for its file as it
// is now plays at once; otherwise, while the engine can play, it is prepared and the one pending
// play goes ahead at the first state push that shows it ready, provided nothing about the sound, the
// engine or the connection changed meanwhile. GUI thread only.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/operation_classes.h"
#include "apps/desktop/backend/wire/plain_variant.h"
#include "apps/desktop/sound_board/sound_library.h"
#include "core/session/common/sound_effect_fields.h"

#include <QFileInfo>
#include <QJsonValue>

namespace zolv::desktop {

namespace {

// What the "effect" command carries of a sound.
const char *const kPlayKeys[] = {"id",     "path",  "gain",  "monitor", "live",     "mixes",     "preview",
                                 "loop",   "action", "start", "end",     "fadeInMs", "fadeOutMs"};
// What must be unchanged for a waiting play to go ahead: the sound ...
const char *const kSnapshotKeys[] = {"id",  "stableKey", "path",     "gain",      "monitor", "live",    "mixes",
                                     "start", "end",     "fadeInMs", "fadeOutMs", "loop",    "behavior"};
// ... and the engine it was asked of.
const char *const kIdentityKeys[] = {"engineInstance", "ownerGeneration", "generation", "gateToken", "faultEpoch"};

// A record without an id becomes -1, so it cannot be taken for the waiting sound, whose id is at
// least 0 when records are compared.
int entryId(const QVariantMap &entry)
{
    const int id = soundItemId(entry);
    return entry.contains(QStringLiteral("id")) ? id : -1;
}

QString preparingNotice()
{
    return Backend::tr("正在准备音效，完成后将播放本次选择");
}

} // namespace

// Absent values read as false: without a "running" entry the engine counts as unable to play,
// while an absent emergency or fault flag does not block it.
bool Backend::engineCanPlayEffects() const
{
    const QVariantMap safety = audioSafety();
    return audioMutationsEnabled() && m_engineState.value(QStringLiteral("running")).toBool()
        && !m_engineState.value(QStringLiteral("emergency")).toBool() && !safety.value(QStringLiteral("userPanic")).toBool()
        && !safety.value(QStringLiteral("faultLatched")).toBool() && !safety.value(QStringLiteral("restartRequired")).toBool();
}

// Drops the waiting play without telling the engine or setting a message; callers report the
// reason where there is one.
void Backend::clearPendingEffectPlay()
{
    // Must come before the reset, which wipes the cue id. A mark left behind would make
    // activateEffectShortcut ignore the next press of that key.
    if (m_pendingEffectPlay.heldByShortcut)
        m_heldEffects.remove(m_pendingEffectPlay.cueId);
    m_pendingEffectPlay = PendingEffectPlay();
    m_effectPreparationTimer.stop();
}

// Keeps the local bookkeeping in step with an operation: some operations drop any waiting play, a
// single stop drops it only when both id and preview flag match. Stopping the preview of sound 3
// therefore leaves a waiting formal play of sound 3 alone.
void Backend::releaseEffectPlaysFor(const QString &op, const QVariantMap &args)
{
    const bool stop = op == QLatin1String("effectStop");
    const int id = stop ? soundItemId(args) : -1;
    const bool preview = args.value(QStringLiteral("preview")).toBool();
    if (isPreparationReleasingOperation(op)
        || (stop && m_pendingEffectPlay.cueId >= 0 && id == m_pendingEffectPlay.cueId && preview == m_pendingEffectPlay.preview))
        clearPendingEffectPlay();
    // Hold marks belong to formal plays, so stopping a preview does not touch them.
    if (stop && !preview)
        m_heldEffects.remove(id);
}

// Returns the id of the command sent, either the play itself or the preparation it waits for, and
// 0 when the play was refused or could not be sent. Callers treat any other value as "under way".
quint64 Backend::playEffect(int index, bool preview, bool press)
{
    // There is one slot for a waiting play, so a new request replaces the older one even if it is
    // itself refused further down.
    clearPendingEffectPlay();
    setEffectPlaybackError(QString());
    if (!requireAudioMutation(false)) {
        setEffectPlaybackError(m_error);
        return 0;
    }
    if (index < 0 || index >= m_effects.size())
        return 0;
    const QVariantMap item = m_effects.at(index).toMap();
    const QString path = item.value(QStringLiteral("path")).toString();
    if (!QFileInfo(path).isFile()) {
        setEffectPlaybackError(tr("此音效尚未安装，请先导入有使用授权的音频"));
        return 0;
    }
    // Malformed send levels are refused here, before a stop, a preparation or a play goes out.
    if (item.contains(QStringLiteral("mixes"))) {
        QString refusal;
        if (!session::parseSoundEffectMixGains(QJsonValue::fromVariant(toPlainVariant(item.value(QStringLiteral("mixes")))), refusal)) {
            setEffectPlaybackError(refusal);
            return 0;
        }
    }
    const QString sourceKey = session::soundEffectSourceKey(path);
    const QList<QVariantMap> entries = preparedEntriesOf(m_engineState, item);
    const QVariantMap entry = entries.isEmpty() ? QVariantMap() : entries.first();
    const QString status = entry.value(QStringLiteral("status")).toString();
    // The status of a record with another source key describes an older file, so even "ready" does
    // not count for the file as it is now.
    const bool keyDiffers = !entries.isEmpty() && entry.value(QStringLiteral("sourceKey")).toString() != sourceKey;

    if (!entries.isEmpty() && !keyDiffers && status == QLatin1String("ready")) {
        QVariantMap play = item;
        play.insert(QStringLiteral("preview"), preview);
        play.insert(QStringLiteral("action"), QStringLiteral("restart"));
        // For previews and hold sounds the press decides about looping, whatever the sound's own
        // setting: a held key loops until its release, and a preview with press false plays
        // through once. Other sounds keep their stored "loop".
        if (preview || item.value(QStringLiteral("behavior"), QStringLiteral("restart")).toString() == QLatin1String("hold"))
            play.insert(QStringLiteral("loop"), press);
        QVariantMap args;
        // Copies just the fields of the command, so library data such as title or group stays out;
        // a field the sound lacks is omitted and not sent empty.
        for (const char *key : kPlayKeys) {
            const QString name = QLatin1String(key);
            if (play.contains(name))
                args.insert(name, play.value(name));
        }
        // A formal play ends the sounds that shortcuts hold down; sending each stop takes it out.
        if (!preview) {
            // A copy of the ids is walked, since each stop removes its id from m_heldEffects
            // during the loop. If one stop cannot be sent, the new play is given up.
            const QList<int> held = m_heldEffects.values();
            for (const int heldId : held) {
                if (command(QStringLiteral("effectStop"), {{QStringLiteral("id"), heldId}, {QStringLiteral("preview"), false}}) == 0)
                    return 0;
            }
        }
        return command(QStringLiteral("effect"), args);
    }

    if (engineCanPlayEffects()) {
        // The slot is filled before the command goes out, because the answer may arrive while
        // command() is still running and has to find the play it belongs to.
        m_pendingEffectPlay.cueId = soundItemId(item);
        m_pendingEffectPlay.preview = preview;
        m_pendingEffectPlay.press = press;
        m_pendingEffectPlay.connectionGeneration = m_connectionGeneration;
        m_pendingEffectPlay.sourceKey = sourceKey;
        m_pendingEffectPlay.sound = item;
        // Kept to compare engine identity later: a restarted engine or a new fault epoch must not
        // receive a play asked of the earlier one.
        m_pendingEffectPlay.safety = audioSafety();
        m_effectPreparationTimer.start();
        setError(preparingNotice());
        const quint64 id = command(QStringLiteral("effectPrepare"),
                                   {{QStringLiteral("id"), item.value(QStringLiteral("id"))}, {QStringLiteral("path"), path}});
        if (id == 0) {
            clearPendingEffectPlay();
            return 0;
        }
        // The request may have been answered, and the play dropped, before command() returned.
        if (m_pendingEffectPlay.cueId >= 0)
            m_pendingEffectPlay.prepareCommandId = id;
        // Being non-zero, this id lets activateEffectShortcut mark the key as held while the sound
        // is still being prepared.
        return id;
    }

    // Reached when the sound is not ready and the engine cannot play now. A changed file is
    // reported first, as the record's status and error text then concern the older file.
    QString refusal;
    if (keyDiffers)
        refusal = tr("音效素材已变化，请重新准备；本次未播放");
    else if (status == QLatin1String("failed"))
        refusal = tr("音效准备失败：%1").arg(entry.value(QStringLiteral("error")).toString());
    else if (status == QLatin1String("queued") || status == QLatin1String("preparing"))
        refusal = tr("音效正在预加载，请准备完成后重试；本次未播放");
    else
        refusal = entry.value(QStringLiteral("error")).toString();
    // Without a record, or with a record that gives no reason, the engine's own condition is what
    // is left to name.
    if (entries.isEmpty() || refusal.isEmpty())
        refusal = tr("请先启动音频并解除静音，再播放音效");
    setEffectPlaybackError(refusal);
    return 0;
}

void Backend::resolvePendingEffectPlay()
{
    if (m_pendingEffectPlay.cueId < 0)
        return;
    // A copy, because clearPendingEffectPlay resets the member while its values are still needed
    // for the play.
    const PendingEffectPlay pending = m_pendingEffectPlay;
    bool sameEngine = engineCanPlayEffects() && m_connectionGeneration == pending.connectionGeneration;
    const QVariantMap safety = audioSafety();
    for (const char *key : kIdentityKeys)
        sameEngine = sameEngine && safety.value(QLatin1String(key)) == pending.safety.value(QLatin1String(key));

    // Found again by id: the list may have been reordered since the request, so the old index
    // could name another sound.
    int index = -1;
    for (int i = 0; i < m_effects.size() && index < 0; ++i) {
        if (soundItemId(m_effects.at(i).toMap()) == pending.cueId)
            index = i;
    }
    if (index < 0) {
        clearPendingEffectPlay();
        return;
    }
    const QVariantMap item = m_effects.at(index).toMap();
    // The source key is computed anew from the current path, and the snapshot fields are compared
    // as well, so an edited gain or trim also cancels the waiting play.
    bool sameSound = session::soundEffectSourceKey(item.value(QStringLiteral("path")).toString()) == pending.sourceKey;
    for (const char *key : kSnapshotKeys)
        sameSound = sameSound && sameSoundValue(item.value(QLatin1String(key)), pending.sound.value(QLatin1String(key)));
    // Dropped without a message: what was asked for no longer exists in that form, and playing the
    // changed sound would be a surprise.
    if (!sameEngine || !sameSound) {
        clearPendingEffectPlay();
        return;
    }

    const QString path = pending.sound.value(QStringLiteral("path")).toString();
    // The first record matching id, path and source key decides. While it is queued or preparing
    // nothing happens, and the play waits for a later state or the timeout.
    for (const QVariant &value : m_engineState.value(QStringLiteral("preparedEffects")).toList()) {
        const QVariantMap entry = value.toMap();
        if (entryId(entry) != pending.cueId || entry.value(QStringLiteral("path")).toString() != path
            || entry.value(QStringLiteral("sourceKey")).toString() != pending.sourceKey)
            continue;
        const QString status = entry.value(QStringLiteral("status")).toString();
        if (status == QLatin1String("failed") || status == QLatin1String("unloaded")) {
            // An entry from before this prepare request was taken in says nothing yet.
            if (m_pendingCommands.contains(pending.prepareCommandId))
                return;
            clearPendingEffectPlay();
            const QString error = entry.value(QStringLiteral("error")).toString();
            setEffectPlaybackError(error.isEmpty() ? tr("音效准备失败，本次未播放") : error);
        } else if (status == QLatin1String("ready")) {
            // Read before clearing, which removes the mark. For a held sound 4 the mark is taken
            // out, playEffect sends the looping play, and 4 is put back so that the key's release
            // can still stop it.
            const bool held = pending.heldByShortcut && m_heldEffects.contains(pending.cueId);
            clearPendingEffectPlay();
            if (playEffect(index, pending.preview, pending.press) != 0 && held)
                m_heldEffects.insert(pending.cueId);
        }
        return;
    }
}

// Bounds the wait when no state ever settles the preparation; a record turning ready afterwards no
// longer starts a sound.
void Backend::onEffectPreparationTimeout()
{
    clearPendingEffectPlay();
    setEffectPlaybackError(tr("音效准备超时，本次未播放，请重试"));
}

void Backend::onEffectCommandFinished(quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result)
{
    Q_UNUSED(result);
    // Success needs no action here, since readiness is read from the engine state and not from the
    // command's answer.
    if (ok)
        return;
    // The id comparison keeps a late failure of an earlier preparation from cancelling a newer
    // waiting play.
    if (op == QLatin1String("effectPrepare") && m_pendingEffectPlay.cueId >= 0 && id == m_pendingEffectPlay.prepareCommandId) {
        clearPendingEffectPlay();
        setEffectPlaybackError(error);
    }
    if (op == QLatin1String("effect"))
        setEffectPlaybackError(error);
}

void Backend::stopEffect(int id, bool preview)
{
    // Comes before the permission and range checks, so a waiting play is cancelled even when no
    // stop can be sent.
    if (m_pendingEffectPlay.cueId >= 0 && m_pendingEffectPlay.cueId == id && m_pendingEffectPlay.preview == preview)
        clearPendingEffectPlay();
    if (!requireAudioMutation(false) || id < 0 || id >= kEffectShortcutSlots)
        return;
    // A stop that fails on a live connection widens to stopping all sounds, and stopEffects aborts
    // the connection if that fails too.
    if (command(QStringLiteral("effectStop"), {{QStringLiteral("id"), id}, {QStringLiteral("preview"), preview}}) == 0
        && connected())
        stopEffects();
}

void Backend::stopEffects()
{
    clearPendingEffectPlay();
    setEffectPlaybackError(QString());
    if (!requireAudioMutation(false))
        return;
    // Nothing may stay playing under a program that believes it stopped: the connection goes instead.
    if (command(QStringLiteral("effectsStop"), {}) == 0 && connected())
        m_socket.abort();
}

void Backend::activateEffectShortcut(int id)
{
    // An id already held is ignored, so the repeats of a key kept down do not start the sound
    // again.
    if (!requireAudioMutation(false) || id < 0 || id >= kEffectShortcutSlots || m_heldEffects.contains(id))
        return;
    for (int index = 0; index < m_effects.size(); ++index) {
        const QVariantMap item = m_effects.at(index).toMap();
        if (soundItemId(item) != id)
            continue;
        if (item.value(QStringLiteral("behavior")).toString() == QLatin1String("hold")) {
            if (playEffect(index, false, true) != 0) {
                // Marked only after something was sent; otherwise the release would stop a sound
                // that never started.
                m_heldEffects.insert(id);
                // playEffect emptied the slot at its start, so a matching cue id means this very
                // press is waiting for preparation.
                if (m_pendingEffectPlay.cueId == id)
                    m_pendingEffectPlay.heldByShortcut = true;
            }
        } else {
            playEffect(index, false, false);
        }
        return;
    }
}

void Backend::releaseEffectShortcut(int id)
{
    // Releasing the key of a sound that is not held does nothing. For a held one, stopEffect also
    // cancels a play still waiting, so a short tap does not sound later.
    if (m_heldEffects.remove(id))
        stopEffect(id, false);
}

} // namespace zolv::desktop
