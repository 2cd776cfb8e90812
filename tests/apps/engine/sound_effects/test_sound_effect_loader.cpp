/*
 * Drives SoundEffectLoader through real WAV files and a stub host, and checks what a caller can
 * see: the status record of each cue, the list of loaded clips, the disk total and the files left
 * behind. A request goes from queued to preparing to ready, failed or unloaded, and the tests run
 * the event loop until it gets there. Each test and data row has its own loader, while the
 * folders, the disk total and the replaceable write and copy steps are shared by the whole
 * process. The checks after each test therefore cover every path, including the failing ones.
 */
#include "apps/engine/sound_effects/clip_copy.h"
#include "apps/engine/sound_effects/effect_analysis.h"
#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "clip_files.h"
#include "decoded_clip.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>

namespace test_sound_effect_loader {

using namespace zolv::engine;
using namespace zolv::testing;

namespace {

// This text and the next two are compared in full with the loader's replies and records, so a
// change of wording there has to be made here too.
const QString kPrepareRefusal = QStringLiteral("音效准备需要有效标识与本地音频文件");
const QString kChanged = QStringLiteral("准备时素材发生变化，请重新准备");
const QString kDiskBudget = QStringLiteral("音效超过 128 MiB 单文件或 256 MiB 磁盘缓存预算，请裁短素材后重试");

// The model clip: frame k of a 48 kHz float stereo WAV holds a slow ramp on the left and its
// negative on the right, so that every sample can be checked where it lands.
float modelSample(std::int64_t index)
{
    // Samples are interleaved, left at even and right at odd indexes. Index 3 is the right sample
    // of frame 1: (1 - 2400) / 4800 is about -0.4998, negated to 0.4998. The ramp starts again
    // every 4800 frames and stays within -0.5 and 0.5.
    const std::int64_t frame = index / 2;
    const float value = float((frame % 4800) - 2400) / 4800.0f;
    return index % 2 ? -value : value;
}

bool writeFloatWav(const QString &path, std::int64_t frames)
{
    // The full name is needed: inside this namespace the plain one finds the two-argument wrapper
    // itself, which hides the helper.
    return zolv::testing::writeFloatWav(path, frames, modelSample);
}

std::vector<float> modelSamples(std::int64_t frames)
{
    std::vector<float> samples(std::size_t(frames) * 2);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = modelSample(std::int64_t(k));
    return samples;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    zolv::testing::writeFileBytes(path, bytes);
}

// Returns the paths and not a count, so that a failed comparison can show which file was left.
QStringList leftovers(const QString &folder, const QString &pattern)
{
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

QJsonObject prepareArgs(const QJsonValue &id, const QJsonValue &path)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("path"), path}};
}

} // namespace

// The members below are the fixture: init() renews the loader and the counters for each test and
// data row, cleanup() destroys the loader and checks that nothing remains. The clips folder lasts
// for the whole run, so a test that writes its own clip there also removes it.
class TestSoundEffectLoader : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_clips;
    QString m_temporary;
    QString m_cache;
    // Read by the host callback at the moment of the call, so a test can engage or free the audio
    // in the middle of a load without attaching again.
    bool m_engaged = false;
    int m_pushes = 0;
    int m_idleReleases = 0;
    std::unique_ptr<SoundEffectLoader> m_loader;

    QString clip(const QString &name) const { return m_clips + QLatin1Char('/') + name; }
    // Gives an empty text for a cue without a record. The index is not checked, so the cue must be
    // a valid one.
    QString status(int cue) const
    {
        return m_loader->preparedEffectStatusSlots()[std::size_t(cue)].value(QLatin1String("status")).toString();
    }
    QJsonObject record(int cue) const { return m_loader->preparedEffectStatusSlots()[std::size_t(cue)]; }
    // Runs the event loop until the cue leaves "queued" and "preparing" (or 30 s).
    bool settle(int cue)
    {
        // The loader has to be idle as well, so a load for another cue also holds this up. An
        // empty status counts as settled; after 60 s without an end the result is false.
        return runEventsUntil([&] {
            const QString now = status(cue);
            return now != QLatin1String("queued") && now != QLatin1String("preparing") && !m_loader->isEffectLoading();
        }, 60000);
    }
    void prepare(int cue, const QString &path)
    {
        // A failed check leaves only this helper: the test is marked as failed but goes on with
        // its next line.
        const std::optional<QJsonObject> reply = m_loader->prepareEffect(prepareArgs(cue, path));
        QVERIFY(reply);
        QCOMPARE(reply->value(QLatin1String("ok")).toBool(), true);
    }

private slots:
    void initTestCase()
    {
        m_clips = m_root.filePath(QStringLiteral("clips"));
        m_temporary = m_root.filePath(QStringLiteral("tmp"));
        m_cache = m_root.filePath(QStringLiteral("cache"));
        QVERIFY(QDir().mkpath(m_clips) && QDir().mkpath(m_temporary) && QDir().mkpath(m_cache));
        qputenv("TMPDIR", m_temporary.toUtf8());
        qputenv("XDG_CACHE_HOME", m_cache.toUtf8());
        // Half a second, 48000 samples, and used by many tests, so they may change its
        // modification time but not its content.
        QVERIFY(writeFloatWav(clip(QStringLiteral("short.wav")), 24000));
    }

    void init()
    {
        m_engaged = false;
        m_pushes = 0;
        m_idleReleases = 0;
        m_loader = std::make_unique<SoundEffectLoader>();
        SoundEffectHost host;
        host.audioEngaged = [this] { return m_engaged; };
        host.publishState = [this] { ++m_pushes; };
        // Only counts the calls; the budget test uses it to tell a refusal made at once from one
        // that tried to free room.
        host.releaseIdleSlots = [this](bool) { ++m_idleReleases; };
        m_loader->attach(host);
    }

    void cleanup()
    {
        // The loader must go before the checks, since it may still own a running load, spool files
        // and reservations.
        m_loader.reset();
        // Puts back the write step a test may have replaced. Done here so that a test which
        // returned early on a failed check cannot hand its own to the next one.
        resetEffectSpoolFileOperations();
        QCOMPARE(leftovers(m_temporary, QStringLiteral("zolv-sfx-*")), QStringList());
        QCOMPARE(leftovers(m_cache, QStringLiteral("zolv-effect-*.pcm")), QStringList());
        QCOMPARE(effectDiskTotal(), std::int64_t(0));
    }

    void refusedPrepares_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<QJsonValue>("path");
        const QString good = m_clips + QStringLiteral("/short.wav");
        // Valid ids are the whole numbers 0 to 31. The rows after this one make sure that 1.5 is
        // not rounded and the text 3 is not parsed.
        QTest::newRow("id 32") << QJsonValue(32) << QJsonValue(good);
        QTest::newRow("id -1") << QJsonValue(-1) << QJsonValue(good);
        QTest::newRow("id 1.5") << QJsonValue(1.5) << QJsonValue(good);
        QTest::newRow("id as text") << QJsonValue(QStringLiteral("3")) << QJsonValue(good);
        QTest::newRow("no id") << QJsonValue(QJsonValue::Undefined) << QJsonValue(good);
        QTest::newRow("a directory") << QJsonValue(3) << QJsonValue(m_clips);
        QTest::newRow("a missing file") << QJsonValue(3) << QJsonValue(m_clips + QStringLiteral("/missing.wav"));
        QTest::newRow("path as number") << QJsonValue(3) << QJsonValue(7);
    }
    void refusedPrepares()
    {
        QFETCH(QJsonValue, id);
        QFETCH(QJsonValue, path);
        QJsonObject args{{QStringLiteral("path"), path}};
        // For the Undefined row the key is left out altogether, which tests a missing id and not
        // an empty one.
        if (!id.isUndefined())
            args.insert(QStringLiteral("id"), id);
        const std::optional<QJsonObject> reply = m_loader->prepareEffect(args);
        QVERIFY(reply);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(*reply, (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), kPrepareRefusal}}));
        for (const QJsonObject &slot : m_loader->preparedEffectStatusSlots())
            QVERIFY(slot.isEmpty());
        QVERIFY(!m_loader->isEffectLoading());
    }

    void loadsOnceAndReusesTheClip()
    {
        const QString path = clip(QStringLiteral("short.wav"));
        prepare(3, path);
        // With the audio free the load starts inside the request, so the cue is never seen as
        // queued here.
        QCOMPARE(status(3), QStringLiteral("preparing"));
        QVERIFY(m_loader->isEffectLoading());
        QCOMPARE(record(3).value(QLatin1String("sourceKey")).toString(), SoundEffectLoader::sourceKey(path));
        QVERIFY(settle(3));
        QCOMPARE(status(3), QStringLiteral("ready"));
        QCOMPARE(record(3).value(QLatin1String("error")).toString(), QString());
        const QJsonObject analysis = record(3).value(QLatin1String("analysis")).toObject();
        // Equal to the last digit, because a clip kept in memory must give the same result as
        // analysing the model samples directly.
        QCOMPARE(analysis, analyseEffectSamples(modelSamples(24000)));
        // The one push is for the end of the load; the change to preparing is left to the
        // request's own reply.
        QCOMPARE(m_pushes, 1);
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(1));
        // The source is already 48 kHz float stereo, so every sample must come through unchanged.
        QCOMPARE(*m_loader->loadedEffects()[0].samples, modelSamples(24000));

        // The same unchanged file on another cue is ready at once, with nothing decoded.
        prepare(5, path);
        QCOMPARE(status(5), QStringLiteral("ready"));
        QVERIFY(!m_loader->isEffectLoading());
        QCOMPARE(record(5).value(QLatin1String("analysis")).toObject(), analysis);
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(1));

        // A touched file is a new clip.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Five seconds ahead, so that the new time differs even on a file system with coarse time
        // stamps. The content stays the same, which leaves the time as the only reason to load
        // again.
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(5), QFileDevice::FileModificationTime));
        file.close();
        prepare(3, path);
        QCOMPARE(status(3), QStringLiteral("preparing"));
        QVERIFY(settle(3));
        QCOMPARE(status(3), QStringLiteral("ready"));
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(2));
        // Cue 5's record still names the first clip, which is still loaded.
        QCOMPARE(status(5), QStringLiteral("ready"));
    }

    void sameFileWhileLoadingChangesNothing()
    {
        const QString path = clip(QStringLiteral("short.wav"));
        QVERIFY(writeFloatWav(clip(QStringLiteral("other.wav")), 4800));
        prepare(7, path);
        // The whole record is kept, so that a second request which restarted the load or altered
        // any field would show.
        const QJsonObject loading = record(7);
        prepare(7, path);
        QCOMPARE(record(7), loading);
        QVERIFY(m_loader->isEffectLoading());
        // Another file for the cue cancels the load and queues its own.
        prepare(7, clip(QStringLiteral("other.wav")));
        QVERIFY(settle(7));
        QCOMPARE(status(7), QStringLiteral("ready"));
        // One entry means that the cancelled load of short.wav added nothing, although its
        // decoding may have been under way.
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(1));
        QCOMPARE(m_loader->loadedEffects()[0].sourceKey, SoundEffectLoader::sourceKey(clip(QStringLiteral("other.wav"))));
    }

    void badInputFailsAndLeavesTheRestAlone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expectedError"); // empty: any non-empty text
        QTest::newRow("empty file") << "empty.wav" << "音效中没有可用音频（无法解码 empty.wav；若含内嵌封面/视频轨请导出纯音频，或换用 wav/mp3/flac/ogg/m4a；并确认已安装 FFmpeg 多媒体插件）";
        QTest::newRow("text as .wav") << "text.wav" << "音效中没有可用音频（无法解码 text.wav；若含内嵌封面/视频轨请导出纯音频，或换用 wav/mp3/flac/ogg/m4a；并确认已安装 FFmpeg 多媒体插件）";
        QTest::newRow("random bytes as .mp3") << "random.mp3" << "";
        // Read as seven bits a byte, the size bytes 7f 7f 7f 7f give 268435455, while the file has
        // 214 bytes in all.
        QTest::newRow("ID3 size past the end") << "tag.mp3" << "";
        QTest::newRow("deleted before its load") << "deleted.wav" << "";
        QTest::newRow("deleted during the load") << "gone.wav" << kChanged;
        QTest::newRow("rewritten during the load") << "rewritten.wav" << kChanged;
    }
    void badInputFailsAndLeavesTheRestAlone()
    {
        QFETCH(QString, name);
        QFETCH(QString, expectedError);
        // A clip loaded before, and a queued cue, that the failure must not touch.
        prepare(0, clip(QStringLiteral("short.wav")));
        QVERIFY(settle(0));
        const QJsonObject before = record(0);
        // Together with the record of cue 0 this is the state that has to be the same after the
        // failure.
        const std::int64_t diskBefore = effectDiskTotal();

        const QString path = clip(name);
        if (name == QLatin1String("empty.wav"))
            writeBytes(path, {});
        else if (name == QLatin1String("text.wav"))
            writeBytes(path, QByteArray("plain words, not a sound\n").repeated(40));
        else if (name == QLatin1String("random.mp3")) {
            QByteArray noise(20000, '\0');
            // A fixed seed gives the same noise on each run, so the row cannot pass or fail by
            // chance.
            QRandomGenerator generator(95);
            for (char &byte : noise)
                byte = char(generator.generate() & 0xff);
            writeBytes(path, noise);
        } else if (name == QLatin1String("tag.mp3"))
            writeBytes(path, QByteArray("ID3\x03\x00\x00\x7f\x7f\x7f\x7f", 10) + QByteArray("TIT2") + QByteArray(200, '\x01'));
        else
            QVERIFY(writeFloatWav(path, 48000));

        // Engaged audio holds the cue in the queue, so the file is certain to be gone before its
        // load begins; clearing the flag then lets the load start.
        if (name == QLatin1String("deleted.wav")) {
            m_engaged = true;
            prepare(9, path);
            QCOMPARE(status(9), QStringLiteral("queued"));
            QVERIFY(QFile::remove(path));
            m_engaged = false;
        } else {
            prepare(9, path);
            // No events have run since the request, so the load cannot have ended yet. Whether its
            // copy was already made is open, and both cases must end in the same error.
            if (name == QLatin1String("gone.wav"))
                QVERIFY(QFile::remove(path));
            if (name == QLatin1String("rewritten.wav")) {
                // One frame more than before, so the size changes by 8 bytes even if both writes
                // get the same time stamp.
                QVERIFY(writeFloatWav(path, 48001));
            }
        }
        QVERIFY(settle(9));
        QCOMPARE(status(9), QStringLiteral("failed"));
        const QString error = record(9).value(QLatin1String("error")).toString();
        QVERIFY2(!error.isEmpty(), "a failure says why");
        if (!expectedError.isEmpty())
            QCOMPARE(error, expectedError);
        QCOMPARE(record(0), before);
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(1));
        QCOMPARE(effectDiskTotal(), diskBefore);
        QFile::remove(path);
    }

    void spillsPastEightMebibytesOfSamples_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<bool>("spooled");
        // 1048576 frames are 2097152 samples of 4 bytes, exactly 8 MiB, and the limit itself still
        // counts as fitting. The next row is 8 bytes over.
        QTest::newRow("2097152 samples stay in memory") << qint64(1048576) << false;
        QTest::newRow("one frame more spills") << qint64(1048577) << true;
    }
    void spillsPastEightMebibytesOfSamples()
    {
        QFETCH(qint64, frames);
        QFETCH(bool, spooled);
        const QString path = clip(QStringLiteral("long.wav"));
        QVERIFY(writeFloatWav(path, frames));
        prepare(12, path);
        QVERIFY(settle(12));
        QCOMPARE(status(12), QStringLiteral("ready"));
        // A reference into the loader's list: it holds only while no clip is added or evicted.
        const LoadedEffect &entry = m_loader->loadedEffects().at(0);
        const std::vector<float> expected = modelSamples(frames);
        QJsonObject expectedAnalysis = analyseEffectSamples(expected);
        if (!spooled) {
            QVERIFY(entry.samples && !entry.diskPcm);
            QCOMPARE(entry.samples->size(), expected.size());
            QVERIFY(*entry.samples == expected);
            QCOMPARE(record(12).value(QLatin1String("analysis")).toObject(), expectedAnalysis);
            QCOMPARE(effectDiskTotal(), std::int64_t(0));
        } else {
            QVERIFY(!entry.samples && entry.diskPcm);
            QCOMPARE(entry.diskPcm->frames, frames);
            QFile file(entry.diskPcm->path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            // The spool file is bare samples without a header, two 4-byte floats a frame: 1048577
            // frames make 8388616 bytes. That is why it can be compared with the model byte by
            // byte.
            QCOMPARE(qint64(bytes.size()), frames * 8);
            QVERIFY(std::memcmp(bytes.constData(), expected.data(), std::size_t(bytes.size())) == 0);
            QVERIFY(QFileInfo(entry.diskPcm->path).fileName().contains(QRegularExpression(QStringLiteral("^zolv-effect-[A-Za-z0-9]{6}\\.pcm$"))));
            // Taking the parent twice removes the file name and one folder, so exactly one folder
            // must lie between the spool root and the file.
            QCOMPARE(QFileInfo(QFileInfo(entry.diskPcm->path).absolutePath()).absolutePath(),
                     QDir(m_cache).absoluteFilePath(QCoreApplication::organizationName().isEmpty()
                                                        ? QCoreApplication::applicationName()
                                                        : QCoreApplication::organizationName() + QLatin1Char('/')
                                                            + QCoreApplication::applicationName())
                         + QStringLiteral("/effect-spool-v1"));
            QCOMPARE(effectDiskTotal(), frames * 8);
            const QJsonObject streamed = record(12).value(QLatin1String("analysis")).toObject();
            // The analysis of a spooled clip is held to 1e-9 and not to equality. suggestedStart
            // is left out of the list because a streamed clip reports 0 whatever the model gives.
            for (const char *key : {"duration", "peakDbFS", "rmsDbFS", "suggestedGain"})
                QVERIFY2(std::fabs(streamed.value(QLatin1String(key)).toDouble() - expectedAnalysis.value(QLatin1String(key)).toDouble()) < 1e-9, key);
            QCOMPARE(streamed.value(QLatin1String("suggestedStart")).toDouble(), 0.0);
            QCOMPARE(streamed.value(QLatin1String("storage")).toString(), QStringLiteral("stream"));
        }
        QFile::remove(path);
    }

    // A file that alone exceeds a clip's disk budget is refused from its size, before any byte is
    // copied to the temporary folder or spooled; one within it whose decoded samples exceed it fails
    // after at most 128 MiB spooled.
    void overTheClipDiskLimitFails_data()
    {
        QTest::addColumn<bool>("fileOverBudget");
        QTest::newRow("float stereo file one frame past 128 MiB") << true;
        // The file has 16777217 * 2 = 33554434 bytes of samples and passes the size check. Decoded
        // to float stereo it takes 8 bytes a frame, 134217736 in all, which is 8 over the limit.
        QTest::newRow("16-bit mono file of 32 MiB decoding past 128 MiB") << false;
    }
    void overTheClipDiskLimitFails()
    {
        QFETCH(bool, fileOverBudget);
        // 16777217 frames: one frame past 128 MiB of decoded samples.
        const std::int64_t frames = 16777217;
        const QString path = clip(QStringLiteral("huge.wav"));
        if (fileOverBudget) {
            QVERIFY(writeFloatWav(path, frames));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(wavHeader(1, 48000, 1, 16, quint32(frames * 2)));
            const QByteArray silence(1 << 20, '\0');
            // After 32 full blocks of 1 MiB two bytes are left; the minimum writes just those, and
            // the subtraction then takes the count below zero and ends the loop.
            for (std::int64_t left = frames * 2; left > 0; left -= silence.size())
                file.write(silence.constData(), std::min<std::int64_t>(left, silence.size()));
            QVERIFY(file.error() == QFile::NoError);
        }
        std::int64_t written = 0;
        // Passes each write on and adds up what was really written; the maximum keeps the -1 of a
        // failed write out of the sum.
        effectSpoolFileOperations().write = [&written](QFileDevice &file, const char *data, std::int64_t bytes) {
            const std::int64_t done = file.write(data, bytes);
            written += std::max<std::int64_t>(0, done);
            return done;
        };
        bool copied = false;
        // Still makes the real copy and only notes that the step was reached, which is the proof
        // that an oversized file was refused before it.
        clipCopyStep() = [&copied](const QString &source) {
            copied = true;
            return makeClipCopy(source);
        };
        prepare(4, path);
        QVERIFY(runEventsUntil([&] { return status(4) == QLatin1String("failed"); }, 120000));
        // Put back before the checks that may return early, since the replacement refers to a
        // local variable.
        clipCopyStep() = makeClipCopy;
        QCOMPARE(record(4).value(QLatin1String("error")).toString(), kDiskBudget);
        if (fileOverBudget) {
            QVERIFY2(!copied && written == 0, qPrintable(QString::number(written)));
        } else {
            QVERIFY(copied);
            // The lower bound shows that the load really ran up to the budget and did not fail
            // early for another reason; the upper one that the write which would have crossed it
            // never took place.
            QVERIFY2(written <= kEffectDiskClipLimit && written > kEffectDiskClipLimit - 65536, qPrintable(QString::number(written)));
        }
        // The status can turn to failed before the loader is idle, and the leftover check is only
        // fair once it is.
        QVERIFY(runEventsUntil([&] { return !m_loader->isEffectLoading(); }, 10000));
        QCOMPARE(leftovers(m_temporary, QStringLiteral("zolv-sfx-*")), QStringList());
        QVERIFY(m_loader->loadedEffects().empty());
        QFile::remove(path);
    }

    // The copy runs beside the thread that asked for it: the request returns while the copy is held,
    // a cancel meanwhile leaves no copy behind, and a released copy is decoded.
    void theCopyRunsOffTheRequestingThread_data()
    {
        QTest::addColumn<bool>("cancelledWhileCopying");
        QTest::newRow("released") << false;
        QTest::newRow("cancelled while copying") << true;
    }
    void theCopyRunsOffTheRequestingThread()
    {
        QFETCH(bool, cancelledWhileCopying);
        const QString path = clip(QStringLiteral("held.wav"));
        QVERIFY(writeFloatWav(path, 4800));
        // Shared with the copy, which may still run when a cancelled load has already ended.
        struct Gate {
            QSemaphore started;
            QSemaphore release;
            std::atomic<bool> finished{false};
        };
        const auto gate = std::make_shared<Gate>();
        clipCopyStep() = [gate](const QString &source) {
            gate->started.release();
            // Bounded, so that a copy made on the requesting thread fails the test instead of hanging it.
            const bool released = gate->release.tryAcquire(1, 10000);
            ClipCopy copy = makeClipCopy(source);
            // When the hold ran out, the load is given no file to decode, so the final check for
            // ready cannot succeed by accident.
            if (!released)
                copy.decodePath.clear();
            gate->finished = true;
            return copy;
        };
        prepare(6, path);
        // Waits without running events: the copy has to start on another thread and may not depend
        // on this one's event loop.
        QVERIFY2(gate->started.tryAcquire(1, 5000), "the copy never started");
        QCOMPARE(status(6), QStringLiteral("preparing"));
        QVERIFY(m_loader->isEffectLoading());
        // The cancel comes while the copy is still held, so the load ends first and the copy
        // finishes with nobody waiting for it.
        if (cancelledWhileCopying)
            m_loader->cancelLoadOf(6);
        gate->release.release();
        QVERIFY(settle(6));
        // A cancelled cue settles at once while its copy may still be running. The step must not
        // be put back, nor the folder checked, before that copy is made.
        QVERIFY(runEventsUntil([&] { return gate->finished.load(); }, 10000));
        clipCopyStep() = makeClipCopy;
        QCOMPARE(status(6), cancelledWhileCopying ? QStringLiteral("unloaded") : QStringLiteral("ready"));
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(cancelledWhileCopying ? 0 : 1));
        // Repeated for up to 5 s, because the copy may be deleted only after the flag has been
        // set.
        QVERIFY(runEventsUntil([&] { return leftovers(m_temporary, QStringLiteral("zolv-sfx-*")).isEmpty(); }, 5000));
        QFile::remove(path);
    }

    void aFullDiskFailsTheLoad()
    {
        const QString path = clip(QStringLiteral("long.wav"));
        // 1100000 frames need 8800000 bytes, enough to pass the 8 MiB memory limit and be spooled.
        QVERIFY(writeFloatWav(path, 1100000));
        // Writes work up to 8500000 bytes and fail after that, so the error meets a partly filled
        // spool file, which cleanup() then expects to be gone.
        effectSpoolFileOperations().write = [](QFileDevice &file, const char *data, std::int64_t bytes) {
            return file.pos() > 8500000 ? std::int64_t(-1) : std::int64_t(file.write(data, bytes));
        };
        prepare(4, path);
        QVERIFY(settle(4));
        QCOMPARE(status(4), QStringLiteral("failed"));
        QCOMPARE(record(4).value(QLatin1String("error")).toString(), QStringLiteral("音效磁盘缓存空间不足或写入失败"));
        QFile::remove(path);
    }

    void budgetsEvictTheOldestUnheldClip()
    {
        // Memory: 8 MiB a clip; 32 MiB in all.
        QVERIFY(!m_loader->reserveSoundEffectMemory(8388609));
        QCOMPARE(m_idleReleases, 0);
        std::vector<std::shared_ptr<EffectSamples>> clips;
        for (int k = 0; k < 4; ++k) {
            auto samples = std::make_shared<EffectSamples>();
            // Only the capacity is set and the size stays 0. The results below therefore hold only
            // if the loader counts the memory a clip occupies and not the samples in it.
            samples->reserve(2097152);
            clips.push_back(samples);
            m_loader->addLoadedEffect(LoadedEffect{QStringLiteral("clip%1").arg(k), samples, 0, {}, nullptr});
        }
        clips[0].reset(); // only the list holds clip 0 now; the others are "playing"
        clips[2].reset();
        // Without the stamp clip 0 would be the oldest and go first. With it clip 2 is the older
        // of the two that nobody else holds.
        m_loader->stampUse(const_cast<LoadedEffect &>(m_loader->loadedEffects()[0])); // clip 0 newer than clip 2
        // All 32 MiB are taken, so clip 2 has to go. The call makes room but books nothing, which
        // is why the same request fits again below.
        QVERIFY(m_loader->reserveSoundEffectMemory(8388608));
        QCOMPARE(m_loader->loadedSoundEffects(), (QStringList{"clip0", "clip1", "clip3"}));
        QVERIFY(m_idleReleases > 0);
        // 24 MiB in use: 8 MiB more fits without evicting.
        QVERIFY(m_loader->reserveSoundEffectMemory(8388608));
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(3));
        // At 32 MiB, clip 0 is the only one nobody else holds: it goes, and then nothing can.
        m_loader->addLoadedEffect(LoadedEffect{QStringLiteral("clip4"), clips[1], 0, {}, nullptr});
        QVERIFY(m_loader->reserveSoundEffectMemory(4));
        QCOMPARE(m_loader->loadedSoundEffects(), (QStringList{"clip1", "clip3", "clip4"}));
        m_loader->addLoadedEffect(LoadedEffect{QStringLiteral("clip5"), clips[3], 0, {}, nullptr});
        QVERIFY(!m_loader->reserveSoundEffectMemory(4));
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(4));
        clips.clear();
    }

    void diskBudgetEvictsSpooledClipsNobodyHolds()
    {
        QTemporaryDir spool;
        // Sets up a spooled clip without writing 128 MiB: the reservation claims the bytes while
        // the file holds a single one. Returns null if the claim is refused; otherwise the
        // caller's pointer acts as a reader.
        auto spooledEntry = [&](const QString &key, std::int64_t bytes) {
            auto reservation = std::make_shared<EffectDiskReservation>();
            if (!reservation->grow(bytes))
                return std::shared_ptr<EffectDiskPcm>();
            const QString file = spool.filePath(key + QStringLiteral(".pcm"));
            writeBytes(file, "x");
            auto pcm = std::make_shared<EffectDiskPcm>(file, bytes / 8, reservation, nullptr);
            m_loader->addLoadedEffect(LoadedEffect{key, nullptr, 0, {}, pcm});
            return pcm;
        };
        // Two clips of 128 MiB use up the whole 256 MiB.
        auto first = spooledEntry(QStringLiteral("first"), kEffectDiskClipLimit);
        auto second = spooledEntry(QStringLiteral("second"), kEffectDiskClipLimit);
        QVERIFY(first && second);
        EffectDiskReservation third;
        // Both held by a reader: a third clip fails.
        QVERIFY(!m_loader->reserveSoundEffectDisk(kEffectDiskClipLimit, &third));
        QCOMPARE(m_loader->loadedEffects().size(), std::size_t(2));
        // Too large for a single clip, so it would be refused even with an empty disk.
        QVERIFY(!m_loader->reserveSoundEffectDisk(kEffectDiskClipLimit + 1, &third));
        // Once only the list holds them, the older one goes, file and bytes.
        const QString firstFile = first->path;
        first.reset();
        second.reset();
        QVERIFY(m_loader->reserveSoundEffectDisk(kEffectDiskClipLimit, &third));
        QCOMPARE(m_loader->loadedSoundEffects(), QStringList{QStringLiteral("second")});
        QVERIFY(!QFileInfo::exists(firstFile));
        // The second clip and the third reservation: a successful call books the bytes at once,
        // unlike the one for memory.
        QCOMPARE(effectDiskTotal(), 2 * kEffectDiskClipLimit);
        third.release();
        // The release has left 128 MiB free, so the missing reservation is the only reason for
        // this refusal.
        QVERIFY(!m_loader->reserveSoundEffectDisk(1, nullptr));
        // Destroyed here and not in cleanup(), so that the second clip goes while its folder still
        // exists.
        m_loader.reset();
    }

    void stoppingAudioMidLoadUnloads()
    {
        // 25 seconds of audio, so that the load is still running when it is stopped a few lines
        // further on.
        QVERIFY(writeFloatWav(clip(QStringLiteral("mid.wav")), 1200000));
        prepare(1, clip(QStringLiteral("mid.wav")));
        prepare(2, clip(QStringLiteral("short.wav")));
        QCOMPARE(status(1), QStringLiteral("preparing"));
        // Only one load runs at a time; the second request waits although the audio is free.
        QCOMPARE(status(2), QStringLiteral("queued"));
        // With true the running and the queued cue both become unloaded before the call returns,
        // without any event being run.
        m_loader->invalidateEffectLoads(true);
        QCOMPARE(status(1), QStringLiteral("unloaded"));
        QCOMPARE(status(2), QStringLiteral("unloaded"));
        QVERIFY(!m_loader->isEffectLoading());
        // Whatever the decoder still had queued changes nothing.
        QTest::qWait(300);
        QCOMPARE(status(1), QStringLiteral("unloaded"));
        QCOMPARE(status(2), QStringLiteral("unloaded"));
        QVERIFY(m_loader->loadedEffects().empty());
        // The next prepare starts afresh.
        prepare(2, clip(QStringLiteral("short.wav")));
        QVERIFY(settle(2));
        QCOMPARE(status(2), QStringLiteral("ready"));
        QFile::remove(clip(QStringLiteral("mid.wav")));
    }

    void waitsWhileAudioIsEngaged()
    {
        m_engaged = true;
        prepare(6, clip(QStringLiteral("short.wav")));
        QCOMPARE(status(6), QStringLiteral("queued"));
        // Runs events for 200 ms, long enough for a loader that ignored the engaged audio to
        // start.
        QTest::qWait(200);
        QCOMPARE(status(6), QStringLiteral("queued"));
        QVERIFY(!m_loader->isEffectLoading());
        m_engaged = false;
        // Nothing tells the loader that the audio is free again, so it has to look for itself,
        // here within a second.
        QVERIFY(runEventsUntil([&] { return status(6) != QLatin1String("queued"); }, 1000));
        QVERIFY(settle(6));
        QCOMPARE(status(6), QStringLiteral("ready"));
        // Stopping the devices keeps the statuses but drops the queue.
        m_engaged = true;
        prepare(8, clip(QStringLiteral("short.wav")));
        // Ready even with the audio engaged, since a clip that is already loaded needs no
        // decoding. The copy below has a path of its own, needs a load and therefore waits.
        QCOMPARE(status(8), QStringLiteral("ready"));
        QFile::copy(clip(QStringLiteral("short.wav")), clip(QStringLiteral("copy.wav")));
        prepare(10, clip(QStringLiteral("copy.wav")));
        m_loader->invalidateEffectLoads(false);
        // With false the record keeps saying queued although the queue is empty, so this status
        // alone does not mean that a load will follow.
        QCOMPARE(status(10), QStringLiteral("queued"));
        QVERIFY(m_loader->prepareQueue().isEmpty());
        QFile::remove(clip(QStringLiteral("copy.wav")));
    }
};

} // namespace test_sound_effect_loader

// Provides an application object with an event loop but no GUI. The moc file has to be included
// after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(test_sound_effect_loader::TestSoundEffectLoader)
#include "test_sound_effect_loader.moc"
