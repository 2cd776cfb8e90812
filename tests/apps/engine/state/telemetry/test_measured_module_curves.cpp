// The curves measured on the installed LSP stages: the equaliser's response against the gain the
// stage gives steady tones of a sweep, with a +12 dB band at 1 kHz, and the compressor's transfer
// below and above its threshold.

#include "apps/engine/state/telemetry/measured_module_curves.h"
#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_parameter_value.h"
#include "fixtures/lsp_plugins_path.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

namespace test_measured_module_curves {

using zolv::engine::measuredModuleCurves;

namespace {

const QJsonObject kBumpAt1k{{"ft_0", 1}, {"f_0", 1000}, {"g_0", 3.98107}, {"q_0", 1}};

// The gain in dB that a fresh stage gives a steady tone, over its last tenth of a second.
double toneGainDb(const QJsonObject &parameters, double hz)
{
    zolv::opensource::LspModule module("oss.equalizer", zolv::opensource::lspParameterList(parameters), {});
    QByteArray error;
    if (!module.prepare({48000, 2, 480}, error))
        return std::nan("");
    constexpr std::size_t kFrames = 48000;
    std::vector<float> input(2 * kFrames), output(2 * kFrames);
    for (std::size_t j = 0; j < kFrames; ++j)
        input[2 * j] = input[2 * j + 1] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(j) / 48000.0));
    for (std::size_t start = 0; start < kFrames; start += 480)
        if (!module.process({input.data() + 2 * start, nullptr, output.data() + 2 * start, 480, 480, start}, nullptr, 0))
            return std::nan("");
    double in = 0.0, out = 0.0;
    for (std::size_t j = kFrames - 4800; j < kFrames; ++j) {
        in += double(input[2 * j]) * input[2 * j];
        out += double(output[2 * j]) * output[2 * j];
    }
    return 10.0 * std::log10(out / in);
}

// The response's value at a frequency, read between its two neighbouring points on the log axis.
double curveAt(const QJsonArray &curve, double hz)
{
    for (qsizetype k = 1; k < curve.size(); ++k) {
        const double a = curve.at(k - 1)["hz"].toDouble(), b = curve.at(k)["hz"].toDouble();
        if (hz <= b) {
            const double t = std::log(hz / a) / std::log(b / a);
            return curve.at(k - 1)["db"].toDouble() * (1 - t) + curve.at(k)["db"].toDouble() * t;
        }
    }
    return std::nan("");
}

} // namespace

class TestMeasuredModuleCurves : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }

    void equaliserResponseMatchesASweep_data()
    {
        QTest::addColumn<double>("hz");
        QTest::addColumn<double>("expectedDb");
        // The band's peak, its flanks and both far ends.
        QTest::newRow("1 kHz, the band") << 1000.0 << 12.0;
        QTest::newRow("50 Hz") << 50.0 << 0.0;
        QTest::newRow("400 Hz") << 400.0 << qQNaN();
        QTest::newRow("2.5 kHz") << 2500.0 << qQNaN();
        QTest::newRow("15 kHz") << 15000.0 << 0.0;
    }
    void equaliserResponseMatchesASweep()
    {
        QFETCH(double, hz);
        QFETCH(double, expectedDb);
        const QJsonObject curves = measuredModuleCurves(QStringLiteral("oss.equalizer"), kBumpAt1k);
        const QJsonArray response = curves.value(QStringLiteral("response")).toArray();
        QCOMPARE(response.size(), 128);
        QCOMPARE(response.first()["hz"].toDouble(), 20.0);
        QVERIFY(std::fabs(response.last()["hz"].toDouble() - 20000.0) < 1e-6);
        const double drawn = curveAt(response, hz);
        const double heard = toneGainDb(kBumpAt1k, hz);
        QVERIFY2(std::fabs(drawn - heard) <= 0.5, qPrintable(QStringLiteral("drawn %1 dB, heard %2 dB").arg(drawn).arg(heard)));
        if (!std::isnan(expectedDb))
            QVERIFY2(std::fabs(drawn - expectedDb) <= 1.0, qPrintable(QString::number(drawn)));
    }

    void compressorTransferFollowsItsSettings()
    {
        // Threshold -20 dB, ratio 4.
        const QJsonObject settings{{"al", 0.1}, {"cr", 4}};
        const QJsonArray curve = measuredModuleCurves(QStringLiteral("oss.compressor"), settings).value(QStringLiteral("transferCurve")).toArray();
        QVERIFY(curve.size() > 40);
        const auto outputAt = [&](int inputDb) {
            for (const QJsonValue point : curve)
                if (point["inputDb"].toInt() == inputDb)
                    return point["outputDb"].toDouble();
            return std::nan("");
        };
        // Well below the threshold the tone passes unchanged; above it, each 4 dB in gives about 1 out.
        QVERIFY2(std::fabs(outputAt(-50) + 50.0) <= 1.0, qPrintable(QString::number(outputAt(-50))));
        const double slope = (outputAt(0) - outputAt(-8)) / 8.0;
        QVERIFY2(slope > 0.15 && slope < 0.4, qPrintable(QString::number(slope)));
    }

    void otherTypesHaveNone()
    {
        QCOMPARE(measuredModuleCurves(QStringLiteral("oss.limiter"), {}), QJsonObject());
        QCOMPARE(measuredModuleCurves(QStringLiteral("gain"), {}), QJsonObject());
    }
};

} // namespace test_measured_module_curves

QTEST_APPLESS_MAIN(test_measured_module_curves::TestMeasuredModuleCurves)
#include "test_measured_module_curves.moc"
