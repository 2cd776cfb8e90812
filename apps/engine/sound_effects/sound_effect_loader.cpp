/*
 * Prepares clips for play, one at a time: the file is copied on a pool thread, decoded into memory
 * or, past a size limit, into a spool file, then analysed and added to the list that plays take
 * clips from. Requests wait in m_queue; the finished copy and the decoder's signals carry a shared
 * EffectLoad forward, and finishEffectLoad closes it on success, failure and cancellation alike.
 * m_loadingCount, m_currentLoadId and m_cancel describe the load in flight and change together. A
 * load whose generation or source key is out of date ends without adding its clip.
 */
#include "apps/engine/sound_effects/sound_effect_loader.h"

#include "apps/engine/sound_effects/clip_copy.h"
#include "apps/engine/sound_effects/effect_analysis.h"
#include "apps/engine/sound_effects/effect_decoder.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/thread_handover/pooled_task.h"
#include "core/session/common/sound_effect_fields.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonValue>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

// The shared state of the one load in flight, held by the decoder's handlers and the finish routine.
struct EffectLoad
{
    // Set once by finishEffectLoad. Handlers that arrive later test it and leave.
    bool done = false;
    // True once a loaded entry has taken over the spool file; until then finishEffectLoad removes
    // that file. It stays false for clips held in memory.
    bool committed = false;
    std::unique_ptr<QTemporaryFile> spoolFile;
    // Made for every load, so growing and releasing need no null check. A clip on disk goes on
    // sharing it after the load is over.
    std::shared_ptr<EffectDiskReservation> reservation = std::make_shared<EffectDiskReservation>();
    std::unique_ptr<QTemporaryFile> clipCopy;
    EffectAnalysisTotals totals;
    std::shared_ptr<EffectSamples> samples = std::make_shared<EffectSamples>();
    // Does not own the decoder, and turns null when the decoder is deleted.
    QPointer<EffectDecoder> decoder;
    std::uint64_t generation = 0;
    int cueId = -1;
    QString sourceKey;
    QString path;

    // Also tells where the samples of this load go: to the file when true, to memory when false.
    bool spoolOpen() const { return spoolFile && spoolFile->isOpen(); }
};

namespace {

const QString kStatus = QStringLiteral("status");
const QString kLoaderSourceKey = QStringLiteral("sourceKey");
const QString kAnalysis = QStringLiteral("analysis");
const QString kError = QStringLiteral("error");
const QString kSourceChanged = QStringLiteral("准备时素材发生变化，请重新准备");
const QString kEffectBudgetExceeded = QStringLiteral("音效超过 128 MiB 单文件或 256 MiB 磁盘缓存预算，请裁短素材后重试");

QJsonObject okReply()
{
    return QJsonObject{{QStringLiteral("ok"), true}, {kError, QString()}};
}


} // namespace

SoundEffectLoader::SoundEffectLoader(QObject *parent)
    : QObject(parent)
    // A copy that nobody takes any more is deleted with its temporary file.
    , m_copiedClips([this](CopiedClip copied) { onClipCopied(std::move(copied)); }, {})
{
}

SoundEffectLoader::~SoundEffectLoader()
{
    // finishEffectLoad empties m_cancel while the call is still running, so a copy is called; the
    // same is done wherever a load is cancelled.
    if (m_cancel) {
        const std::function<void()> cancel = m_cancel;
        cancel();
    }
    m_cancel = {};
    m_queue.clear();
    m_records = {};
    // The clips go before the spool session with which their disk entries were made.
    m_loaded.clear();
    m_spoolSession.reset();
}

std::optional<QJsonObject> SoundEffectLoader::checkArgumentKeys(const QString &, const QJsonObject &)
{
    return std::nullopt;
}

QStringList SoundEffectLoader::loadedSoundEffects() const
{
    QStringList keys;
    for (const LoadedEffect &entry : m_loaded)
        keys.append(entry.sourceKey);
    return keys;
}

void SoundEffectLoader::attach(SoundEffectHost host)
{
    m_host = std::move(host);
}

QString SoundEffectLoader::sourceKey(const QString &path)
{
    return session::soundEffectSourceKey(path);
}

// A reply of ok means that the request was accepted, not that the clip is loaded. The outcome
// shows in the cue's record.
std::optional<QJsonObject> SoundEffectLoader::prepareEffect(const QJsonObject &args)
{
    const QJsonValue id = args.value(QStringLiteral("id"));
    const QJsonValue path = args.value(QStringLiteral("path"));
    if (!isCueIdValue(id) || !path.isString() || !QFileInfo(path.toString()).isFile())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {kError, QStringLiteral("音效准备需要有效标识与本地音频文件")}};
    soundEffectStatus(id.toInt(), path.toString());
    return okReply();
}

// Makes the cue want this file, and keeps at most one waiting job per cue by dropping the older
// one first. If cue 3 is loading file A and is now asked for B, A's load is cancelled, the record
// names B as queued, and B's job joins the end of the queue.
void SoundEffectLoader::soundEffectStatus(int cueId, const QString &path)
{
    const QString key = sourceKey(path);
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [cueId](const QJsonObject &job) { return job.value(QStringLiteral("id")).toInt(-1) == cueId; }),
                  m_queue.end());
    QJsonObject &record = m_records[std::size_t(cueId)];
    if (m_loadingCount > 0 && m_currentLoadId == cueId) {
        // The same unchanged file is already being loaded for this cue, so that load goes on and
        // its record is left alone.
        if (record.value(kLoaderSourceKey).toString() == key)
            return;
        if (m_cancel) {
            const std::function<void()> cancel = m_cancel;
            cancel();
        }
    }
    // Written after the cancellation, which may have set the old record to "unloaded".
    record = QJsonObject{{QStringLiteral("id"), cueId}, {QStringLiteral("path"), path}, {kLoaderSourceKey, key},
                         {kStatus, QStringLiteral("queued")}, {kError, QString()}};
    if (LoadedEffect *entry = findLoadedEffect(key)) {
        stampUse(*entry);
        record.insert(kStatus, QStringLiteral("ready"));
        record.insert(kAnalysis, entry->analysis);
        return;
    }
    m_queue.append(QJsonObject{{QStringLiteral("id"), cueId}, {QStringLiteral("path"), path}});
    loadNextQueuedEffect();
}

void SoundEffectLoader::loadNextQueuedEffect()
{
    // Loading waits while audio is engaged: the queue is tried again every 50 ms, and with nothing
    // queued no timer is set. A host without this callback counts as not engaged.
    if (m_host.audioEngaged && m_host.audioEngaged()) {
        if (!m_queue.isEmpty())
            armDrain(50);
        return;
    }
    // No timer is needed while a load runs, because finishEffectLoad arms the next drain.
    if (m_loadingCount > 0 || m_queue.isEmpty())
        return;
    const QJsonObject job = m_queue.takeFirst();
    loadEffect(job.value(QStringLiteral("path")).toString(), job);
}

void SoundEffectLoader::loadEffect(const QString &path, const QJsonObject &job)
{
    if (m_host.audioEngaged && m_host.audioEngaged()) {
        // Put back at the front, so the job keeps its turn.
        m_queue.prepend(job);
        armDrain(50);
        return;
    }
    const QString key = sourceKey(path);
    const int cueId = job.value(QStringLiteral("id")).toInt(-1);
    if (cueId < 0 || cueId >= kCueCount)
        return;
    QJsonObject &record = m_records[std::size_t(cueId)];
    record = QJsonObject{{QStringLiteral("id"), cueId}, {QStringLiteral("path"), path}, {kLoaderSourceKey, key},
                         {kStatus, QStringLiteral("preparing")}, {kError, QString()}};
    // Looked up again, because another cue may have loaded the same file while this job was
    // waiting. No load starts here, so finishEffectLoad will not run, and the drain has to be
    // armed by hand for the jobs behind it.
    if (LoadedEffect *entry = findLoadedEffect(key)) {
        stampUse(*entry);
        record.insert(kStatus, QStringLiteral("ready"));
        record.insert(kAnalysis, entry->analysis);
        armDrain(0);
        // A job that waited behind the load of the same file: the client learns of it only by a push.
        publish();
        return;
    }
    if (m_loadingCount > 0)
        return;

    // From here on each way out must pass through finishEffectLoad, or the count would stay at 1
    // and the queue would stand still.
    m_loadingCount = 1;
    m_currentLoadId = cueId;
    auto load = std::make_shared<EffectLoad>();
    load->generation = m_generation;
    load->cueId = cueId;
    load->sourceKey = key;
    load->path = path;

    // A weak pointer, so that m_cancel does not keep the load and its temporary files alive by
    // itself.
    std::weak_ptr<EffectLoad> weak = load;
    m_cancel = [this, weak] {
        if (const std::shared_ptr<EffectLoad> current = weak.lock())
            finishEffectLoad(current);
    };
    // A file that alone exceeds a clip's disk budget could only be refused after its copy had filled
    // the temporary folder: it is refused from its size, before any byte is copied.
    if (QFileInfo(path).size() > kEffectDiskClipLimit) {
        failEffectLoad(load, kEffectBudgetExceeded);
        return;
    }
    // The copy reads and writes up to a clip's budget: a pool thread makes it, while the control
    // socket goes on answering, and hands it back to this thread.
    startPooledTask([copied = m_copiedClips.sender(), load, path, step = clipCopyStep(), owner = thread()]() mutable {
        CopiedClip result{std::move(load), step(path)};
        // The temporary file is a QObject that belongs to the pool thread, and only that thread
        // can hand it over. It is moved before it is sent, so the loader's thread may use and
        // delete it.
        if (result.copy.copy)
            result.copy.copy->moveToThread(owner);
        copied.send(result);
    });
}

void SoundEffectLoader::onClipCopied(CopiedClip copied)
{
    const std::shared_ptr<EffectLoad> load = std::move(copied.load);
    // Cancelled or superseded while it was copied: the copy goes with its temporary file.
    if (load->done)
        return;
    // Not cancelled, but the cue's record names another source by now or the generation has moved
    // on. The load still has to be finished to free the way for the next job.
    if (!isEffectLoadCurrent(*load)) {
        finishEffectLoad(load);
        return;
    }
    // The file changed or went while it waited to be copied: the copy is not the file prepared.
    if (sourceKey(load->path) != load->sourceKey) {
        failEffectLoad(load, kSourceChanged);
        return;
    }
    // The load keeps the copy for as long as the decoder may be reading from it.
    load->clipCopy = std::move(copied.copy.copy);
    auto *decoder = new EffectDecoder(this);
    load->decoder = decoder;
    decoder->setSource(copied.copy.decodePath);
    // All three connections are made before start(), so no signal is missed. Each holds the load,
    // while the load does not own the decoder, so deleting the decoder ends the tie.
    connect(decoder, &EffectDecoder::bufferReady, this, [this, load] { onDecodedBuffer(load); });
    connect(decoder, &EffectDecoder::error, this, [this, load](const QString &text) { onDecodeError(load, text); });
    connect(decoder, &EffectDecoder::finished, this, [this, load] { onDecodeFinished(load); });
    decoder->start();
}

// A load goes out of date in two ways: invalidateEffectLoads raises the generation, or the cue's
// record gets another source key. The index relies on loadEffect having checked the cue's range.
bool SoundEffectLoader::isEffectLoadCurrent(const EffectLoad &load) const
{
    return load.generation == m_generation
        && m_records[std::size_t(load.cueId)].value(kLoaderSourceKey).toString() == load.sourceKey;
}

void SoundEffectLoader::failEffectLoad(const std::shared_ptr<EffectLoad> &load, const QString &message)
{
    // The record is written before the load is finished, since finishEffectLoad would turn
    // "preparing" into "unloaded". A load that is out of date must not write into a record that
    // now belongs to another request.
    if (isEffectLoadCurrent(*load)) {
        QJsonObject &record = m_records[std::size_t(load->cueId)];
        record.insert(kStatus, QStringLiteral("failed"));
        record.insert(kError, message);
    }
    finishEffectLoad(load);
    publish();
}

// May be called more than once; only the first call acts. It gives back what was not committed,
// clears the state of the load in flight, stops the decoder and arms the next job.
void SoundEffectLoader::finishEffectLoad(const std::shared_ptr<EffectLoad> &load)
{
    if (load->done)
        return;
    load->done = true;
    if (!load->committed) {
        if (load->spoolFile) {
            const QString name = load->spoolFile->fileName();
            load->spoolFile->close();
            // Automatic removal is turned off so that the result of the explicit removal can be
            // seen. If the file is still there, the reservation is marked as retained instead of
            // released, because its bytes still take up disk space.
            load->spoolFile->setAutoRemove(false);
            if (!name.isEmpty() && !effectSpoolFileOperations().remove(name) && QFileInfo::exists(name))
                load->reservation->retained = true;
            else
                load->reservation->release();
        } else {
            load->reservation->release();
        }
    }
    // The decoder's connections can keep the load alive for a while. Without this reset the
    // samples would have a second holder until then, and reserveSoundEffectMemory could not evict
    // the clip.
    load->samples.reset();
    m_loadingCount = std::max(0, m_loadingCount - 1);
    m_currentLoadId = -1;
    m_cancel = {};
    // Only a record still "preparing" this very source is reset; "ready", "failed" and a newer
    // request stay as they are.
    QJsonObject &record = m_records[std::size_t(load->cueId)];
    if (record.value(kLoaderSourceKey).toString() == load->sourceKey && record.value(kStatus) == QJsonValue(QStringLiteral("preparing")))
        record.insert(kStatus, QStringLiteral("unloaded"));
    if (EffectDecoder *decoder = load->decoder.data()) {
        // Deleted later rather than here, since this may be running inside one of the decoder's
        // own signals.
        decoder->stop();
        decoder->deleteLater();
    }
    // The decoder's thread has ended, so the copy goes now, before a push says the load is over (the
    // decoder's connections keep this load alive until it is deleted).
    if (load->clipCopy) {
        load->clipCopy->setAutoRemove(true);
        load->clipCopy.reset();
    }
    // The next job starts from the event loop, not from within the handler that ended this one.
    armDrain(0);
}

void SoundEffectLoader::onDecodedBuffer(const std::shared_ptr<EffectLoad> &load)
{
    if (load->done || !load->decoder)
        return;
    if (!isEffectLoadCurrent(*load)) {
        finishEffectLoad(load);
        return;
    }
    // Everything after this line relies on this format: whole stereo pairs of float samples at 48
    // kHz. Nothing is converted here, so any other buffer fails the load.
    const EffectDecodedBuffer buffer = load->decoder->read();
    if (buffer.sampleRate != kEffectSampleRate || buffer.channels != 2 || !buffer.floatSamples || buffer.samples.size() % 2 != 0) {
        failEffectLoad(load, QStringLiteral("音效未提供有效的 48 kHz 双声道 PCM"));
        return;
    }
    const auto count = std::int64_t(buffer.samples.size());
    if (!load->totals.add(buffer.samples.data(), count)) {
        failEffectLoad(load, QStringLiteral("音效包含无效采样值，未准备或播放"));
        return;
    }
    // The total already includes this buffer. Once it passes the memory limit the clip moves to
    // disk, and it stays there because spoolOpen() is true from then on. The budget takes bytes, 4
    // per sample: one second is 96000 samples, or 384000 bytes.
    const std::int64_t total = load->totals.samples;
    if (load->spoolOpen() || total > kMemorySampleLimit) {
        if (!reserveSoundEffectDisk(total * 4, load->reservation.get())) {
            failEffectLoad(load, kEffectBudgetExceeded);
            return;
        }
        if (!load->spoolOpen()) {
            // Opened for the first clip that needs the disk and kept for later ones.
            if (!m_spoolSession) {
                QString error;
                m_spoolSession = openEffectSpoolSession(writableStorageLocation(QStandardPaths::CacheLocation), error);
                if (!m_spoolSession) {
                    failEffectLoad(load, error);
                    return;
                }
            }
            load->spoolFile = std::make_unique<QTemporaryFile>(m_spoolSession->path + QStringLiteral("/zolv-effect-XXXXXX.pcm"));
            // The samples gathered in memory are written first and the current buffer after them,
            // which keeps the file in playing order.
            if (!load->spoolFile->open()
                || !writeSpool(*load, load->samples->data(), std::int64_t(load->samples->size()))) {
                failEffectLoad(load, QStringLiteral("音效磁盘缓存无法写入"));
                return;
            }
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            EffectSamples().swap(*load->samples);
        }
        if (!writeSpool(*load, buffer.samples.data(), count))
            failEffectLoad(load, QStringLiteral("音效磁盘缓存空间不足或写入失败"));
        return;
    }
    EffectSamples &samples = *load->samples;
    const std::int64_t needed = std::int64_t(samples.size()) + count;
    if (std::int64_t(samples.capacity()) < needed) {
        // Doubles the capacity, but takes at least what is needed and at most the limit. With a
        // capacity of 4096 and 5120 needed, it becomes 8192. The cap never falls below needed,
        // because larger totals went to disk above.
        const std::int64_t capacity = std::min(std::max(needed, 2 * std::int64_t(samples.capacity())), kMemorySampleLimit);
        // The whole new capacity is asked for, not just the growth, since memoryInUse counts
        // loaded clips only and this one is not among them yet.
        if (!reserveSoundEffectMemory(capacity * 4)) {
            failEffectLoad(load, QStringLiteral("音效解码容量超过 32 MiB PCM 总缓存预算，请停止其它音效后重试"));
            return;
        }
        samples.reserve(std::size_t(capacity));
    }
    samples.insert(samples.end(), buffer.samples.begin(), buffer.samples.end());
}

void SoundEffectLoader::onDecodeError(const std::shared_ptr<EffectLoad> &load, const QString &text)
{
    if (load->done)
        return;
    failEffectLoad(load, text);
}

void SoundEffectLoader::onDecodeFinished(const std::shared_ptr<EffectLoad> &load)
{
    if (load->done)
        return;
    if (!isEffectLoadCurrent(*load)) {
        finishEffectLoad(load);
        return;
    }
    if (load->totals.samples == 0) {
        failEffectLoad(load, QStringLiteral("音效中没有可用音频（无法解码 %1；若含内嵌封面/视频轨请导出纯音频，或换用 "
                                            "wav/mp3/flac/ogg/m4a；并确认已安装 FFmpeg 多媒体插件）")
                                 .arg(QFileInfo(load->path).fileName()));
        return;
    }
    // The file is compared once more, as it may have changed while its copy was being decoded.
    if (sourceKey(load->path) != load->sourceKey) {
        failEffectLoad(load, kSourceChanged);
        return;
    }
    LoadedEffect entry;
    entry.sourceKey = load->sourceKey;
    if (load->spoolOpen()) {
        // Flushed first, so that the size includes bytes still in the buffer. Fewer or more than 4
        // bytes per decoded sample means that the file is not the whole clip.
        if (!load->spoolFile->flush() || load->spoolFile->size() != load->totals.samples * 4) {
            failEffectLoad(load, QStringLiteral("音效磁盘缓存不完整，未开始播放"));
            return;
        }
        const QString name = load->spoolFile->fileName();
        load->spoolFile->close();
        // The entry counts stereo frames, hence half the samples. It shares the reservation, and
        // with automatic removal off the file outlives the load's temporary file object.
        entry.diskPcm = std::make_shared<EffectDiskPcm>(name, load->totals.samples / 2, load->reservation, m_spoolSession);
        load->spoolFile->setAutoRemove(false);
        entry.analysis = analyseSpooledEffect(load->totals);
    } else {
        // Asked again with the capacity the vector really has, which reserve() may have made
        // larger than requested.
        if (!reserveSoundEffectMemory(std::int64_t(load->samples->capacity()) * 4)) {
            failEffectLoad(load, QStringLiteral("音效解码容量超过 8 MiB 缓存预算，未开始播放"));
            return;
        }
        entry.analysis = analyseEffectSamples(*load->samples);
        if (entry.analysis.isEmpty()) {
            failEffectLoad(load, QStringLiteral("音效包含无效采样值，未准备或播放"));
            return;
        }
        entry.samples = load->samples;
    }
    // Must be set before finishEffectLoad, which would otherwise delete the spool file that the
    // entry now plays from.
    load->committed = entry.diskPcm != nullptr;
    addLoadedEffect(std::move(entry));
    QJsonObject &record = m_records[std::size_t(load->cueId)];
    record.insert(kStatus, QStringLiteral("ready"));
    // The entry was moved into the list, so its analysis is read from there.
    record.insert(kAnalysis, m_loaded.back().analysis);
    finishEffectLoad(load);
    publish();
}

// A short write counts as a failure, not only an error.
bool SoundEffectLoader::writeSpool(EffectLoad &load, const float *data, std::int64_t count)
{
    const std::int64_t bytes = count * std::int64_t(sizeof(float));
    return effectSpoolFileOperations().write(*load.spoolFile, reinterpret_cast<const char *>(data), bytes) == bytes;
}

void SoundEffectLoader::invalidateEffectLoads(bool unloadQueued)
{
    // The queue is emptied before the cancellation, so the drain that finishEffectLoad arms finds
    // none of the old jobs.
    m_queue.clear();
    if (unloadQueued) {
        for (QJsonObject &record : m_records)
            if (record.value(kStatus) == QJsonValue(QStringLiteral("queued")))
                record.insert(kStatus, QStringLiteral("unloaded"));
    }
    ++m_generation;
    if (m_cancel) {
        const std::function<void()> cancel = m_cancel;
        cancel();
    }
}

bool SoundEffectLoader::checkPlayOptions(const QJsonObject &options, QString &error)
{
    return parseSoundEffectPlayback(options, error);
}

// Marks the clip as just used, which puts it last in line for eviction. The pointer leads into the
// list, so a caller that goes on working with the clip takes a copy.
LoadedEffect *SoundEffectLoader::useLoadedEffect(const QString &key)
{
    LoadedEffect *entry = findLoadedEffect(key);
    if (entry)
        stampUse(*entry);
    return entry;
}

void SoundEffectLoader::markClipUnloaded(int cueId, const QString &path, const QString &key)
{
    if (cueId < 0 || cueId >= kCueCount)
        return;
    QJsonObject &record = m_records[std::size_t(cueId)];
    // The cue may have been given another file in the meantime; its record is then not touched.
    if (record.isEmpty() || record.value(QStringLiteral("path")).toString() != path)
        return;
    record.insert(kStatus, QStringLiteral("unloaded"));
    // The new key also makes a load still running for the old one out of date.
    record.insert(kLoaderSourceKey, key);
    record.remove(kAnalysis);
    record.insert(kError, QStringLiteral("素材未缓存或已变化，请重新准备"));
}

// Reaches only the load in flight; a job of this cue that is still queued stays there.
void SoundEffectLoader::cancelLoadOf(int cueId)
{
    if (m_loadingCount == 0 || m_currentLoadId != cueId || !m_cancel)
        return;
    const std::function<void()> cancel = m_cancel;
    cancel();
}

void SoundEffectLoader::addLoadedEffect(LoadedEffect entry)
{
    entry.lastUse = ++m_useCounter;
    m_loaded.push_back(std::move(entry));
}

LoadedEffect *SoundEffectLoader::findLoadedEffect(const QString &key)
{
    for (LoadedEffect &entry : m_loaded)
        if (entry.sourceKey == key)
            return &entry;
    return nullptr;
}

void SoundEffectLoader::stampUse(LoadedEffect &entry)
{
    entry.lastUse = ++m_useCounter;
}

// Counts capacity, not size, because that is the memory really held.
std::int64_t SoundEffectLoader::memoryInUse() const
{
    std::int64_t bytes = 0;
    for (const LoadedEffect &entry : m_loaded)
        if (entry.samples)
            bytes += std::int64_t(entry.samples->capacity()) * 4;
    return bytes;
}

// newTotal is the clip's whole size so far, not an increase. Loaded clips are evicted one by one,
// the least recently used first, until the reservation can grow; false means that nothing more can
// be evicted.
bool SoundEffectLoader::reserveSoundEffectDisk(std::int64_t newTotal, EffectDiskReservation *reservation)
{
    if (newTotal > kEffectDiskClipLimit || !reservation)
        return false;
    if (m_host.releaseIdleSlots)
        m_host.releaseIdleSlots(false);
    for (;;) {
        if (reservation->grow(newTotal))
            return true;
        auto oldest = m_loaded.end();
        // A use count of 1 means that only this list holds the clip; one that is in use elsewhere
        // is passed over. If two idle clips have lastUse 3 and 7, the one with 3 goes first.
        for (auto entry = m_loaded.begin(); entry != m_loaded.end(); ++entry)
            if (entry->diskPcm && entry->diskPcm.use_count() == 1 && (oldest == m_loaded.end() || entry->lastUse < oldest->lastUse))
                oldest = entry;
        if (oldest == m_loaded.end())
            return false;
        m_loaded.erase(oldest);
    }
}

bool SoundEffectLoader::reserveSoundEffectMemory(std::int64_t bytes)
{
    if (bytes > kMemoryClipLimit)
        return false;
    if (m_host.releaseIdleSlots)
        m_host.releaseIdleSlots(true);
    // Works like the disk budget, but measures the list afresh in each round. With an empty list
    // only the limit for a single clip applies.
    for (;;) {
        if (m_loaded.empty() || bytes + memoryInUse() <= kMemoryTotalLimit)
            return true;
        auto oldest = m_loaded.end();
        for (auto entry = m_loaded.begin(); entry != m_loaded.end(); ++entry)
            if (entry->samples && entry->samples.use_count() == 1 && (oldest == m_loaded.end() || entry->lastUse < oldest->lastUse))
                oldest = entry;
        if (oldest == m_loaded.end())
            return false;
        m_loaded.erase(oldest);
    }
}

// With this object as its context, the timer does not fire once the loader is gone. Several may be
// pending at once, which does no harm: loadNextQueuedEffect returns when a load is running or the
// queue is empty.
void SoundEffectLoader::armDrain(int milliseconds)
{
    QTimer::singleShot(milliseconds, this, [this] { loadNextQueuedEffect(); });
}

void SoundEffectLoader::publish()
{
    if (m_host.publishState)
        m_host.publishState();
}

} // namespace zolv::engine
