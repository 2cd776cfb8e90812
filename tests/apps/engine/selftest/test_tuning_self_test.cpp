// The smart tuning self-test: its whole run passes in process with the calibration queue's line and
// nothing on standard error; a capture that cannot be analysed fails the check at the capture's own
// line with the refusal text; and the material it runs on (the synthetic capture, the waveform probe
// and the test document) is what its checks assume, measured here independently.

#include "apps/engine/selftest/contract_fixture.h"
#include "apps/engine/selftest/contract_output.h"
#include "apps/engine/selftest/contracts/tuning_self_test.h"
#include "apps/engine/tuning/capture/capture_state.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>
#include <cstdio>

namespace test_tuning_self_test {

using namespace zolv::engine;
namespace material = zolv::engine::tuning_self_test;

namespace {

// What was written to a temporary stream.
QByteArray written(std::FILE *file)
{
    std::fflush(file);
    std::rewind(file);
    QByteArray text;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, qsizetype(n));
    return text;
}

double rmsDb(const std::vector<float> &frames, std::size_t first, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t frame = first; frame < end; ++frame)
        sum += double(frames[frame * 2]) * double(frames[frame * 2]);
    return 10.0 * std::log10(sum / double(end - first));
}

QJsonObject micEffect(const QJsonObject &document, int index)
{
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
        if (channel.toObject().value(QStringLiteral("id")).toString() == QLatin1String("channel-mic"))
            return channel.toObject().value(QStringLiteral("effects")).toArray().at(index).toObject();
    }
    return {};
}

} // namespace

class TestTuningSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(contracts::testing::installIsolatedRootOnce()); }

    void wholeRunPasses()
    {
        std::FILE *errors = std::tmpfile();
        bool passed = false;
        const QByteArray output = zolv::engine::selftest::testing::capturedOutput([&] { passed = runTuningSelfTest(errors); });
        const QByteArray errorText = written(errors);
        std::fclose(errors);
        QVERIFY2(passed, errorText.constData());
        QCOMPARE(errorText, QByteArray());
        QVERIFY2(output.startsWith("Calibration queue: ") && output.endsWith(" passed\n"), output.constData());
    }

    // A capture of silence is refused by its evaluation: the run stops at that check.
    void silentCaptureFailsAtTheCaptureCheck()
    {
        material::Material silent;
        std::fill(silent.capture.begin(), silent.capture.end(), 0.0f);
        std::FILE *errors = std::tmpfile();
        bool passed = true;
        zolv::engine::selftest::testing::capturedOutput([&] { passed = runTuningSelfTest(errors, silent); });
        const QString errorText = QString::fromLocal8Bit(written(errors));
        std::fclose(errors);
        QVERIFY(!passed);
        const QRegularExpression line(QStringLiteral("^smart tuning transaction failed at (\\d+): (.+)\\n$"));
        const QRegularExpressionMatch match = line.match(errorText);
        QVERIFY2(match.hasMatch(), qPrintable(errorText));
        zolv::SmartTuning::CaptureState state;
        QVERIFY(state.begin());
        state.append(silent.capture.data(), silent.capture.size() / 2);
        QCOMPARE(match.captured(2), zolv::SmartTuning::captureRefusalText(state.evaluate()));
        // The line names the capture check in the self-test's source.
        QFile source(QStringLiteral(ZOLV_SOURCE_DIR "/apps/engine/selftest/contracts/tuning_self_test.cpp"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = source.readAll().split('\n');
        const int number = match.captured(1).toInt();
        QVERIFY(number >= 1 && number <= lines.size());
        QCOMPARE(lines.at(number - 1).trimmed(), QByteArray("TUNING_CHECK(quality.ok);"));
    }

    // The capture's levels by an independent sum: the room about 93.5 dB and the voice about 21.8 dB
    // below full scale; the evaluation accepts it with its voice level within 1 dB of that.
    void syntheticCaptureLevels()
    {
        const std::vector<float> capture = material::syntheticVoiceCapture();
        QCOMPARE(capture.size(), std::size_t(384000 * 2));
        for (std::size_t frame = 0; frame < 384000; frame += 997)
            QCOMPARE(capture[frame * 2], capture[frame * 2 + 1]);
        const double room = rmsDb(capture, 0, 96000);
        const double voice = rmsDb(capture, 96000, 384000);
        QVERIFY2(std::abs(room - 20.0 * std::log10(3e-5 / std::sqrt(2.0))) < 0.1, qPrintable(QString::number(room)));
        QVERIFY2(std::abs(voice - 20.0 * std::log10(0.15 * std::sqrt(0.29))) < 0.1, qPrintable(QString::number(voice)));
        zolv::SmartTuning::CaptureState state;
        QVERIFY(state.begin());
        for (std::size_t frame = 0; frame < 384000; frame += material::kBlockFrames)
            state.append(capture.data() + frame * 2, material::kBlockFrames);
        const zolv::SmartTuning::CaptureQuality quality = state.evaluate();
        QVERIFY(quality.ok);
        QVERIFY2(std::abs(double(quality.voiceDb) - voice) < 1.0, qPrintable(QString::number(quality.voiceDb)));
    }

    void waveformProbeFillsOneBin()
    {
        const std::vector<float> probe = material::waveformProbe();
        QCOMPARE(probe.size(), std::size_t(960));
        zolv::SmartTuning::CaptureState state;
        state.append(probe.data(), 480);
        const auto bins = state.waveformBins();
        QCOMPARE(bins.back().minimum, -0.125f);
        QCOMPARE(bins.back().maximum, 0.25f);
        QCOMPARE(bins.front().minimum, 0.0f);
        QCOMPARE(bins.front().maximum, 0.0f);
    }

    // The equaliser carries the user's edit (no automatic ownership left) and the compressor its
    // two locks; the chain is expander, equaliser, compressor, de-esser, reverb.
    void testDocumentCarriesTheEdits()
    {
        QJsonObject document;
        QString error;
        QVERIFY2(material::testDocument(document, error), qPrintable(error));
        QCOMPARE(micEffect(document, 1).value(QStringLiteral("type")).toString(), QStringLiteral("free.equalizer8"));
        QVERIFY(!micEffect(document, 1).contains(QStringLiteral("eqOwnership")));
        QCOMPARE(micEffect(document, 2).value(QStringLiteral("lockedParameterIds")).toArray(),
                 (QJsonArray{QStringLiteral("thresholdDb"), QStringLiteral("ratio")}));
        QVERIFY(!micEffect(document, 5).contains(QStringLiteral("type")));
    }
};

} // namespace test_tuning_self_test

QTEST_GUILESS_MAIN(test_tuning_self_test::TestTuningSelfTest)
#include "test_tuning_self_test.moc"
