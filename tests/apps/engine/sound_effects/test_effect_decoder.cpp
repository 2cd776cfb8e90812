/*
 * Runs real audio files through the effect decoder and checks the length, level and shape of the
 * 48 kHz stereo float samples that come out. Most tests follow one path: a tool or a hand-made
 * header writes a file into the shared folder, decodeClip returns the samples with counts of
 * finishes and errors, and the result is held against a reference decode, a computed tone or a
 * frame count. A decode left to run must end in either one finish or one error. The last test
 * drives EffectDecoder itself, to stop it midway.
 */
#include "clip_files.h"
#include "decoded_clip.h"
#include "encoded_clip.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>

namespace test_effect_decoder {

using namespace zolv::engine;
using namespace zolv::testing;

namespace {

// A tone pair of the given length, rate and channels, written by sox with the given output options.
bool makeTone(const QString &path, double seconds, int rate, int channels, const QStringList &options)
{
    // The format arguments and options stand before the output path because sox applies them to
    // the file that follows; -n means there is no input file. Seconds go out with three decimals,
    // so 1.5 becomes 1.500.
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
                          QString::number(channels)};
    arguments += options;
    arguments += {path, QStringLiteral("synth"), QString::number(seconds, 'f', 3), QStringLiteral("sine"),
                  QStringLiteral("440"), QStringLiteral("sine"), QStringLiteral("660"), QStringLiteral("gain"),
                  QStringLiteral("-6")};
    return runTool(QStringLiteral("sox"), arguments);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QVERIFY leaves only this helper when the write fails: the test is marked failed, but its
    // caller runs on.
    QVERIFY(writeFileBytes(path, bytes));
}

QByteArray readFile(const QString &path)
{
    return readFileBytes(path);
}

// A 16-bit PCM WAV header of the given rate and channels; dataSize as the header claims it.
QByteArray wavHeader(quint32 rate, quint16 channels, quint32 dataSize)
{
    // Format 1 is integer PCM. The qualified name is needed: a plain wavHeader would find this
    // three-argument function, which hides the five-argument one.
    return zolv::testing::wavHeader(1, rate, channels, 16, dataSize);
}

} // namespace

class TestEffectDecoder : public QObject
{
    Q_OBJECT

private:
    // One folder serves all tests and rows until the test object goes, so a later makeTone or
    // writeFile replaces a file of the same name. QFile::copy would refuse to, so flac.mp3 can be
    // made in one row only.
    QTemporaryDir m_folder;
    QString path(const QString &name) const { return m_folder.filePath(name); }

private slots:
    void formatsMatchSox_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QStringList>("options");
        // True only where the file is lossless, stereo and already at 48 kHz. Nothing is then
        // resampled, mixed or approximated, and samples can be compared one by one.
        QTest::addColumn<bool>("lossless48k");
        QTest::newRow("WAV 16-bit stereo 48 kHz") << "a.wav" << 48000 << 2 << QStringList{"-b", "16"} << true;
        QTest::newRow("WAV 8-bit") << "b.wav" << 48000 << 2 << QStringList{"-b", "8"} << true;
        QTest::newRow("WAV 24-bit") << "c.wav" << 48000 << 2 << QStringList{"-b", "24"} << true;
        QTest::newRow("WAV 32-bit") << "d.wav" << 48000 << 2 << QStringList{"-b", "32"} << true;
        QTest::newRow("WAV float") << "e.wav" << 48000 << 2 << QStringList{"-e", "floating-point", "-b", "32"} << true;
        QTest::newRow("WAV mono") << "f.wav" << 48000 << 1 << QStringList{"-b", "16"} << false;
        QTest::newRow("WAV 44.1 kHz") << "g.wav" << 44100 << 2 << QStringList{"-b", "16"} << false;
        QTest::newRow("FLAC") << "h.flac" << 48000 << 2 << QStringList{"-b", "16"} << true;
        QTest::newRow("FLAC 96 kHz 24-bit") << "i.flac" << 96000 << 2 << QStringList{"-b", "24"} << false;
        QTest::newRow("OGG Vorbis") << "j.ogg" << 44100 << 2 << QStringList{} << false;
        QTest::newRow("AIFF") << "k.aiff" << 48000 << 2 << QStringList{"-b", "16"} << true;
        QTest::newRow("AIFF 22.05 kHz mono") << "l.aif" << 22050 << 1 << QStringList{"-b", "16"} << false;
    }
    void formatsMatchSox()
    {
        QFETCH(QString, name);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QStringList, options);
        QFETCH(bool, lossless48k);
        QVERIFY(makeTone(path(name), 1.5, rate, channels, options));
        const DecodedClip clip = decodeClip(path(name));
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        QVERIFY(clip.formatsValid);
        QVERIFY(clip.largestBufferFrames <= 4096);
        const std::vector<float> reference = soxDecode(path(name));
        QVERIFY(!reference.empty());
        const double frames = double(clip.samples.size()) / 2;
        // 1.5 s is 72000 output frames at each source rate; one frame is left for rounding in the
        // resampler.
        QVERIFY2(std::fabs(frames - 72000) <= 1, qPrintable(QString::number(frames)));
        if (lossless48k) {
            QCOMPARE(clip.samples.size(), reference.size());
            double worst = 0.0;
            for (std::size_t k = 0; k < reference.size(); ++k)
                worst = std::max(worst, std::fabs(double(clip.samples[k]) - reference[k]));
            // The limit lies well under one 16-bit step, 1/32768 or about 3e-5, so a sample off by
            // a single step fails.
            QVERIFY2(worst <= 1e-6, qPrintable(QString::number(worst)));
        } else {
            // Resampling, mixing and lossy codecs change single samples, so level and shape are
            // compared instead. Both are needed: another sound can have the same RMS level.
            const double levelDifference = rmsDb(clip.samples) - rmsDb(reference);
            QVERIFY2(std::fabs(levelDifference) <= 0.1, qPrintable(QString::number(levelDifference)));
            const double correlation = bestCorrelation(clip.samples, reference, 1200);
            QVERIFY2(correlation >= 0.99, qPrintable(QString::number(correlation)));
        }
    }

    // The formats sox and lame do not write here, made by FFmpeg's encoders from a model tone.
    void encodedFormatsMatchTheirModel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<int>("rate");
        QTest::newRow("M4A (AAC)") << "n.m4a" << "aac" << 44100;
        QTest::newRow("Opus") << "o.opus" << "libopus" << 48000;
    }
    void encodedFormatsMatchTheirModel()
    {
        QFETCH(QString, name);
        QFETCH(QString, encoder);
        QFETCH(int, rate);
        // 1.5 s of a tone pair at the encoder's rate, and the same tone at 48 kHz as the reference.
        auto tone = [](int sampleRate, double seconds) {
            // The frame count is cut to a whole number before doubling, so left and right stay
            // paired: 44100 * 1.5 gives 66150 frames and 132300 samples.
            std::vector<float> samples(std::size_t(sampleRate * seconds) * 2);
            for (std::size_t k = 0; k < samples.size() / 2; ++k) {
                // Time comes from the frame number over the rate, so both rates sample the same
                // signal. The two sines together stay within 0.5 and cannot clip.
                const double t = double(k) / sampleRate;
                const float value = float(0.25 * std::sin(2 * M_PI * 440 * t) + 0.25 * std::sin(2 * M_PI * 660 * t));
                samples[2 * k] = value;
                samples[2 * k + 1] = value;
            }
            return samples;
        };
        QVERIFY(encodeStereo(path(name), encoder.toLatin1().constData(), rate, tone(rate, 1.5)));
        const DecodedClip clip = decodeClip(path(name));
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        QVERIFY(clip.formatsValid);
        const std::vector<float> reference = tone(48000, 1.5);
        const double frames = double(clip.samples.size()) / 2;
        // These codecs work in blocks of samples, so the length may be off by up to 2048 frames
        // rather than one.
        QVERIFY2(std::fabs(frames - 72000) <= 2048, qPrintable(QString::number(frames)));
        const double levelDifference = rmsDb(clip.samples) - rmsDb(reference);
        QVERIFY2(std::fabs(levelDifference) <= 0.1, qPrintable(QString::number(levelDifference)));
        const double correlation = bestCorrelation(clip.samples, reference, 2400);
        QVERIFY2(correlation >= 0.99, qPrintable(QString::number(correlation)));
    }

    void surroundIsFoldedToStereo()
    {
        QVERIFY(makeTone(path("s.wav"), 0.5, 48000, 6, {"-b", "16"}));
        const DecodedClip clip = decodeClip(path("s.wav"));
        QCOMPARE(clip.finished, 1);
        QCOMPARE(clip.samples.size(), std::size_t(48000));
        // A fold that lost the signal would still have the right length; the level shows that
        // sound came through.
        QVERIFY(rmsDb(clip.samples) > -30.0);
    }

    void mp3WithAndWithoutTags_data()
    {
        QTest::addColumn<QStringList>("lameOptions");
        QTest::newRow("no tag") << QStringList{};
        QTest::newRow("ID3v2 with cover") << QStringList{"--tt", "Title", "--ti", "COVER", "--id3v2-only"};
    }
    void mp3WithAndWithoutTags()
    {
        QFETCH(QStringList, lameOptions);
        QVERIFY(makeTone(path("m.wav"), 1.5, 44100, 2, {"-b", "16"}));
        // A small PNG as the cover.
        writeFile(path("cover.png"), QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                                         "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082"));
        QStringList arguments{QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("192")};
        // COVER is swapped for the cover's path in the test folder; other options pass unchanged.
        for (QString option : lameOptions)
            arguments << (option == QLatin1String("COVER") ? path("cover.png") : option);
        arguments << path("m.wav") << path("m.mp3");
        QVERIFY(runTool(QStringLiteral("lame"), arguments));
        // lame decodes its own MP3 into the reference, and only level and shape are compared,
        // since encoder padding may make the lengths differ.
        QVERIFY(runTool(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("--decode"), path("m.mp3"), path("m-ref.wav")}));
        const DecodedClip clip = decodeClip(path("m.mp3"));
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        const std::vector<float> reference = soxDecode(path("m-ref.wav"));
        const double levelDifference = rmsDb(clip.samples) - rmsDb(reference);
        QVERIFY2(std::fabs(levelDifference) <= 0.1, qPrintable(QString::number(levelDifference)));
        QVERIFY(bestCorrelation(clip.samples, reference, 2400) >= 0.99);
    }

    void oneSecondAt44100()
    {
        QVERIFY(makeTone(path("one.wav"), 1.0, 44100, 2, {"-b", "16"}));
        const DecodedClip clip = decodeClip(path("one.wav"));
        const auto frames = std::int64_t(clip.samples.size() / 2);
        QVERIFY2(std::llabs(frames - 48000) <= 1, qPrintable(QString::number(frames)));
    }

    // One input frame at 1 Hz is 48000 output frames: they come in pieces of at most 4096.
    void slowClaimedRatesComeInBoundedPieces_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frames");
        QTest::newRow("1 Hz") << 1 << 40;
        QTest::newRow("8 Hz") << 8 << 40;
    }
    void slowClaimedRatesComeInBoundedPieces()
    {
        QFETCH(int, rate);
        QFETCH(int, frames);
        QByteArray samples;
        // k counts single samples, two to a frame, so both channels hold 8000 in even frames and
        // -8000 (0xe0c0 as 16 bits) in odd ones.
        for (int k = 0; k < 2 * frames; ++k)
            samples += littleEndian(quint16(k % 4 < 2 ? 8000 : 0xe0c0), 2);
        writeFile(path("slow.wav"), wavHeader(quint32(rate), 2, quint32(samples.size())) + samples);
        const DecodedClip clip = decodeClip(path("slow.wav"));
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        QVERIFY(clip.largestBufferFrames <= 4096);
        const auto decoded = std::int64_t(clip.samples.size() / 2);
        // 40 frames at 1 Hz give 1920000 output frames and at 8 Hz 240000. The allowance is what
        // one input frame becomes: 48000 or 6000.
        const std::int64_t expected = std::int64_t(frames) * 48000 / rate;
        QVERIFY2(std::llabs(decoded - expected) <= 48000 / rate, qPrintable(QString::number(decoded)));
    }

    // Up to 768 kHz a clip decodes; a higher claim (a damaged header) is refused before the
    // resampler is made, whose filter would grow with the ratio.
    void fastClaimedRatesEndAtTheLimit_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("768 kHz") << quint32(768000) << true;
        QTest::newRow("768001 Hz") << quint32(768001) << false;
        QTest::newRow("1.3 GHz") << quint32(0x4d370000) << false;
    }
    void fastClaimedRatesEndAtTheLimit()
    {
        QFETCH(quint32, rate);
        QFETCH(bool, decodes);
        // At 768 kHz these 7680 frames last 10 ms and must come out as 480.
        constexpr int kFrames = 7680;
        QByteArray samples;
        for (int k = 0; k < 2 * kFrames; ++k)
            samples += littleEndian(quint16(k % 4 < 2 ? 8000 : 0xe0c0), 2);
        writeFile(path("fast.wav"), wavHeader(rate, 2, quint32(samples.size())) + samples);
        const DecodedClip clip = decodeClip(path("fast.wav"));
        if (decodes) {
            QCOMPARE(clip.errors, 0);
            QCOMPARE(clip.finished, 1);
            const auto decoded = std::int64_t(clip.samples.size() / 2);
            QVERIFY2(std::llabs(decoded - kFrames * 48000LL / rate) <= 1, qPrintable(QString::number(decoded)));
        } else {
            // A refused rate gives one error, no finish and no samples at all, and the message
            // names the rate from the header.
            QCOMPARE(clip.errors, 1);
            QCOMPARE(clip.finished, 0);
            QVERIFY(clip.samples.empty());
            QVERIFY2(clip.error.startsWith(QStringLiteral("音效解码失败：采样率 %1 Hz").arg(rate)), qPrintable(clip.error));
        }
    }

    void damagedInputDecodesWhatIsThere_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("expectedFrames");
        QTest::newRow("WAV cut in the middle") << "cut.wav" << 36000;
        QTest::newRow("WAV header claiming 4 GiB") << "huge.wav" << 48000;
        QTest::newRow("FLAC named .mp3") << "flac.mp3" << 48000;
    }
    void damagedInputDecodesWhatIsThere()
    {
        QFETCH(QString, name);
        QFETCH(int, expectedFrames);
        if (name == QLatin1String("cut.wav")) {
            QVERIFY(makeTone(path("full.wav"), 1.0, 48000, 2, {"-b", "16"}));
            const QByteArray full = readFile(path("full.wav"));
            // 44 header bytes and 36000 frames of four bytes: the header still promises 48000
            // frames, and the decode must finish without an error after the 36000 present.
            writeFile(path(name), full.left(44 + 36000 * 4));
        } else if (name == QLatin1String("huge.wav")) {
            QVERIFY(makeTone(path("full.wav"), 1.0, 48000, 2, {"-b", "16"}));
            const QByteArray full = readFile(path("full.wav"));
            // The sound itself is complete; only the header is replaced, by one with the largest
            // size 32 bits can hold. The decoder has to stop at the end of the file.
            writeFile(path(name), wavHeader(48000, 2, 0xffffffffu) + full.mid(44));
        } else {
            QVERIFY(makeTone(path("real.flac"), 1.0, 48000, 2, {"-b", "16"}));
            // The content is FLAC whatever the name says, so the decoder must go by the content.
            QVERIFY(QFile::copy(path("real.flac"), path(name)));
        }
        const DecodedClip clip = decodeClip(path(name));
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        QVERIFY2(std::llabs(std::int64_t(clip.samples.size() / 2) - expectedFrames) <= 1,
                 qPrintable(QString::number(clip.samples.size() / 2)));
    }

    // Not audio, or audio only through a reference to another file: the decode ends with nothing.
    void nothingToDecode_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << "empty.wav" << QByteArray();
        QTest::newRow("text as .wav") << "text.wav" << QByteArray("this is a note, not a sound\n").repeated(20);
        QTest::newRow("concatenation list") << "list.wav" << QByteArray("ffconcat version 1.0\nfile 'ref.wav'\n");
        QTest::newRow("playlist") << "list.mp3" << QByteArray("#EXTM3U\n#EXTINF:1,\nref.wav\n");
        QTest::newRow("sound in a playlist") << "list.m4a" << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nref.wav\n#EXT-X-ENDLIST\n");
    }
    void nothingToDecode()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        // A playable ref.wav really lies beside the lists, so a decoder that followed the
        // reference would deliver samples and be noticed.
        QVERIFY(makeTone(path("ref.wav"), 1.0, 48000, 2, {"-b", "16"}));
        writeFile(path(name), content);
        const DecodedClip clip = decodeClip(path(name));
        // Ending with an error or with an empty finish are both accepted, but just one of them may
        // happen, and once.
        QCOMPARE(clip.finished + clip.errors, 1);
        QVERIFY2(clip.samples.empty(), "nothing of the referenced file is decoded");
    }

    void missingFileIsAnError()
    {
        const DecodedClip clip = decodeClip(path("gone.wav"));
        QCOMPARE(clip.errors, 1);
        QCOMPARE(clip.finished, 0);
        // The prefix is seven characters long, so a longer message means that a reason follows it.
        QVERIFY2(clip.error.startsWith(QStringLiteral("音效解码失败：")) && clip.error.size() > 7, qPrintable(clip.error));
    }

    void stopEndsWithoutSignals()
    {
        // 20 s make 960000 output frames, or 235 buffers even at 4096 frames each, so much is
        // still undelivered when the stop comes.
        QVERIFY(makeTone(path("long.wav"), 20.0, 44100, 2, {"-b", "16"}));
        int signalsSeen = 0;
        {
            EffectDecoder decoder;
            QObject::connect(&decoder, &EffectDecoder::bufferReady, [&] { ++signalsSeen; });
            QObject::connect(&decoder, &EffectDecoder::finished, [&] { ++signalsSeen; });
            decoder.setSource(path("long.wav"));
            decoder.start();
            // The sleep gives the decoder time to work but runs no events here, so a signal that
            // needs this thread's event loop stays undelivered.
            QThread::msleep(20);
            decoder.stop();
            // The queue is bounded: the decoder waited for the owner instead of decoding ahead.
        }
        // Anything still queued gets its chance to arrive before the count is read; the decoder is
        // already destroyed by then.
        QCoreApplication::processEvents();
        QCOMPARE(signalsSeen, 0);
    }
};

} // namespace test_effect_decoder

QTEST_GUILESS_MAIN(test_effect_decoder::TestEffectDecoder)
#include "test_effect_decoder.moc"
