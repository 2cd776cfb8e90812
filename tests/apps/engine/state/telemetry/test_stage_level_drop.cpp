// The gain-reduction readout of an inspected effect is the level drop measured across its stage:
// from hand-made levels, and from the installed LSP limiter and compressor on steady tones, where it
// must agree within 0.5 dB with the drop of the whole output, whatever the stage's own meter says;
// and so must the readout of each module of a voice strip.

#include "apps/engine/state/telemetry/stage_level_drop.h"
#include "core/audio/modules/lsp_module.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/audio/voice/voice_dsp_math.h"
#include "fixtures/lsp_plugins_path.h"

#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_stage_level_drop {

using zolv::engine::stageLevelDropDb;
using zolv::engine::voiceModuleReductionDb;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::opensource::LspModule;
using zolv::opensource::LspParameterValue;
using zolv::session::graph::LevelQuartet;

namespace {

constexpr ModuleFormat kFormat{48000, 2, 480};

float linear(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// The RMS of one channel of interleaved stereo samples, frames [from, to).
float rmsOf(const std::vector<float> &samples, std::size_t channel, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t j = from; j < to; ++j)
        sum += double(samples[2 * j + channel]) * samples[2 * j + channel];
    return static_cast<float>(std::sqrt(sum / double(to - from)));
}

double powerDb(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    const double left = rmsOf(samples, 0, from, to), right = rmsOf(samples, 1, from, to);
    return 10.0 * std::log10(std::max(0.5 * (left * left + right * right), 1e-30));
}

LevelQuartet levelsOf(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    return {0.0f, 0.0f, rmsOf(samples, 0, from, to), rmsOf(samples, 1, from, to)};
}

} // namespace

class TestStageLevelDrop : public QObject
{
    Q_OBJECT

private slots:
    void fromMeasuredLevels_data()
    {
        QTest::addColumn<float>("inLeft");
        QTest::addColumn<float>("inRight");
        QTest::addColumn<float>("outLeft");
        QTest::addColumn<float>("outRight");
        QTest::addColumn<double>("expected");
        QTest::newRow("10 dB on both sides") << 0.1f << 0.1f << 0.0316227766f << 0.0316227766f << 10.0;
        QTest::newRow("one side only: power of both") << 0.1f << 0.1f << 0.1f << 0.0f << 3.0103;
        QTest::newRow("unchanged") << 0.2f << 0.05f << 0.2f << 0.05f << 0.0;
        QTest::newRow("louder is no reduction") << 0.1f << 0.1f << 0.2f << 0.2f << 0.0;
        QTest::newRow("silent input") << 0.0f << 0.0f << 0.0f << 0.0f << 0.0;
        QTest::newRow("output silenced") << 0.1f << 0.1f << 0.0f << 0.0f << 100.0;
    }
    void fromMeasuredLevels()
    {
        QFETCH(float, inLeft);
        QFETCH(float, inRight);
        QFETCH(float, outLeft);
        QFETCH(float, outRight);
        QFETCH(double, expected);
        const double drop = stageLevelDropDb({0.9f, 0.9f, inLeft, inRight}, {0.9f, 0.9f, outLeft, outRight});
        // A silenced output is at least 100 dB down; the rest is exact.
        if (expected >= 100.0)
            QVERIFY2(drop >= 100.0, qPrintable(QString::number(drop)));
        else
            QVERIFY2(std::fabs(drop - expected) < 1e-3, qPrintable(QString::number(drop)));
    }

    // Steady 1 kHz tones through the installed stages, in 10 ms blocks as the engine runs them: the
    // readout of the last block against the drop of the whole last half second.
    void agreesWithTheDropOfTheOutput_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("thresholdDb");
        QTest::addColumn<double>("peakDb");
        for (const double threshold : {-30.0, -24.0, -12.0}) {
            for (const double peak : {-20.7, -10.0, -3.0}) {
                QTest::addRow("limiter %g dB, tone %g dBFS", threshold, peak) << QStringLiteral("oss.limiter") << threshold << peak;
                QTest::addRow("compressor %g dB, tone %g dBFS", threshold, peak) << QStringLiteral("oss.compressor") << threshold << peak;
            }
        }
    }
    void agreesWithTheDropOfTheOutput()
    {
        QFETCH(QString, type);
        QFETCH(double, thresholdDb);
        QFETCH(double, peakDb);
        const QString missing = zolv::testing::ensureLspPluginsOnLv2Path();
        if (!missing.isEmpty())
            QFAIL(qPrintable(missing));
        // The limiter's output boost off, so that what it takes away is not given back.
        std::vector<LspParameterValue> parameters = type == QLatin1String("oss.limiter")
                                                        ? std::vector<LspParameterValue>{{"th", linear(thresholdDb)}, {"boost", 0.0f}}
                                                        : std::vector<LspParameterValue>{{"al", linear(thresholdDb)}, {"cr", 4.0f}};
        LspModule module(type.toStdString(), std::move(parameters), {});
        QByteArray error;
        QVERIFY2(module.prepare(kFormat, error), error.constData());

        constexpr std::size_t kFrames = 96000;
        std::vector<float> input(2 * kFrames), output(2 * kFrames);
        for (std::size_t j = 0; j < kFrames; ++j)
            input[2 * j] = input[2 * j + 1] = linear(peakDb) * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(j) / 48000.0));
        const std::size_t block = kFormat.maxBlockFrames;
        for (std::size_t start = 0; start < kFrames; start += block)
            QVERIFY(module.process({input.data() + 2 * start, nullptr, output.data() + 2 * start, block, block, start}, nullptr, 0));

        const double heard = powerDb(input, kFrames / 2, kFrames) - powerDb(output, kFrames / 2, kFrames);
        const double readout = stageLevelDropDb(levelsOf(input, kFrames - block, kFrames), levelsOf(output, kFrames - block, kFrames));
        qInfo("readout %.2f dB, output dropped %.2f dB, the stage's own meter %.2f dB", readout, heard,
              double(module.timing().gainReductionDb));
        QVERIFY2(std::fabs(readout - std::max(0.0, heard)) <= 0.5,
                 qPrintable(QStringLiteral("readout %1 dB, output dropped %2 dB, the stage's meter %3 dB")
                                .arg(readout).arg(heard).arg(double(module.timing().gainReductionDb))));
    }

    // A voice strip with one module on and a steady tone at -24 dBFS: the module's readout against
    // the drop of the strip's output from its input, measured here over the last half second. The
    // de-esser in split mode on its band's centre, beside it and far below (where less of the tone is
    // in the band, so less is cut than its gain says), and cutting the whole signal; the gate and the
    // compressor, whose gain acts on the whole signal.
    void voiceModulesAgreeWithTheDropOfTheOutput_data()
    {
        QTest::addColumn<int>("module");
        QTest::addColumn<double>("toneHz");
        QTest::addColumn<int>("deessMode");
        QTest::newRow("de-esser, split, on the centre") << int(zolv::audio::StripModuleDeesser) << 6000.0 << 0;
        QTest::newRow("de-esser, split, beside the centre") << int(zolv::audio::StripModuleDeesser) << 4500.0 << 0;
        QTest::newRow("de-esser, split, far below") << int(zolv::audio::StripModuleDeesser) << 3000.0 << 0;
        QTest::newRow("de-esser, wide band, beside the centre") << int(zolv::audio::StripModuleDeesser) << 4500.0 << 1;
        QTest::newRow("gate") << int(zolv::audio::StripModuleGate) << 1000.0 << 0;
        QTest::newRow("compressor") << int(zolv::audio::StripModuleCompressor) << 1000.0 << 0;
    }
    void voiceModulesAgreeWithTheDropOfTheOutput()
    {
        QFETCH(int, module);
        QFETCH(double, toneHz);
        QFETCH(int, deessMode);
        zolv::session::VoiceChainSettings settings;
        settings.gate = module == zolv::audio::StripModuleGate;
        settings.compressor = module == zolv::audio::StripModuleCompressor;
        settings.deesser = module == zolv::audio::StripModuleDeesser;
        settings.eq = settings.reverb = settings.limiter = false;
        settings.deessHz = 6000.0f;
        settings.deessThresholdDb = -60.0f;
        settings.deessAmount = 1.0f;
        settings.deessRangeDb = 12.0f;
        settings.deessMode = deessMode;
        settings.gateThresholdDb = -10.0f;
        settings.gateRangeDb = 12.0f;
        settings.thresholdDb = -40.0f;
        settings.ratio = 4.0f;
        settings.makeupGain = 1.0f;
        settings.compressorMix = 1.0f;
        constexpr int kRate = 48000;
        auto strip = std::make_unique<zolv::audio::VoiceChannelStrip>();
        strip->allocateDenoise();
        strip->reset(settings, kRate);
        strip->snapSmoothing(settings);
        const float fraction = zolv::audio::smoothingFraction(float(kRate));
        double inPower = 0.0, outPower = 0.0;
        for (int n = 0; n < kRate; ++n) {
            if (n == kRate / 2)
                zolv::audio::clearStripMeters(*strip);
            const float x = linear(-24.0) * static_cast<float>(std::sin(2.0 * std::numbers::pi * toneHz * double(n) / kRate));
            float left = 0.0f, right = 0.0f;
            zolv::audio::processStripFrame(*strip, settings, x, x, &left, &right, kRate, fraction, 0);
            if (n >= kRate / 2) {
                inPower += double(x) * x;
                outPower += double(left) * left;
            }
        }
        zolv::audio::finishStripMeters(*strip, kRate / 2);
        const double heard = 10.0 * std::log10(inPower / outPower);
        const double readout = voiceModuleReductionDb(module, strip->meters[std::size_t(module)]);
        qInfo("readout %.2f dB, output dropped %.2f dB, the module's gain %.2f dB", readout, heard,
              double(strip->meters[std::size_t(module)].gainReductionDb));
        QVERIFY2(heard > 1.0 || toneHz == 3000.0, qPrintable(QString::number(heard)));
        QVERIFY2(std::fabs(readout - heard) <= 0.5, qPrintable(QStringLiteral("readout %1 dB, output dropped %2 dB").arg(readout).arg(heard)));
    }
};

} // namespace test_stage_level_drop

QTEST_APPLESS_MAIN(test_stage_level_drop::TestStageLevelDrop)
#include "test_stage_level_drop.moc"
