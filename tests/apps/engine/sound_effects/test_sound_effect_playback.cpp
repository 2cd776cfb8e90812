// The sound board's playback slots as plain functions: the play options, a clip's start with its
// trim, gains and fades, the slot choice, the silenced routes, and the block mix of the slots
// against a per-sample model written from the frame index (not from the mixer's positions).
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace test_sound_effect_playback {

using namespace zolv::engine;

namespace {

// Turns seconds into frames in the model and in the trim rows. The literal expectations further
// down assume it too: 0.5 s is 24000 frames, which is 48000 interleaved samples.
constexpr int kRate = 48000;

// A clip of `frames` frames whose every sample tells its place: left n/1e5, right -n/1e5.
std::shared_ptr<const std::vector<float>> numberedClip(std::int64_t frames)
{
    // Interleaved stereo: frame n lies at 2n and 2n + 1, so 4800 frames make 9600 floats.
    auto samples = std::make_shared<std::vector<float>>(std::size_t(frames) * 2);
    // The modulo keeps every value below 1. The clips made here have at most 12000 frames, so no
    // value repeats and a mix that is one frame off shows. Frame 0 is zero on both sides and tells
    // nothing apart from silence.
    for (std::int64_t n = 0; n < frames; ++n) {
        (*samples)[std::size_t(2 * n)] = float(n % 100000) / 1e5f;
        (*samples)[std::size_t(2 * n + 1)] = -float(n % 100000) / 1e5f;
    }
    return samples;
}

// A streamed clip over the same samples: reads the range [start, end) frame by frame, again from
// the start when looping; fails from the read `failAt` on (counted from 1; 0 never).
class ListReader : public EffectStreamReader
{
public:
    // The range is counted in samples, not frames, so the tests can pass a record's startSample
    // and endSample unchanged.
    ListReader(std::shared_ptr<const std::vector<float>> clip, std::int64_t startSample, std::int64_t endSample, bool loop)
        : m_clip(std::move(clip)), m_start(startSample), m_end(endSample), m_position(startSample), m_loop(loop)
    {
    }
    bool read(float *block, std::uint32_t frames) override
    {
        // The counter goes up on every call, so with failAt = 2 the first read delivers and the
        // second fails. failAt = 0 can't match, since the count is already 1 at the first
        // comparison. m_failed latches, so later reads fail as well.
        if (++reads == failAt || m_failed) {
            m_failed = true;
            return false;
        }
        // A frame is two samples, so a read of 100 frames fills 200 floats.
        for (std::uint32_t k = 0; k < 2 * frames; ++k) {
            // Checked before each sample, so a loop can wrap in the middle of a block, and more
            // than once. Without loop, a read past the end returns false with the block partly
            // filled, while failed() stays false: that is how an ended range differs from a broken
            // reader.
            if (m_position >= m_end) {
                if (!m_loop)
                    return false;
                m_position = m_start;
            }
            block[k] = (*m_clip)[std::size_t(m_position++)];
        }
        return true;
    }
    // Data counts as ready at any time, so no test here covers a slot that waits for its stream.
    bool canRead(std::uint32_t) const override { return true; }
    // The length of the whole clip, not of the range being read.
    std::int64_t totalSamples() const override { return std::int64_t(m_clip->size()); }
    bool failed() const override { return m_failed; }

    int reads = 0;
    // Set by the test after construction, before the first mix.
    int failAt = 0;

private:
    std::shared_ptr<const std::vector<float>> m_clip;
    // Sample positions, with m_end exclusive. After the last sample m_position rests on m_end
    // until the next read wraps or refuses.
    std::int64_t m_start, m_end, m_position;
    bool m_loop;
    bool m_failed = false;
};

// What slot output frame t carries by the rules of the clip: the range is cut to whole frames,
// fades are whole frames cut to the range, both ramps are linear over frames and start again on
// every pass of a loop. Empty once a range without loop has ended.
struct SlotModel
{
    std::shared_ptr<const std::vector<float>> clip;
    // This and the next three fields count frames, unlike the records, whose startSample,
    // endSample and position count samples.
    std::int64_t firstFrame = 0;
    std::int64_t span = 0;
    std::int64_t fadeIn = 0;
    std::int64_t fadeOut = 0;
    bool loop = false;
    float gain = 1.0f;

    // Takes options that startSoundEffect accepts. It checks nothing itself: a start at or after
    // the end would give a span of zero or less, which frame() can't divide by.
    static SlotModel of(std::shared_ptr<const std::vector<float>> clip, const QJsonObject &options)
    {
        SlotModel model;
        const std::int64_t frames = std::int64_t(clip->size() / 2);
        model.clip = std::move(clip);
        // The cast drops a part of a frame. Start 0.1 s and end 0.2 s give frames 4800 and 9600, a
        // span of 4800.
        model.firstFrame = std::int64_t(options.value("start").toDouble() * kRate);
        const double end = options.value("end").toDouble();
        // An end of 0 or a missing one means the clip's end, and a later end is cut back to it.
        const std::int64_t lastFrame = end > 0 ? std::min<std::int64_t>(std::int64_t(end * kRate), frames) : frames;
        model.span = lastFrame - model.firstFrame;
        // Cut to the span after the trim: 3000 ms would be 144000 frames, but a span of 4800
        // leaves a fade of 4800.
        model.fadeIn = std::min<std::int64_t>(std::int64_t(options.value("fadeInMs").toDouble() * kRate / 1000), model.span);
        model.fadeOut = std::min<std::int64_t>(std::int64_t(options.value("fadeOutMs").toDouble() * kRate / 1000), model.span);
        model.loop = options.value("loop").toBool();
        // Only the clip's own gain. The route gains are left to the test, which multiplies them in
        // for each bus.
        model.gain = float(options.value("gain").toDouble(1.0));
        return model;
    }
    // Depends on t alone and keeps no state, so an error in the mixer's running position can't
    // creep into the expected value.
    std::optional<std::array<float, 2>> frame(std::int64_t t) const
    {
        if (!loop && t >= span)
            return std::nullopt;
        // The place within the current pass. With a span of 2400, t = 2400 gives n = 0 again, and
        // the fade-in restarts from silence.
        const std::int64_t n = t % span;
        float envelope = 1.0f;
        // The fade-in is 0 at n = 0 and reaches 1 at n = fadeIn. The fade-out reaches 0 on the
        // last frame, n = span - 1. Where they overlap the smaller ramp counts, not the product:
        // with span and both fades at 4800, frame 1200 has 0.25 from the fade-in and about 0.75
        // from the fade-out, so 0.25 is used.
        if (fadeIn > 0)
            envelope = std::min(1.0f, float(n) / float(fadeIn));
        if (fadeOut > 0)
            envelope = std::min(envelope, float(span - 1 - n) / float(fadeOut));
        const std::size_t at = std::size_t(2 * (firstFrame + n));
        return std::array<float, 2>{envelope * (*clip)[at] * gain, envelope * (*clip)[at + 1] * gain};
    }
};

// Folds both outcomes into one string, so a table row can name either "started" or the exact error
// text. The mask has a bit for each slot that holds a tail; the default 0 marks none.
QString startError(EffectPlaybackSlots &records, std::int64_t totalSamples, const QJsonObject &options,
                   std::uint8_t mask = 0)
{
    QString error;
    if (startSoundEffect(records, totalSamples, options, error, mask))
        return QStringLiteral("started");
    return error;
}

} // namespace

// Each test that needs a slot table makes its own, so the tests share no state and can run in any
// order.
class TestSoundEffectPlayback : public QObject
{
    Q_OBJECT

private slots:
    // An empty error means the options are accepted. Rows with two bad values pin which check
    // comes first, since the text of the first failure is what the caller gets.
    void optionChecks_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QJsonObject{} << QString();
        // The limits are inclusive, 21600 s being six hours. Start equal to end passes here
        // because parsing has no clip to measure against; the order of the two is judged when the
        // clip starts, as in trimChecks.
        QTest::newRow("all at their limits")
            << QJsonObject{{"gain", 1}, {"monitor", 0}, {"live", 1}, {"return", 1}, {"record", 0}, {"start", 21600},
                           {"end", 21600}, {"fadeInMs", 5000}, {"fadeOutMs", 0}, {"preview", true}, {"loop", false},
                           {"action", "overlap"}, {"mixes", QJsonObject{{"mix-live", 1}}}}
            << QString();
        QTest::newRow("mixes first") << QJsonObject{{"gain", 2}, {"mixes", QJsonObject{{"\t", 1}}}}
                                     << QStringLiteral("音效 mixes 混音组 ID 无效");
        QTest::newRow("record above 1") << QJsonObject{{"record", 1.01}} << QStringLiteral("音效音量或发送超出范围");
        // A number written as text is refused, not converted.
        QTest::newRow("return as text") << QJsonObject{{"return", "1"}} << QStringLiteral("音效音量或发送超出范围");
        // Both values are out of range, and the gain error is the one reported.
        QTest::newRow("gain before trim") << QJsonObject{{"live", -0.1}, {"start", -1}} << QStringLiteral("音效音量或发送超出范围");
        QTest::newRow("start past six hours") << QJsonObject{{"start", 21600.5}} << QStringLiteral("音效裁剪或淡化参数无效");
        QTest::newRow("fade past 5 s") << QJsonObject{{"fadeOutMs", 5001}} << QStringLiteral("音效裁剪或淡化参数无效");
        QTest::newRow("loop as number") << QJsonObject{{"loop", 1}} << QStringLiteral("音效开关参数无效");
        QTest::newRow("action hold") << QJsonObject{{"action", "hold"}} << QStringLiteral("未知音效播放方式");
    }
    void optionChecks()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QString, error);
        QString text;
        // The return value and the text must agree: accepted options leave the text empty, refused
        // ones fill it.
        QCOMPARE(parseSoundEffectPlayback(options, text), error.isEmpty());
        QCOMPARE(text, error);
    }

    // The clip has 72007 frames, or 144014 samples. The refusal text gives its length rounded to
    // two decimals, hence 1.50.
    void trimChecks_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QString>("result");
        // Refused rows put zeros here and below; trimChecks reads both only when the result is
        // "started".
        QTest::addColumn<std::int64_t>("startSample");
        QTest::addColumn<std::int64_t>("endSample");
        // A clip of 1.5 s and 7 frames.
        const QString beyond = QStringLiteral("裁剪区间超出音效时长 1.50 秒");
        // 0.5 s is frame 24000, which is sample 48000.
        QTest::newRow("end 0 is the clip's end") << QJsonObject{{"start", 0.5}} << "started" << std::int64_t(48000)
                                                 << std::int64_t(144014);
        // An end of 72007.5 frames is accepted and lands on the clip's last whole frame. The next
        // row, at 72008.5, is refused.
        QTest::newRow("end half a frame past the clip")
            << QJsonObject{{"end", (72007 + 0.5) / kRate}} << "started" << std::int64_t(0) << std::int64_t(144014);
        QTest::newRow("end a frame past the clip") << QJsonObject{{"end", (72007 + 1.5) / kRate}} << beyond
                                                   << std::int64_t(0) << std::int64_t(0);
        QTest::newRow("start at the clip's end") << QJsonObject{{"start", 72007.0 / kRate}} << beyond << std::int64_t(0)
                                                 << std::int64_t(0);
        QTest::newRow("start after end") << QJsonObject{{"start", 1.0}, {"end", 0.9}} << beyond << std::int64_t(0)
                                         << std::int64_t(0);
        // Inside the clip but with no whole frame in it, so it gets an error of its own instead of
        // the one for a range beyond the clip.
        QTest::newRow("less than a frame") << QJsonObject{{"start", 0.0}, {"end", 0.5 / kRate}}
                                           << QStringLiteral("音效裁剪区间不足一帧") << std::int64_t(0) << std::int64_t(0);
        QTest::newRow("cue 32") << QJsonObject{{"id", 32}} << QStringLiteral("音效标识无效") << std::int64_t(0) << std::int64_t(0);
        QTest::newRow("cue 2.5") << QJsonObject{{"id", 2.5}} << QStringLiteral("音效标识无效") << std::int64_t(0) << std::int64_t(0);
    }
    void trimChecks()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QString, result);
        QFETCH(std::int64_t, startSample);
        QFETCH(std::int64_t, endSample);
        EffectPlaybackSlots records;
        QCOMPARE(startError(records, 2 * 72007, options), result);
        if (result == QLatin1String("started")) {
            // Stored in samples, and the position starts at the trim point, not at the start of
            // the clip.
            QCOMPARE(records[0].startSample, startSample);
            QCOMPARE(records[0].position, startSample);
            QCOMPARE(records[0].endSample, endSample);
        } else {
            // A refused start must leave the slot idle, not half set up.
            QVERIFY(!records[0].playing);
        }
        // An odd sample count can't be whole stereo frames. Every row expects this same error,
        // even those with a bad cue or trim, so this check has to come before both.
        EffectPlaybackSlots odd;
        QCOMPARE(startError(odd, 2 * 72007 + 1, options), QStringLiteral("音效没有有效双声道音频"));
    }

    void gainsAndFades()
    {
        EffectPlaybackSlots records;
        QString error;
        // Formal: the options' gains; "record" follows "live"; fades cut to the half-second span.
        const QJsonObject formal{{"id", 4}, {"gain", 0.5}, {"monitor", 0.25}, {"live", 0.75}, {"return", 0.125},
                                 {"start", 0.25}, {"end", 0.75}, {"fadeInMs", 5000}, {"fadeOutMs", 100.01}, {"loop", true}};
        // The clip is one second long: 2 * 48000 samples. The mask 0 marks no slot as holding a
        // tail.
        SoundEffectReader *played = startSoundEffect(records, 2 * kRate, formal, error, 0);
        QVERIFY2(played, qPrintable(error));
        QCOMPARE(played, &records[0]);
        QCOMPARE(played->gain, 0.5f);
        QCOMPARE(played->monitorGain, 0.25f);
        QCOMPARE(played->liveGain, 0.75f);
        QCOMPARE(played->returnGain, 0.125f);
        // No "record" option was given, so the value comes from "live", 0.75.
        QCOMPARE(played->recordGain, 0.75f);
        // 5000 ms would be 240000 frames; the span from 0.25 s to 0.75 s has 24000.
        QCOMPARE(played->fadeInFrames, std::int64_t(24000));
        // 100.01 ms is 4800.48 frames, and the part of a frame is dropped.
        QCOMPARE(played->fadeOutFrames, std::int64_t(4800));
        QCOMPARE(played->cueId, 4);
        QVERIFY(played->loop && played->formal && !played->preview && played->playing);

        // A preview hears the clip on the monitor at full send, whatever its options say.
        const QJsonObject preview{{"id", 4}, {"preview", true}, {"gain", 0.5}, {"monitor", 0.25}, {"live", 0.75},
                                  {"return", 1}, {"record", 1}};
        // The same table is used again with bit 0 set, so the preview has to go to slot 1 and
        // leave the formal play in slot 0 running.
        played = startSoundEffect(records, 2 * kRate, preview, error, 1);
        QVERIFY2(played, qPrintable(error));
        QCOMPARE(played, &records[1]);
        // The clip's own gain still applies to a preview; just the sends are overridden.
        QCOMPARE(played->gain, 0.5f);
        QCOMPARE(played->monitorGain, 1.0f);
        QCOMPARE(played->liveGain, 0.0f);
        QCOMPARE(played->returnGain, 0.0f);
        QCOMPARE(played->recordGain, 0.0f);
        QVERIFY(!played->formal && played->preview);
        QVERIFY(records[0].playing);
    }

    void slotChoice()
    {
        EffectPlaybackSlots records;
        // This test mixes no block, so a slot stops playing only when a later start ends it.
        const auto clip = numberedClip(4800);
        QString error;
        // Gives the slot index or -1 for a refusal. The shared error string keeps the text of the
        // refusal for the check below.
        const auto play = [&](const QJsonObject &options, std::uint8_t mask) {
            SoundEffectReader *record = startSoundEffectTaps(records, clip, options, error, mask);
            return record ? int(record - records.data()) : -1;
        };
        // A formal play replaces the running one in slot 0.
        QCOMPARE(play({{"id", 1}}, 0), 0);
        QCOMPARE(play({{"id", 2}}, 0), 0);
        QCOMPARE(records[0].cueId, 2);
        // Compares the shared pointers: the slot holds this very clip, not a copy of its samples.
        QCOMPARE(records[0].samples, clip);
        // Previews never take slot 0 (its mask bit) nor a slot holding a tail.
        QCOMPARE(play({{"id", 3}, {"preview", true}}, 0b101), 1);
        // The mask 0b101 bars slots 0 and 2, and slot 1 is playing cue 3, so slot 3 is the first
        // one free.
        QCOMPARE(play({{"id", 4}, {"preview", true}}, 0b101), 3);
        // The same cue again restarts in its own slot; "overlap" starts a second one.
        QCOMPARE(play({{"id", 3}, {"preview", true}}, 0b101), 1);
        QCOMPARE(play({{"id", 3}, {"preview", true}, {"action", "overlap"}}, 0b101), 4);
        QCOMPARE(play({{"id", 5}, {"preview", true}}, 0b101), 5);
        QCOMPARE(play({{"id", 6}, {"preview", true}}, 0b101), 6);
        QCOMPARE(play({{"id", 7}, {"preview", true}}, 0b101), 7);
        // Slots 1 and 3 to 7 are playing and the mask bars 0 and 2, so all eight are taken. A
        // preview of a new cue is then refused instead of ending another one.
        QCOMPARE(play({{"id", 8}, {"preview", true}}, 0b101), -1);
        QCOMPARE(error, QStringLiteral("8 个音效播放槽均在播放或保留尾音，请等待或停止音效"));
        // A preview restart of cue 3 ends both of its plays; the formal play is not touched.
        QCOMPARE(play({{"id", 3}, {"preview", true}}, 0b101), 1);
        QVERIFY(!records[4].playing);
        QVERIFY(records[0].playing);
        // Formal plays leave previews running.
        QCOMPARE(play({{"id", 9}}, 0), 0);
        QVERIFY(records[1].playing && records[3].playing);
    }

    // With every reader holding a tail nothing starts and no reader plays; a preview then starts on
    // the first free reader, feeds no slot graph and is heard on the monitor alone.
    void aPreviewTapFeedsTheMonitorAlone()
    {
        // All slots start idle, so after the refused start below none may be playing.
        EffectPlaybackSlots records;
        // 256 floats are 128 frames, the length of the one block mixed below.
        const auto clip = std::make_shared<const std::vector<float>>(256, 0.1f);
        QString error;
        QVERIFY(startSoundEffectTaps(records, clip, {{"id", 0}}, error, 0xff) == nullptr);
        QVERIFY(std::none_of(records.begin(), records.end(), [](const SoundEffectReader &record) { return record.playing; }));
        const SoundEffectReader *preview = startSoundEffectTaps(records, clip, {{"id", 0}, {"preview", true}}, error, 0);
        // With no bit set in the mask a preview may take slot 0 too; it is the tail mask that kept
        // previews out of it in slotChoice.
        QCOMPARE(preview, &records[0]);
        QCOMPARE(records[0].sourceId, std::uint64_t(0));
        QCOMPARE(records[0].liveGain, 0.0f);
        // Live and return start at 1, so the zeros found later show that the mixer overwrites its
        // buffers even when no slot feeds them.
        std::vector<float> monitor(256), live(256, 1.0f), ret(256, 1.0f);
        mixSoundEffectReaders(records, monitor.data(), live.data(), ret.data(), 128);
        // Exact equality holds because the preview runs at gain 1 with no fade, so 0.1f passes
        // through unrounded.
        QVERIFY(std::all_of(monitor.begin(), monitor.end(), [](float value) { return value == 0.1f; }));
        QVERIFY(std::all_of(live.begin(), live.end(), [](float value) { return value == 0.0f; }));
        QVERIFY(std::all_of(ret.begin(), ret.end(), [](float value) { return value == 0.0f; }));
    }

    void silencedRoutes()
    {
        const QJsonObject routes{{"monitor", 0.8}, {"live", 0.5}, {"mixes", QJsonObject{{"mix-a", 0.3}, {"mix-b", 1}}}, {"other", 2}};
        // Each named mix keeps its key with level 0, and a key that is no route, "other", keeps
        // its value.
        QCOMPARE(silenceSoundEffectRoutes(routes),
                 (QJsonObject{{"monitor", 0}, {"live", 0}, {"mixes", QJsonObject{{"mix-a", 0}, {"mix-b", 0}}}, {"other", 2}}));
        // No empty "mixes" object is added where the input had none.
        QCOMPARE(silenceSoundEffectRoutes({{"monitor", 1}, {"live", 1}}), (QJsonObject{{"monitor", 0}, {"live", 0}}));
    }

    // The whole clip ends at frame 12000, three frames into the block that starts at 11997. The
    // loop row has a span of 2400 frames and wraps twice, at 2400 and 4800, inside the block from
    // 1257 to 5353.
    void mixFollowsTheModel_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<int>("blocks");
        // Sixteen blocks end at frame 17093; no row's range ends on a block boundary.
        QTest::newRow("whole clip") << QJsonObject{{"gain", 0.5}} << false << 16;
        QTest::newRow("trimmed, fades longer than the span")
            << QJsonObject{{"start", 0.1}, {"end", 0.2}, {"fadeInMs", 3000}, {"fadeOutMs", 4000}} << false << 16;
        QTest::newRow("loop wraps, fades on every pass")
            << QJsonObject{{"start", 0.05}, {"end", 0.1}, {"fadeInMs", 20}, {"fadeOutMs", 10}, {"loop", true}} << false << 16;
        QTest::newRow("streamed, looping") << QJsonObject{{"end", 0.07}, {"fadeInMs", 15}, {"loop", true}} << true << 16;
        QTest::newRow("streamed to its end") << QJsonObject{{"start", 0.2}, {"fadeOutMs", 25}} << true << 16;
    }
    // Blocks of changing sizes, as a device asks for them; every frame against the model.
    void mixFollowsTheModel()
    {
        QFETCH(QJsonObject, options);
        QFETCH(bool, streamed);
        QFETCH(int, blocks);
        const auto clip = numberedClip(12000);
        EffectPlaybackSlots records;
        QString error;
        // The route gains go into a copy, so the model sees the row's options alone. "return"
        // stays unset and is expected at 1. The four buses thus have four different gains, and
        // swapped buses would show.
        QJsonObject formal = options;
        formal.insert("monitor", 0.5);
        formal.insert("live", 0.25);
        formal.insert("record", 0.125);
        // The streamed start gets just a sample count. The reader is attached afterwards, before
        // the first mix, with the range the start has worked out.
        SoundEffectReader *record = streamed ? startSoundEffect(records, std::int64_t(clip->size()), formal, error, 0)
                                             : startSoundEffectTaps(records, clip, formal, error, 0);
        QVERIFY2(record, qPrintable(error));
        if (streamed)
            record->reader = std::make_shared<ListReader>(clip, record->startSample, record->endSample, record->loop);
        const SlotModel model = SlotModel::of(clip, options);

        // Runs on over all blocks without a reset; it is the only time the model is given.
        std::int64_t t = 0;
        // Room for 4096 stereo frames, the largest block below.
        std::vector<float> monitor(8192), live(8192), ret(8192), recorded(8192);
        for (int block = 0; block < blocks; ++block) {
            const std::int64_t frames = std::vector<std::int64_t>{256, 1, 1000, 4096, 37, 480}[std::size_t(block % 6)];
            // 9 lies far above any mixed value, so a write past the block can't pass for a sample.
            // The 4096-frame block fills the buffer, which leaves no sample after it to check.
            std::fill(monitor.begin(), monitor.end(), 9.0f);
            mixSoundEffectReaders(records, monitor.data(), live.data(), ret.data(), frames, recorded.data());
            // Nothing past the block asked for is written.
            if (2 * frames < std::int64_t(monitor.size()))
                QCOMPARE(monitor[std::size_t(2 * frames)], 9.0f);
            for (std::int64_t k = 0; k < frames; ++k, ++t) {
                // Past the end of a range the model has no frame and silence is expected, so the
                // mixer has to write zeros for the rest of the block and in later blocks.
                const auto expected = model.frame(t).value_or(std::array<float, 2>{0.0f, 0.0f});
                for (int side = 0; side < 2; ++side) {
                    const std::size_t at = std::size_t(2 * k + side);
                    // Outside the fades at gain 1 neighbouring frames differ by 1e-5 on the return
                    // bus, ten times the tolerance, so a slip of one frame is caught.
                    if (std::fabs(monitor[at] - expected[side] * 0.5f) > 1e-6f || std::fabs(live[at] - expected[side] * 0.25f) > 1e-6f
                        || std::fabs(ret[at] - expected[side]) > 1e-6f || std::fabs(recorded[at] - expected[side] * 0.125f) > 1e-6f)
                        QFAIL(qPrintable(QStringLiteral("frame %1 side %2: monitor %3, model %4")
                                             .arg(t).arg(side).arg(monitor[at]).arg(expected[side] * 0.5f)));
                }
            }
            // t now stands after the block, so a slot must be marked as stopped by the very block
            // in which its range ends.
            QCOMPARE(records[0].playing, model.loop || t < model.span);
        }
        // Makes sure the row ran past its range, so that the end or the wrap was really met.
        QVERIFY(t > model.span);
    }

    void streamedSlotsStop()
    {
        const auto clip = numberedClip(12000);
        // Two ways for a streamed slot to stop early: a block of 4097 frames, one more than
        // mixFollowsTheModel streams, and a reader that fails on its second read.
        for (const bool tooLong : {true, false}) {
            EffectPlaybackSlots records;
            QString error;
            SoundEffectReader *first = startSoundEffect(records, std::int64_t(clip->size()), {}, error, 0);
            QVERIFY(first);
            auto reader = std::make_shared<ListReader>(clip, first->startSample, first->endSample, false);
            first->reader = reader;
            // A memory slot beside it plays on.
            QVERIFY(startSoundEffectTaps(records, clip, {{"preview", true}}, error, 1));
            // In the first case the reader stays healthy and the 12000-frame clip is not used up,
            // so only the block size can stop the slot.
            reader->failAt = tooLong ? 0 : 2;
            std::vector<float> monitor(2 * 4097), live(2 * 4097), ret(2 * 4097);
            mixSoundEffectReaders(records, monitor.data(), live.data(), ret.data(), tooLong ? 4097 : 100);
            QCOMPARE(records[0].playing, !tooLong);
            if (!tooLong) {
                // The second block starts at clip frame 100, so its frame 10 is clip frame 110
                // with the value 0.0011. Both slots play the same clip, so a streamed slot still
                // in the mix would double that.
                mixSoundEffectReaders(records, monitor.data(), live.data(), ret.data(), 100);
                QVERIFY(!records[0].playing);
                QVERIFY(reader->failed());
                // The failed block carries the memory slot only.
                QCOMPARE(monitor[2 * 10], (*clip)[std::size_t(2 * 110)]);
            }
            QVERIFY(records[1].playing);
        }
        // A block of no frames renders nothing and touches nothing.
        EffectPlaybackSlots records;
        QString error;
        QVERIFY(startSoundEffectTaps(records, clip, {}, error, 0));
        // One float stands in for all three buffers, so the mixer may not write even a single
        // stereo frame here.
        float untouched = 5.0f;
        mixSoundEffectReaders(records, &untouched, &untouched, &untouched, 0);
        QCOMPARE(untouched, 5.0f);
        QCOMPARE(records[0].position, std::int64_t(0));
    }

    void requestCarriesTheRecord()
    {
        EffectPlaybackSlots records;
        QString error;
        const auto clip = numberedClip(4800);
        SoundEffectReader *record = startSoundEffectTaps(
            records, clip, {{"id", 7}, {"gain", 0.5}, {"monitor", 0.25}, {"live", 0.75}, {"start", 0.01}, {"end", 0.05}, {"loop", true}, {"fadeInMs", 1}},
            error, 0);
        QVERIFY(record);
        // Set by hand so that the request's targetSourceKey can be traced back to this field.
        record->sourceId = 99;
        const EffectPlayRequest request = effectPlayRequest(*record);
        QCOMPARE(request.samples, clip);
        // Still in samples: 0.01 s is frame 480, sample 960. The play start equals the region
        // start because no block has been mixed yet.
        QCOMPARE(request.playStart, std::int64_t(960));
        QCOMPARE(request.regionStart, std::int64_t(960));
        QCOMPARE(request.regionEnd, std::int64_t(4800));
        QCOMPARE(request.fadeInFrames, std::int64_t(48));
        QCOMPARE(request.gain, 0.5f);
        QCOMPARE(request.monitorGain, 0.25f);
        QCOMPARE(request.liveGain, 0.75f);
        QCOMPARE(request.cueIndex, 7);
        // stopOthers is expected for a formal play that names no "action".
        QVERIFY(request.loop && !request.preview && request.stopOthers);
        QCOMPARE(request.targetSourceKey, std::uint64_t(99));
        // The key is the hash of one joined string, prefix, name, colon and number, so both sides
        // must build it character for character alike.
        QCOMPARE(hashEffectSlotNodeKey(QStringLiteral("runtime:effect:slot:3:"), QStringLiteral("source"), 42),
                 zolv::session::fnv1a64(u"runtime:effect:slot:3:source:42"));
    }
};

} // namespace test_sound_effect_playback

// Runs without a GUI application, so no display is needed. The moc file is included here because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_sound_effect_playback::TestSoundEffectPlayback)
#include "test_sound_effect_playback.moc"
