#include "apps/engine/selftest/calibration_privacy_contract.h"
#include "apps/engine/selftest/contract_output.h"

#include <QTest>

namespace test_calibration_privacy_contract {

using namespace zolv::engine::selftest::testing;

class TestCalibrationPrivacyContract : public QObject {
    Q_OBJECT
private slots:
    void passesWithItsLine();
};

// The contract's one line: 8208-byte blocks (two 64-bit words and 1024 stereo floats), the queue
// 128 of them and its two counts. Run twice, since its callers may run it more than once a process.
void TestCalibrationPrivacyContract::passesWithItsLine()
{
    for (int run = 0; run < 2; ++run) {
        bool passed = false;
        const QByteArray output = capturedOutput([&] { passed = zolv::engine::runCalibrationPrivacyContract(); });
        QVERIFY2(passed, output.constData());
        QCOMPARE(output, QByteArray("Calibration queue: block=8208 bytes, slots=128, queue=1050640 bytes; "
                                    "coverage=256ms exclusive/640ms shared; 8s at 100/150/200ms polls passed\n"));
    }
}

} // namespace test_calibration_privacy_contract

QTEST_GUILESS_MAIN(test_calibration_privacy_contract::TestCalibrationPrivacyContract)
#include "test_calibration_privacy_contract.moc"
