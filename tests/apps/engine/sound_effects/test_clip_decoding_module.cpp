#include "clip_files.h"
#include "decoded_clip.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace test_clip_decoding_module {

using namespace zolv::testing;

namespace {

// Whether a library whose file name holds `name` is mapped into this process.
bool mapped(const QByteArray &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

} // namespace

// The decoder's FFmpeg libraries load with the first clip, not with the program: a program that
// never decodes never pays for them. This program links the engine's code but not FFmpeg.
class TestClipDecodingModule : public QObject
{
    Q_OBJECT

private slots:
    void librariesLoadWithTheFirstClip()
    {
        QVERIFY2(!mapped("libavformat"), "FFmpeg was loaded before any clip");
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("tone.wav"));
        constexpr std::int64_t kFrames = 4800;
        QVERIFY(writeFloatWav(path, kFrames, toneMix));
        const DecodedClip clip = decodeClip(path);
        QCOMPARE(clip.errors, 0);
        QCOMPARE(clip.finished, 1);
        QVERIFY(clip.formatsValid);
        QCOMPARE(std::int64_t(clip.samples.size()), kFrames * 2);
        double worst = 0.0;
        for (std::int64_t k = 0; k < kFrames * 2; ++k)
            worst = std::max(worst, std::fabs(double(clip.samples[std::size_t(k)]) - double(toneMix(k))));
        QVERIFY2(worst <= 1e-6, qPrintable(QString::number(worst)));
        QVERIFY(mapped(QByteArray(ZOLV_CLIP_DECODING_MODULE)));
        QVERIFY(mapped("libavformat"));
    }
};

} // namespace test_clip_decoding_module

QTEST_GUILESS_MAIN(test_clip_decoding_module::TestClipDecodingModule)
#include "test_clip_decoding_module.moc"
