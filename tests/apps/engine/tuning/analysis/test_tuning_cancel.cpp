#include "apps/engine/tuning/analysis/loudness_calibration.h"
#include "apps/engine/tuning/analysis/tuning_analysis.h"
#include "tuning_test_material.h"

#include <QTest>

#include <thread>

// The cancellation flag, set by another thread while the analysis runs (also under the sanitizers).
namespace test_tuning_cancel {

using namespace zolv::engine;
using namespace zolv::testing::tuning;

class TestTuningCancel : public QObject {
    Q_OBJECT

private slots:
    // A flag set while the voice scan runs stops it at the next of its checks (every 480 frames).
    void cancelDuringTheVoiceScan()
    {
        const auto capture = captureFrom([](std::uint64_t n) { return syntheticVoice(n); });
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        const QJsonObject document = withChain(singingDocument(), {});
        const TuningContext context{document, kChannel, kSource, 1, *capture, cancel};
        std::uint64_t voiceFrames = 0;
        // Set at once or a few milliseconds into the scan: either way the scan ends with the text.
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancel->store(true);
        });
        const StepOutcome outcome = countVoiceEvidence(context, voiceFrames);
        canceller.join();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, QStringLiteral("分析已取消"));
    }

    void cancelledBeforeThePass()
    {
        zolv::SmartTuning::CaptureState state;
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        const TuningProposalResult result = analyzeTuningCapture(singingDocument(), kChannel, kSource, 1, state, cancel, {});
        QCOMPARE(result.error, QStringLiteral("分析已取消"));
        QVERIFY(!result.ok && result.proposal.isEmpty() && result.report.isEmpty());
    }
};

} // namespace test_tuning_cancel

QTEST_GUILESS_MAIN(test_tuning_cancel::TestTuningCancel)
#include "test_tuning_cancel.moc"
