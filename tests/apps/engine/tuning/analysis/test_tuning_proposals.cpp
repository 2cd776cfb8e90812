/*
 * Checks how a capture's suggested low and high gains become an equaliser in an effect chain:
 * where it is inserted, which of two kinds is chosen, and when the chain must stay as it is. Cases
 * pass a hand-made quality verdict and a small JSON chain to buildTuningProposals, then look at
 * the order of ids or at the parameters written. Inserted and retuned equalisers must also satisfy
 * the ownership check, which sets them apart from a user's own equaliser.
 */
#include "apps/engine/tuning/analysis/tuning_proposals.h"
#include "core/session/document/eq_ownership.h"

#include <QTest>

#include <cmath>

namespace test_tuning_proposals {

using namespace zolv::engine;
using zolv::SmartTuning::CaptureQuality;

namespace {

// Sets ok and code together so that they cannot contradict each other; Clipping merely stands for
// some refusal.
CaptureQuality quality(float low, float high, bool ok = true)
{
    CaptureQuality q;
    q.ok = ok;
    q.code = ok ? CaptureQuality::Usable : CaptureQuality::Clipping;
    q.lowGainDb = low;
    q.highGainDb = high;
    return q;
}

// Carries no eqOwnership entry, so an equaliser made here counts as the user's own.
QJsonObject effect(const QString &id, const QString &type, bool enabled = true)
{
    return {{"id", id}, {"type", type}, {"enabled", enabled}, {"parameters", QJsonObject()}};
}

QStringList idsOf(const QJsonArray &chain)
{
    QStringList ids;
    for (const QJsonValue &value : chain)
        ids << value.toObject().value("id").toString();
    return ids;
}

} // namespace

class TestTuningProposals : public QObject {
    Q_OBJECT

private slots:
    void placesOneEqualiser_data()
    {
        QTest::addColumn<QJsonArray>("chain");
        QTest::addColumn<float>("high");
        QTest::addColumn<QStringList>("ids");
        // The 7 passed to buildTuningProposals becomes part of the new effect's id.
        QTest::newRow("empty chain") << QJsonArray() << 2.0f << QStringList{"tune-7-lsp-eq"};
        QTest::newRow("before the open-source compressor")
            << QJsonArray{effect("c", "oss.compressor"), effect("l", "oss.limiter")} << 2.0f
            << QStringList{"tune-7-lsp-eq", "c", "l"};
        // The compressor's type decides the kind: ahead of the built-in compressor comes the
        // eight-band equaliser, ahead of "oss.compressor" the LSP one.
        QTest::newRow("eight bands between denoise and compressor")
            << QJsonArray{effect("d", "denoise"), effect("c", "compressor")} << 2.0f
            << QStringList{"d", "tune-7-eq8", "c"};
        // The limit is inclusive. The low gain stays at 1 dB in this table, so the high gain alone
        // decides; NaN has to be refused too, though it is not greater than 3.
        QTest::newRow("3 dB is accepted") << QJsonArray() << 3.0f << QStringList{"tune-7-lsp-eq"};
        QTest::newRow("3.01 dB is not") << QJsonArray() << 3.01f << QStringList{};
        QTest::newRow("NaN is not") << QJsonArray() << std::nanf("") << QStringList{};
        // An enabled matcher already shapes the spectrum, so no second equaliser is added; once
        // disabled it no longer counts.
        QTest::newRow("an enabled matcher") << QJsonArray{effect("m", "oss.matcher")} << 1.0f << QStringList{"m"};
        QTest::newRow("a disabled matcher is passed over")
            << QJsonArray{effect("m", "oss.matcher", false)} << 1.0f << QStringList{"m", "tune-7-lsp-eq"};
        QTest::newRow("a hosted plug-in") << QJsonArray{effect("v", "vst3"), effect("c", "compressor")} << 1.0f
                                          << QStringList{"v", "c"};
        // An equaliser without ownership data is neither retuned nor joined by another.
        QTest::newRow("a user's eight bands")
            << QJsonArray{effect("e", "free.equalizer8"), effect("c", "compressor")} << 1.0f << QStringList{"e", "c"};
    }

    void placesOneEqualiser()
    {
        QFETCH(QJsonArray, chain);
        QFETCH(float, high);
        QFETCH(QStringList, ids);
        const QJsonArray proposed = buildTuningProposals(chain, quality(1.0f, high), 7);
        // An empty list means the chain must come back unchanged as a whole, not just with the
        // same ids.
        if (ids.isEmpty()) {
            QCOMPARE(proposed, chain);
            return;
        }
        QCOMPARE(idsOf(proposed), ids);
        for (const QJsonValue &value : proposed) {
            const QJsonObject entry = value.toObject();
            // Only inserted effects carry this prefix; the others come from the input and have no
            // ownership to check.
            if (entry.value("id").toString().startsWith("tune-7"))
                QVERIFY(zolv::session::eqOwnershipHolds(entry));
        }
    }

    void notOkCaptureProposesNothing()
    {
        // Both gains are within the limit, so the refusal can only come from the capture's
        // verdict.
        QCOMPARE(buildTuningProposals({}, quality(1.0f, 1.0f, false), 7), QJsonArray());
    }

    void lspBands()
    {
        const QJsonObject entry = buildTuningProposals({}, quality(-2.0f, 0.0f), 1).at(0).toObject();
        const QJsonObject parameters = entry.value("parameters").toObject();
        // The LSP gain is linear, not in dB: -2 dB is 10^(-0.1), about 0.794, and 0 dB is 1. It is
        // rounded to float before it is stored, so the expected value takes the same path.
        QCOMPARE(parameters.value("g_0").toDouble(), double(float(std::pow(10.0, -2.0 / 20.0))));
        QCOMPARE(parameters.value("g_2").toDouble(), 1.0);
        // This is 1/sqrt(2) rounded to float. The double value used by the eight-band equaliser
        // differs from the eighth decimal on, which QCOMPARE would not accept.
        QCOMPARE(parameters.value("q_1").toDouble(), 0.7071067690849304);
        QCOMPARE(parameters.value("f_2").toInt(), 4500);
        QVERIFY(parameters.value("f_0").isDouble());
        QCOMPARE(entry.value("eqOwnership").toObject().value("origin").toString(), QStringLiteral("smartTuning"));
    }

    void eightBands()
    {
        const QJsonArray chain{effect("d", "denoise"), effect("c", "compressor")};
        // Index 1 because the equaliser is inserted between denoise and compressor.
        const QJsonObject parameters = buildTuningProposals(chain, quality(1.5f, -1.0f), 1).at(1).toObject().value("parameters").toObject();
        // Bands 0, 2 and 4 are on; the low gain lands in band 0 and the high gain in band 4.
        QCOMPARE(parameters.value("eqBandEnabled").toArray(),
                 (QJsonArray{true, false, true, false, true, false, false, false}));
        QCOMPARE(parameters.value("eqType").toArray(), (QJsonArray{1, 0, 0, 0, 2, 0, 0, 0}));
        QCOMPARE(parameters.value("eqDb").toArray().at(0).toDouble(), 1.5);
        QCOMPARE(parameters.value("eqDb").toArray().at(4).toDouble(), -1.0);
        // Band 3 is switched off but still has a Q, so the array is filled for unused bands too.
        QCOMPARE(parameters.value("eqQ").toArray().at(3).toDouble(), 0.7071067811865476);
    }

    // An owned equaliser is retuned in place, resumed when a matcher had paused it.
    void ownedEqualiserIsRetuned()
    {
        QJsonObject paused = effect("mine", "oss.equalizer", false);
        paused = zolv::session::makeEqOwnership(paused, "smartTuning", true);
        const QJsonArray chain{effect("m", "oss.matcher", false), paused, effect("c", "oss.compressor")};
        const QJsonArray proposed = buildTuningProposals(chain, quality(1.0f, 1.0f), 4);
        // The id stays "mine" and no "tune-4" effect appears, so tuning again does not pile up
        // equalisers.
        QCOMPARE(idsOf(proposed), (QStringList{"m", "mine", "c"}));
        const QJsonObject retuned = proposed.at(1).toObject();
        QCOMPARE(retuned.value("enabled"), QJsonValue(true));
        // The pause mark must go when the effect is enabled again, or its state would claim both
        // at once.
        QVERIFY(!retuned.value("eqOwnership").toObject().contains("pausedByMatcher"));
        QVERIFY(zolv::session::eqOwnershipHolds(retuned));
    }
};

} // namespace test_tuning_proposals

QTEST_GUILESS_MAIN(test_tuning_proposals::TestTuningProposals)
#include "test_tuning_proposals.moc"
