// The Runtime with the seam fakes and the engine's own clip loading, without an audio engine:
// "effect", "effectStop" and "effectsStop" through the dispatcher, their refusals in order, the
// eight playback slots as the state document lists them, and the plug-in readiness of formal plays
// with the fake plug-in hosting and with the program's absent plug-in host.
#include "apps/engine/runtime/runtime_over_fakes.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "decoded_clip.h"
#include "fixtures/session_document_edits.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_sound_effect_play {

using namespace zolv::engine;
using zolv::testing::preparedCue;
using zolv::testing::runEventsUntil;

namespace {

// The document entry of one plug-in effect. The refusal texts show its name, and its single value,
// "1" at 0.5, is what pluginReadiness lets drift and then expects back.
QJsonObject hostedEffect(const QString &id, const QString &name)
{
    return QJsonObject{{"id", id},
                       {"type", "vst3"},
                       {"enabled", true},
                       {"parameters", QJsonObject{{"modulePath", "/plug-ins/Comp.vst3"},
                                                  {"classId", "FEDCBA9876543210FEDCBA9876543210"},
                                                  {"name", name},
                                                  {"latencyFrames", 0},
                                                  {"tailFrames", 0},
                                                  {"values", QJsonObject{{"1", 0.5}}},
                                                  {"state", ""},
                                                  {"sidechainChannelId", ""}}}};
}

// Adds the effect behind those the owner already has; pluginReadiness relies on it being the last
// one. QJsonObject::value returns a copy, so the longer array has to be inserted again.
void appendEffect(QJsonObject &document, const char *array, const QString &ownerId, const QJsonObject &effect)
{
    fixture::editEntry(document, QLatin1String(array), ownerId, [&](QJsonObject &owner) {
        QJsonArray effects = owner.value("effects").toArray();
        effects.append(effect);
        owner.insert("effects", effects);
    });
}

// The key of the copy of an effect that belongs to slot 0, the slot of formal plays, built from
// the hash of the effect's id. An effect on a mix has no such copy in these tests and is found
// under its plain id.
QString slotCopyKey(const char *effectId)
{
    return effectSlotInstanceKey(0, zolv::session::fnv1a64(QString::fromLatin1(effectId)));
}

} // namespace

// The clips and the cache folder last for all tests, while each test makes its own Runtime through
// runtime() and cleanup drops it. Tests drive it with commands and look at the state document, at
// the playback records or at the plug-in instances.
class TestRuntimeSoundEffectPlay : public QObject
{
    Q_OBJECT

private:
    // Declared before m_world, so it is destroyed after it and the files outlive whatever the
    // fixture still holds.
    QTemporaryDir m_folder;
    fixture::RuntimeOverFakes m_world;

    QString clip(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

    // A Runtime whose audio runs (no engine), with the engine's own clip loading.
    Runtime &runtime(const std::function<void(fixture::SeamFakes &)> &prepare = {})
    {
        // The clip loader is put in before the test's own prepare runs, so prepare sees the final
        // set of fakes and can still change it. The reference returned is good until cleanup
        // resets the Runtime.
        Runtime &made = m_world.make(m_folder.path(), {}, [&](fixture::SeamFakes &fakes) {
            fakes.clipPlayback = std::make_unique<SoundEffectLoader>();
            if (prepare)
                prepare(fakes);
        });
        // No engine sets this here. Without it a play is refused with the request to start the
        // audio device, which refusalsComeInOrder provokes by clearing it again.
        made.setAudioRunning(true);
        return made;
    }

    QJsonObject run(Runtime &runtime, const char *op, const QJsonObject &args = {})
    {
        return runtime.executeCommand(QString::fromLatin1(op), args);
    }

    // The command's "ok" only says that the load was accepted. The clip becomes ready later, while
    // events run, so this waits up to 20 seconds; false means either a refusal or a load that did
    // not finish.
    bool prepared(Runtime &runtime, int id, const QString &path)
    {
        if (!run(runtime, "effectPrepare", {{"id", id}, {"path", path}}).value("ok").toBool())
            return false;
        return runEventsUntil([&] { return preparedCue(runtime.buildStateSnapshot(), id).value("status") == QLatin1String("ready"); },
                              20000);
    }

    static QJsonArray active(const Runtime &runtime)
    {
        return runtime.buildStateSnapshot().value(QStringLiteral("activeEffects")).toArray();
    }
    // Compared as a whole object and inside an ordered array, so an additional key or another
    // order of the slots fails a test as well.
    static QJsonObject entry(int id, bool preview, int slot)
    {
        return QJsonObject{{"id", id}, {"preview", preview}, {"slot", slot}};
    }

private slots:
    void initTestCase()
    {
        // Set before the first Runtime exists, so cached files land below the temporary folder,
        // where aStarvedStreamStopsItsSlot searches for its spool file.
        qputenv("XDG_CACHE_HOME", m_folder.filePath(QStringLiteral("cache")).toUtf8());
        // 48000 frames are the "1.00 秒" that the trim refusal names. never.wav stays unprepared in
        // refusalsComeInOrder, which needs a clip that exists but is not loaded.
        QVERIFY(zolv::testing::writeFloatWav(clip("one.wav"), 48000, [](std::int64_t) { return 0.1f; }));
        QVERIFY(zolv::testing::writeFloatWav(clip("two.wav"), 48000, [](std::int64_t) { return 0.2f; }));
        QVERIFY(zolv::testing::writeFloatWav(clip("never.wav"), 4800, [](std::int64_t) { return 0.1f; }));
    }

    // Runs after a failed test too, so the next one does not start with its slots still playing.
    void cleanup() { m_world.runtime.reset(); }

    // Every refusal in its order, each leaving the records as they were.
    void refusalsComeInOrder()
    {
        Runtime &rt = runtime();
        QVERIFY(prepared(rt, 1, clip("one.wav")));
        // A preview is playing during all the refusals, so one that stopped or moved it would show
        // in the comparison with the earlier state.
        QVERIFY(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}, {"preview", true}}).value("ok").toBool());
        // Slot 0 is the formal play's, idle or not.
        QCOMPARE(active(rt), (QJsonArray{entry(1, true, 1)}));
        const QString one = clip("one.wav");
        // Many rows break two rules at once to pin which check comes first: a gain of 1.2 with a
        // fade of 6000 ms must report the gain, and a trim from 3 to 2 with id 40 must report the
        // trim. A new check placed between two others may thus change the expected text of a row.
        // The trim from 0.5 to 0.50001 seconds is 0.48 of a frame at 48000 frames per second,
        // hence "less than one frame".
        const QList<QPair<QJsonObject, QString>> rows{
            {{{"id", 1}}, QStringLiteral("音效文件不存在")},
            {{{"path", m_folder.path()}, {"gain", 2}}, QStringLiteral("音效文件不存在")},
            {{{"path", one}, {"gain", 1.2}, {"fadeInMs", 6000}}, QStringLiteral("音效发送与增益应在 0 至 1 之间")},
            {{{"path", one}, {"monitor", "1"}}, QStringLiteral("音效发送与增益应在 0 至 1 之间")},
            {{{"path", one}, {"fadeOutMs", 5000.5}, {"start", -1}}, QStringLiteral("音效淡入淡出应在 0 至 5000 毫秒之间")},
            {{{"path", one}, {"start", 3}, {"end", 2}, {"id", 40}}, QStringLiteral("音效裁剪区间无效，结束为 0 表示文件末尾")},
            {{{"path", one}, {"end", "2"}}, QStringLiteral("音效裁剪区间无效，结束为 0 表示文件末尾")},
            {{{"path", one}, {"id", -1}}, QStringLiteral("音效标识无效")},
            {{{"path", one}, {"id", 1.5}, {"loop", 1}}, QStringLiteral("音效标识无效")},
            {{{"path", one}, {"id", "3"}}, QStringLiteral("音效标识无效")},
            {{{"path", one}, {"preview", "yes"}, {"action", "hold"}}, QStringLiteral("音效开关必须为布尔值")},
            {{{"path", one}, {"action", "hold"}}, QStringLiteral("音效触发方式无效")},
            // The key check of every sound-pad name runs before the handler.
            {{{"path", one}, {"return", 1}}, QStringLiteral("不支持的音效参数：return")},
            {{{"path", one}, {"record", 0}}, QStringLiteral("不支持的音效参数：record")},
            {{{"path", one}, {"mixes", QJsonObject{{"\t", 2}}}}, QStringLiteral("音效 mixes 混音组 ID 无效")},
            // Past the command's checks: the clip's own.
            {{{"path", one}, {"start", 3}}, QStringLiteral("裁剪区间超出音效时长 1.00 秒")},
            {{{"path", one}, {"start", 0.5}, {"end", 0.50001}}, QStringLiteral("音效裁剪区间不足一帧")},
            {{{"path", one}, {"mixes", QJsonObject{{"mix-live", 0.5}}}}, QStringLiteral("当前音频后端尚未提供音效矩阵发送")},
            {{{"path", clip("never.wav")}, {"id", 2}}, QStringLiteral("素材未缓存或已变化，请重新准备")},
        };
        // Taken once for all rows, so changes that add up over several refusals are found too.
        const QJsonObject before = rt.buildStateSnapshot();
        for (const auto &[args, error] : rows) {
            const QJsonObject reply = run(rt, "effect", args);
            QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
            // The list of prepared cues must not change either: cue 2 was never prepared, and its
            // refused play does not create a record for it. A cue that has a record is treated
            // differently, as aChangedClipMustBePreparedAgain shows.
            const QJsonObject after = rt.buildStateSnapshot();
            for (const char *key : {"activeEffects", "effectSlots", "effectCount", "preparedEffects"})
                QVERIFY2(after.value(key) == before.value(key), key);
        }
        // Failed plays leave their text as the state's error.
        QCOMPARE(rt.buildStateSnapshot().value("error").toString(), QStringLiteral("当前音频后端尚未提供音效矩阵发送"));
        QVERIFY(run(rt, "effect", {{"path", one}, {"id", 1}}).value("ok").toBool());
        // A play that succeeds clears the error left by the refused ones.
        QCOMPARE(rt.buildStateSnapshot().value("error").toString(), QString());

        // A stop has no default for "preview": leaving it out is refused just like a number in its
        // place or an id of 32.
        QCOMPARE(run(rt, "effectStop", {{"id", 1}}), (QJsonObject{{"ok", false}, {"error", QStringLiteral("音效停止标识无效")}}));
        QCOMPARE(run(rt, "effectStop", {{"id", 32}, {"preview", true}}).value("error").toString(), QStringLiteral("音效停止标识无效"));
        QCOMPARE(run(rt, "effectStop", {{"id", 1}, {"preview", 1}}).value("error").toString(), QStringLiteral("音效停止标识无效"));

        // With audio stopped, and in the emergency mute (which comes first).
        rt.setAudioRunning(false);
        QCOMPARE(run(rt, "effect", {{"path", one}}).value("error").toString(), QStringLiteral("请先启动音频设备"));
        QVERIFY(run(rt, "panic").value("ok").toBool());
        // These arguments have no path and audio is still stopped, yet the reply names the mute,
        // so the mute is checked before both.
        QCOMPARE(run(rt, "effect", {{"id", 1}}).value("error").toString(), QStringLiteral("请先解除紧急静音，再明确播放音效"));
    }

    // A play of a file that is not loaded (changed since its prepare) shows the cue "unloaded".
    void aChangedClipMustBePreparedAgain()
    {
        Runtime &rt = runtime();
        const QString path = clip("changing.wav");
        QVERIFY(zolv::testing::writeFloatWav(path, 4800, [](std::int64_t) { return 0.3f; }));
        QVERIFY(prepared(rt, 5, path));
        // The same path now holds twice as many frames, so the samples loaded for cue 5 no longer
        // belong to the file.
        QVERIFY(zolv::testing::writeFloatWav(path, 9600, [](std::int64_t) { return 0.3f; }));
        QCOMPARE(run(rt, "effect", {{"path", path}, {"id", 5}}).value("error").toString(),
                 QStringLiteral("素材未缓存或已变化，请重新准备"));
        const QJsonObject record = preparedCue(rt.buildStateSnapshot(), 5);
        QCOMPARE(record.value("status").toString(), QStringLiteral("unloaded"));
        QCOMPARE(record.value("error").toString(), QStringLiteral("素材未缓存或已变化，请重新准备"));
        // The expected key is computed after the rewrite, so the record has to carry the key of
        // the file as it is now.
        QCOMPARE(record.value("sourceKey").toString(), SoundEffectLoader::sourceKey(path));
        // The analysis described the earlier content and must go together with it.
        QVERIFY(!record.contains("analysis"));
        QVERIFY(active(rt).isEmpty());
    }

    void slotsPreviewsAndStops()
    {
        Runtime &rt = runtime();
        QVERIFY(prepared(rt, 1, clip("one.wav")));
        QVERIFY(prepared(rt, 2, clip("two.wav")));
        // Odd ids play one.wav and even ids two.wav. Cues 3 to 10 are never prepared themselves;
        // they can play because cues 1 and 2 loaded the same files, so what counts is the file and
        // not the cue.
        const auto play = [&](int id, bool preview, const char *action = "restart") {
            return run(rt, "effect", {{"path", clip(id % 2 ? "one.wav" : "two.wav")}, {"id", id}, {"preview", preview},
                                      {"action", action}});
        };
        // A formal play replaces the running one in slot 0.
        QVERIFY(play(1, false).value("ok").toBool());
        // "overlap" adds no second formal play: slot 0 is the only one for them, so cue 1 has to
        // give way.
        QVERIFY(play(2, false, "overlap").value("ok").toBool());
        QCOMPARE(active(rt), (QJsonArray{entry(2, false, 0)}));
        // Previews take slots 1 to 7; the same cue restarts in the lowest free slot, "overlap" adds one.
        QVERIFY(play(3, true).value("ok").toBool());
        QVERIFY(play(4, true).value("ok").toBool());
        // The old instance is ended before a slot is chosen. Slot 1 is therefore free again and
        // cue 3 returns to it instead of moving on to slot 3.
        QVERIFY(play(3, true).value("ok").toBool());
        QCOMPARE(active(rt), (QJsonArray{entry(2, false, 0), entry(3, true, 1), entry(4, true, 2)}));
        QVERIFY(play(3, true, "overlap").value("ok").toBool());
        QCOMPARE(active(rt), (QJsonArray{entry(2, false, 0), entry(3, true, 1), entry(4, true, 2), entry(3, true, 3)}));
        // "toggle" of a playing preview stops it (every instance of it); the next starts it again.
        QVERIFY(play(3, true, "toggle").value("ok").toBool());
        QCOMPARE(active(rt), (QJsonArray{entry(2, false, 0), entry(4, true, 2)}));
        QVERIFY(play(3, true, "toggle").value("ok").toBool());
        // The toggle had freed slots 1 and 3, and the new instance takes the lower one.
        QCOMPARE(active(rt), (QJsonArray{entry(2, false, 0), entry(3, true, 1), entry(4, true, 2)}));
        // A toggle of a formal play restarts it.
        QVERIFY(play(2, false, "toggle").value("ok").toBool());
        QCOMPARE(active(rt).size(), 3);
        // The eighth distinct preview finds no slot: previews never use slot 0.
        for (int id = 5; id <= 9; ++id)
            QVERIFY(play(id, true).value("ok").toBool());
        // Cues 3 and 4 hold slots 1 and 2, so cues 5 to 9 filled slots 3 to 7. With the formal
        // play in slot 0 that makes eight, and cue 10 finds nothing free.
        const QJsonObject before = rt.buildStateSnapshot();
        QCOMPARE(before.value("effectCount").toInt(), 8);
        QCOMPARE(play(10, true).value("error").toString(), QStringLiteral("8 个音效槽均在播放或保留尾音，请等待或停止音效"));
        // The refused preview pushes out none of the running ones.
        QCOMPARE(rt.buildStateSnapshot().value("activeEffects"), before.value("activeEffects"));
        // A preview's stop ends the preview only; a formal stop the formal play.
        QVERIFY(run(rt, "effectStop", {{"id", 2}, {"preview", true}}).value("ok").toBool());
        // Cue 2 plays only formally, so stopping its preview succeeds and ends nothing.
        QCOMPARE(active(rt).size(), 8);
        QVERIFY(run(rt, "effectStop", {{"id", 4}, {"preview", true}}).value("ok").toBool());
        QCOMPARE(active(rt).size(), 7);
        QVERIFY(run(rt, "effectStop", {{"id", 2}, {"preview", false}}).value("ok").toBool());
        QCOMPARE(active(rt).size(), 6);
        QVERIFY(!active(rt).contains(entry(2, false, 0)));

        // Stop everything: no slot plays, queued cues show "unloaded".
        QVERIFY(run(rt, "effectPrepare", {{"id", 20}, {"path", clip("never.wav")}}).value("ok").toBool());
        QVERIFY(zolv::testing::writeFloatWav(clip("queued.wav"), 4800, [](std::int64_t) { return 0.1f; }));
        // Cue 20 was asked for just before, so cue 21 still waits behind it and is seen as
        // "queued".
        QVERIFY(run(rt, "effectPrepare", {{"id", 21}, {"path", clip("queued.wav")}}).value("ok").toBool());
        QCOMPARE(preparedCue(rt.buildStateSnapshot(), 21).value("status").toString(), QStringLiteral("queued"));
        QCOMPARE(run(rt, "effectsStop"), (QJsonObject{{"ok", true}, {"error", ""}}));
        const QJsonObject stopped = rt.buildStateSnapshot();
        QCOMPARE(stopped.value("activeEffects").toArray(), QJsonArray());
        QCOMPARE(stopped.value("effectCount").toInt(), 0);
        QCOMPARE(preparedCue(stopped, 21).value("status").toString(), QStringLiteral("unloaded"));
        // Goes through all records, since a slot that kept its reader after the stop would still
        // hold one of the few places for readers.
        for (const SoundEffectReader &record : rt.soundEffectPlaybackRecords())
            QVERIFY(!record.playing && !record.reader);
        // A formal stop of a cue that only loads cancels the load.
        QVERIFY(run(rt, "effectPrepare", {{"id", 22}, {"path", clip("queued.wav")}}).value("ok").toBool());
        QVERIFY(rt.buildStateSnapshot().value("effectLoading").toBool());
        QCOMPARE(run(rt, "effectStop", {{"id", 22}, {"preview", false}}), (QJsonObject{{"ok", true}, {"error", ""}}));
        // The cancelled load does not end within the stop command; the loading flag falls only
        // once events have run.
        QVERIFY(runEventsUntil([&] { return !rt.buildStateSnapshot().value("effectLoading").toBool(); }, 5000));
        // Only "ready" is ruled out; the test leaves open which other status a cancelled cue
        // shows.
        QVERIFY(preparedCue(rt.buildStateSnapshot(), 22).value("status") != QJsonValue("ready"));
    }

    // The plays' trims and gains reach the records as the slots keep them.
    void recordsCarryTheOptions()
    {
        Runtime &rt = runtime();
        QVERIFY(prepared(rt, 1, clip("one.wav")));
        QVERIFY(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}, {"gain", 0.8}, {"monitor", 0.8}, {"live", 0.5},
                                   {"start", 0.25}, {"end", 0.75}, {"fadeInMs", 200}, {"loop", true}})
                    .value("ok")
                    .toBool());
        QVERIFY(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}, {"preview", true}, {"monitor", 0.3}, {"live", 0.9}})
                    .value("ok")
                    .toBool());
        const SoundEffectReader &formal = rt.soundEffectPlaybackRecords()[0];
        // The trim is kept in interleaved samples, the fade in frames: 0.25 s × 48000 × 2 is 24000
        // samples and 0.75 s is 72000, but 200 ms is 9600 frames.
        QCOMPARE(formal.startSample, std::int64_t(24000));
        QCOMPARE(formal.endSample, std::int64_t(72000));
        QCOMPARE(formal.fadeInFrames, std::int64_t(9600));
        QCOMPARE(formal.gain, 0.8f);
        QCOMPARE(formal.monitorGain, 0.8f);
        QCOMPARE(formal.liveGain, 0.5f);
        // The command cannot set the return and record gains, as refusalsComeInOrder shows, so a
        // play always carries 1 and 0 here.
        QCOMPARE(formal.returnGain, 1.0f);
        QCOMPARE(formal.recordGain, 0.0f);
        QVERIFY(formal.loop && formal.formal && formal.samples);
        const SoundEffectReader &preview = rt.soundEffectPlaybackRecords()[1];
        // The preview asked for 0.3 and 0.9, and both are ignored: a preview goes to the monitor
        // in full and never to the live output.
        QCOMPARE(preview.monitorGain, 1.0f);
        QCOMPARE(preview.liveGain, 0.0f);
        QCOMPARE(preview.returnGain, 1.0f);
        QCOMPARE(preview.recordGain, 0.0f);
        // Both plays use the same loaded samples, so a second play of a clip needs no copy of
        // them.
        QCOMPARE(preview.samples, formal.samples);
    }

    // A spooled clip whose file runs short: its reader fails, the slot stops and the state says why.
    void aStarvedStreamStopsItsSlot()
    {
        Runtime &rt = runtime();
        const QString path = clip("long.wav");
        // Nearly 23 seconds of sound, long enough for the clip to be spooled to disk instead of
        // kept in memory; the "stream" check below confirms it, and without it there would be no
        // reader to starve.
        QVERIFY(zolv::testing::writeFloatWav(path, 1100000, [](std::int64_t) { return 0.1f; }));
        QVERIFY(prepared(rt, 6, path));
        QCOMPARE(preparedCue(rt.buildStateSnapshot(), 6).value("analysis").toObject().value("storage").toString(), QStringLiteral("stream"));
        const QJsonObject played = run(rt, "effect", {{"path", path}, {"id", 6}});
        QVERIFY2(played.value("ok").toBool(), qPrintable(played.value("error").toString()));
        QVERIFY(rt.soundEffectPlaybackRecords()[0].reader);
        // Takes the first .pcm file below the folder, so this test needs its clip to be the only
        // spooled one there.
        QDirIterator spool(m_folder.path(), {QStringLiteral("*.pcm")}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(spool.hasNext());
        // Leaves 32768 bytes, which are 4096 frames of two floats. The file is cut only after the
        // play has started, because opening a reader on a file of the wrong size is refused
        // outright.
        QVERIFY(QFile::resize(spool.next(), 4096 * 8));
        std::vector<float> monitor(2 * 1024), live(2 * 1024), ret(2 * 1024);
        // Takes blocks of 1024 stereo frames as a running engine would. The pause gives the refill
        // time to reach the cut, and 2000 turns bound the wait.
        for (int block = 0; block < 2000 && rt.soundEffectPlaybackRecords()[0].playing; ++block) {
            rt.checkSoundEffectSupply(monitor.data(), live.data(), ret.data(), 1024);
            QTest::qWait(1);
        }
        QVERIFY(!rt.soundEffectPlaybackRecords()[0].playing);
        // The clip could also stop by reaching its end, so the text is what proves that it stopped
        // for lack of data.
        QCOMPARE(rt.buildStateSnapshot().value("error").toString(), QStringLiteral("音效磁盘缓存供给不足，本次播放已停止"));
        QCOMPARE(rt.buildStateSnapshot().value("effectCount").toInt(), 0);
    }

    void pluginReadiness()
    {
        QJsonObject document = zolv::session::defaultSessionDocument();
        // One effect at each place a formal play passes here: the channel, the send and the mix it
        // feeds.
        appendEffect(document, "channels", "channel-effects", hostedEffect("fx-channel", "Comp"));
        appendEffect(document, "sends", "send-effects-live", hostedEffect("fx-send", "Gate"));
        appendEffect(document, "mixes", "mix-live", hostedEffect("fx-mix", "Limit"));
        // Keeps hold of the fake so that the test can steer it after the Runtime has been made.
        fixture::FakePlugins *plugins = nullptr;
        Runtime &rt = runtime([&](fixture::SeamFakes &fakes) {
            plugins = fakes.plugins;
            fakes.plugins->hosting.enabled = true;
            fakes.plugins->hosting.slotCopies = true;
        });
        plugins->hosting.current = &rt.sessionGraphState().pluginInstances;
        QString error;
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        QVERIFY(prepared(rt, 1, clip("one.wav")));
        PluginInstanceMap &instances = rt.sessionGraphState().pluginInstances;
        // Looks the instance up on each call, because applying a graph or a rebuild may replace
        // the worker behind a key. The key must exist, as at() throws otherwise.
        const auto plugin = [&](const QString &key) {
            return std::static_pointer_cast<fixture::FakeIsolatedPlugin>(instances.at(key).plugin);
        };
        const QString channelCopy = slotCopyKey("fx-channel");
        const QString sendCopy = slotCopyKey("fx-send");
        QVERIFY(instances.count(channelCopy) && instances.count(sendCopy) && instances.count("fx-mix"));
        // Only the channel's copy is given a status, which is why its label says "starting" and
        // the labels of the other two say "missing".
        plugins->instanceStatus = QJsonObject{{"instances", QJsonObject{{channelCopy, QJsonObject{{"status", "starting"}}}}}};
        const auto formal = [&] { return run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}}).value("error").toString(); };
        const QString channelLabel = QStringLiteral("Comp（原实例 fx-channel，播放实例 %1，状态 starting）").arg(channelCopy);

        // A worker that is not ready, paused or late holds the play; previews are not checked.
        plugin(channelCopy)->state = 0;
        QCOMPARE(formal(), QStringLiteral("音效插件尚未准备；本次未播放：") + channelLabel);
        QVERIFY(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}, {"preview", true}}).value("ok").toBool());
        // In this test, workers in states 1, 2 and 3 let a formal play through, while 0, 4 and 5
        // hold it.
        for (const int ready : {2, 3}) {
            plugin(channelCopy)->state = ready;
            QCOMPARE(formal(), QString());
        }
        plugin(channelCopy)->state = 1;
        // A disabled instance holds the play even though its worker is in state 1.
        instances.at(channelCopy).disabled = true;
        QCOMPARE(formal(), QStringLiteral("音效插件尚未准备；本次未播放：") + channelLabel);
        instances.at(channelCopy).disabled = false;
        // An instance without a worker: warming up, or its error.
        const std::shared_ptr<HostedPlugin> worker = instances.at(channelCopy).plugin;
        instances.at(channelCopy).plugin.reset();
        QCOMPARE(formal(), QStringLiteral("音效插件正在预热，请完成后重试；本次未播放：") + channelLabel);
        // Still no worker, but with an error recorded the reply quotes it instead of asking to
        // wait for the warm-up.
        instances.at(channelCopy).error = QStringLiteral("插件进程已退出");
        QCOMPARE(formal(), QStringLiteral("音效插件尚未准备：插件进程已退出：") + channelLabel);
        instances.at(channelCopy).plugin = worker;
        instances.at(channelCopy).error.clear();
        // The send's copy and the mix's own instance are checked too; an instance missing altogether
        // is named by its identity.
        plugin(sendCopy)->state = 4;
        QCOMPARE(formal(), QStringLiteral("音效插件尚未准备；本次未播放：Gate（原实例 fx-send，播放实例 %1，状态 missing）").arg(sendCopy));
        plugin(sendCopy)->state = 1;
        plugin("fx-mix")->state = 5;
        QCOMPARE(formal(), QStringLiteral("音效插件尚未准备；本次未播放：Limit（原实例 fx-mix，播放实例 fx-mix，状态 missing）"));
        plugin("fx-mix")->state = 1;
        instances.erase(sendCopy);
        // With no entry in the map there is no name to show, so the text falls back on the number
        // that slotCopyKey also uses, the hash of the effect's id.
        QCOMPARE(formal(), QStringLiteral("音效插件正在预热，请完成后重试；本次未播放：效果实例 %1").arg(zolv::session::fnv1a64(u"fx-send")));
        // Applying the same document again brings back the erased copy.
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(formal(), QString());

        // Only latencyFrames and tailFrames changed: no rebuild.
        const int builds = plugins->hosting.builds;
        // A reference into the map entry. It is not used after the rebuild further down, which may
        // replace what it refers to.
        QJsonObject &stored = instances.at(channelCopy).parameters;
        stored.insert("latencyFrames", 512);
        stored.insert("tailFrames", 48000);
        QCOMPARE(formal(), QString());
        QCOMPARE(plugins->hosting.builds, builds);
        // A parameter drift rebuilds the instances and refuses this play once.
        instances.at(channelCopy).parameters.insert("values", QJsonObject{{"1", 0.9}});
        plugins->hosting.current = nullptr;
        QCOMPARE(formal(), QStringLiteral("音效插件参数已变化，正在重新预热；本次未播放：") + channelLabel);
        QCOMPARE(plugins->hosting.builds, builds + 1);
        // The rebuild starts from the document, so the drifted 0.9 is gone and the next play
        // passes.
        QCOMPARE(instances.at(channelCopy).parameters.value("values").toObject(), (QJsonObject{{"1", 0.5}}));
        QVERIFY(instances.at(channelCopy).plugin != worker);
        QCOMPARE(formal(), QString());

        // A muted send is not checked, nor the mix only it feeds.
        fixture::editEntry(document, QStringLiteral("sends"), QStringLiteral("send-effects-live"),
                           [](QJsonObject &send) { send.insert("muted", true); });
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        // State 0 would hold the play on both, so an empty error shows that neither was looked at.
        plugin(slotCopyKey("fx-send"))->state = 0;
        plugin("fx-mix")->state = 0;
        QCOMPARE(formal(), QString());
        // A disabled plug-in effect on the path does not hold a play.
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [](QJsonObject &channel) {
            // The effect added by appendEffect is the last one. Array and object are copies, so
            // each level is written back.
            QJsonArray effects = channel.value("effects").toArray();
            QJsonObject effect = effects.last().toObject();
            effect.insert("enabled", false);
            effects.replace(effects.size() - 1, effect);
            channel.insert("effects", effects);
        });
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        // The lookup needs the disabled effect's copy to be in the map still; its state 0 would
        // hold the play if the effect were enabled.
        plugin(channelCopy)->state = 0;
        QCOMPARE(formal(), QString());
    }

    // The program's own plug-in control records every copy with its reason (here its module file is
    // missing): a formal play names it.
    void aCopyThatCannotLoadMakesAFormalPlaySayWhy()
    {
        QJsonObject document = zolv::session::defaultSessionDocument();
        appendEffect(document, "channels", "channel-effects", hostedEffect("fx-channel", "Comp"));
        // Dropping the fake leaves the Runtime with the program's own plug-in control. The
        // fixture's other fakes stay.
        Runtime &rt = runtime([](fixture::SeamFakes &fakes) { fakes.ownedPlugins.reset(); });
        QString error;
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        QVERIFY(prepared(rt, 1, clip("one.wav")));
        // The second attempt must give the same answer: the first one neither clears the reason
        // nor makes the copy look changed, which would bring the text about changed parameters.
        for (int attempt = 0; attempt < 2; ++attempt)
            QCOMPARE(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}}).value("error").toString(),
                     QStringLiteral("音效插件尚未准备：插件文件缺失；保留状态并临时输出干声：Comp（原实例 fx-channel，播放实例 %1，状态 missing）")
                         .arg(slotCopyKey("fx-channel")));
        // Previews are not held by plug-ins, so the same clip plays at once.
        QVERIFY(run(rt, "effect", {{"path", clip("one.wav")}, {"id", 1}, {"preview", true}}).value("ok").toBool());
    }
};

} // namespace test_runtime_sound_effect_play

// Runs without a display but with an application object, whose events finish the loads the tests
// wait for.
QTEST_GUILESS_MAIN(test_runtime_sound_effect_play::TestRuntimeSoundEffectPlay)
#include "test_runtime_sound_effect_play.moc"
