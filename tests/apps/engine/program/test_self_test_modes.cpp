// The self-test options' verdicts: a failed check or contract prints "FAILED" on standard output and
// exits 1, the checks run in order and stop at the first failure, a passed contract prints "passed"
// and exits 0, and a mode whose contract is missing ends with the mode-not-built line, never with
// "passed".

#include "apps/engine/program/self_test_modes.h"

#include <QTest>

#include <cstdio>
#include <memory>

namespace test_self_test_modes {

namespace {

using zolv::engine::SelfTestChecks;

// Each instance owns an unnamed temporary file that a mode can write to like stdout or stderr. The
// deleter is a plain function pointer, so it has to be passed in beside the stream; closing the
// stream also removes the file.
struct TemporaryStream {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file{std::tmpfile(), &std::fclose};

    // Returns everything written so far. The flush and rewind must come before the read, because C
    // forbids switching a stream from writing to reading without one of them. Each call rewinds
    // again, so a second call returns the same bytes.
    QByteArray text() const
    {
        std::fflush(file.get());
        std::rewind(file.get());
        QByteArray bytes;
        char buffer[256];
        // Stops at the first read of zero bytes: 300 bytes arrive as 256, then 44, then 0. An
        // untouched stream gives an empty array, which is what the rows expecting no output
        // compare against.
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, file.get()))
            bytes.append(buffer, qsizetype(read));
        return bytes;
    }
};

} // namespace

class TestSelfTestModes : public QObject
{
    Q_OBJECT

private slots:
    // Each row streams its values in the order the columns are added, and verdicts() fetches them
    // by column name and type, so a new column needs a change in every row and a matching QFETCH.
    void verdicts_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("routingPasses");
        QTest::addColumn<bool>("systemSourcePasses");
        QTest::addColumn<int>("contract"); // 0: not bound, 1: passes, 2: fails
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // One letter per callable in the order it was called: R for routing safety, S for system
        // source, C for a contract. A missing letter proves that the callable was not reached.
        QTest::addColumn<QString>("ran");
        const QByteArray routingFailed = "Routing safety self-test FAILED\n";
        const QByteArray sceneFailed = "Scene settings self-test FAILED\n";
        const QByteArray engineFailed = "Engine IO self-test FAILED\n";
        const QString routing = QStringLiteral("routing");
        const QString scene = QStringLiteral("scene");
        const QString engine = QStringLiteral("engine");
        // The routing check still runs before the missing contract is noticed, hence "R" together
        // with exit code 2.
        QTest::newRow("routing safety passes, no contract") << routing << true << true << 0 << 2 << QByteArray()
                                               << QByteArray("Mode routing-safety-self-test is not built yet.\n") << "R";
        QTest::newRow("routing safety and its contract pass") << routing << true << true << 1 << 0
                                               << QByteArray("Routing safety self-test passed\n") << QByteArray() << "RC";
        QTest::newRow("routing safety contract fails") << routing << true << true << 2 << 1 << routingFailed
                                                       << QByteArray() << "RC";
        // The contract is bound and would pass, so "R" alone shows that the failed check kept it
        // from being called.
        QTest::newRow("routing safety fails") << routing << false << true << 1 << 1 << routingFailed << QByteArray() << "R";
        QTest::newRow("scene settings contract passes") << scene << true << true << 1 << 0
                                                        << QByteArray("Scene settings self-test passed\n") << QByteArray() << "C";
        QTest::newRow("scene settings contract fails") << scene << true << true << 2 << 1 << sceneFailed << QByteArray() << "C";
        // The empty order shows that this mode calls neither of the two checks; their columns have
        // no effect in the scene and tuning rows.
        QTest::newRow("scene settings, no contract") << scene << true << true << 0 << 2 << QByteArray()
                                                     << QByteArray("Mode scene-settings-self-test is not built yet.\n") << "";
        const QString tuning = QStringLiteral("tuning");
        QTest::newRow("tuning passes") << tuning << true << true << 1 << 0
                                       << QByteArray("Smart tuning transaction self-test passed\n") << QByteArray() << "C";
        QTest::newRow("tuning fails") << tuning << true << true << 2 << 1
                                      << QByteArray("Smart tuning transaction self-test FAILED\n") << QByteArray() << "C";
        QTest::newRow("tuning, no check") << tuning << true << true << 0 << 2 << QByteArray()
                                          << QByteArray("Mode tuning-self-test is not built yet.\n") << "";
        QTest::newRow("self-test passes") << engine << true << true << 1 << 0
                                          << QByteArray("Engine IO self-test passed\n") << QByteArray() << "RSC";
        // Unlike the other modes, this one treats a missing contract as a failure: exit code 1 and
        // FAILED on the output stream, not code 2 and a line on the error stream.
        QTest::newRow("self-test, no panel contract") << engine << true << true << 0 << 1 << engineFailed << QByteArray() << "RS";
        QTest::newRow("self-test, routing safety fails") << engine << false << true << 1 << 1 << engineFailed << QByteArray() << "R";
        QTest::newRow("self-test, system source fails") << engine << true << false << 1 << 1 << engineFailed << QByteArray() << "RS";
    }

    void verdicts()
    {
        QFETCH(QString, mode);
        QFETCH(bool, routingPasses);
        QFETCH(bool, systemSourcePasses);
        QFETCH(int, contract);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QFETCH(QString, ran);
        QString order;
        // The lambdas capture locals by reference, which holds because the mode runs to its end
        // inside this function.
        SelfTestChecks checks{[&] { order += QLatin1Char('R'); return routingPasses; },
                              [&] { order += QLatin1Char('S'); return systemSourcePasses; }};
        // Values 1 and 2 both bind this callable and differ only in its result; with 0 it is never
        // bound, so no C can appear.
        const std::function<bool()> standIn = [&] { order += QLatin1Char('C'); return contract == 1; };
        checks.contracts = {};
        if (contract != 0)
            checks.contracts = {standIn, standIn, standIn, standIn};
        TemporaryStream output;
        TemporaryStream errors;
        // A mode name that matches none of the three comparisons runs routing safety, which is how
        // the "routing" rows get there. The engine mode takes no error stream, so its rows expect
        // that text to be empty.
        const int code = mode == QLatin1String("engine")  ? zolv::engine::runEngineIoMode(checks, output.file.get())
                       : mode == QLatin1String("scene") ? zolv::engine::runSceneSettingsMode(checks, output.file.get(), errors.file.get())
                       : mode == QLatin1String("tuning") ? zolv::engine::runTuningMode(checks, output.file.get(), errors.file.get())
                                                        : zolv::engine::runRoutingSafetyMode(checks, output.file.get(), errors.file.get());
        QCOMPARE(code, exitCode);
        QCOMPARE(output.text(), out);
        QCOMPARE(errors.text(), err);
        QCOMPARE(order, ran);
    }

    // The bound panel contract runs after both checks; its pass ends with the mode's passed
    // verdict, its failure with the FAILED one, and neither writes anything else.
    void enginePanelContractVerdicts_data()
    {
        QTest::addColumn<bool>("panelPasses");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("panel contract passes") << true << 0 << QByteArray("Engine IO self-test passed\n") << QByteArray();
        QTest::newRow("panel contract fails") << false << 1 << QByteArray("Engine IO self-test FAILED\n") << QByteArray();
    }

    void enginePanelContractVerdicts()
    {
        QFETCH(bool, panelPasses);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QString order;
        SelfTestChecks checks{[&] { order += QLatin1Char('R'); return true; }, [&] { order += QLatin1Char('S'); return true; }};
        checks.contracts = {};
        // Only this contract is bound, so the P in the order proves that the engine mode calls
        // this one and no other.
        checks.contracts.enginePanel = [&] { order += QLatin1Char('P'); return panelPasses; };
        TemporaryStream output;
        TemporaryStream errors;
        QCOMPARE(zolv::engine::runEngineIoMode(checks, output.file.get()), exitCode);
        QCOMPARE(output.text(), out);
        QCOMPARE(errors.text(), err);
        QCOMPARE(order, QStringLiteral("RSP"));
    }

    void engineOwnChecksPass()
    {
        const SelfTestChecks checks = SelfTestChecks::engineOwn();
        QVERIFY(checks.routingSafety());
        QVERIFY(checks.systemSource());
    }
};

} // namespace test_self_test_modes

// Runs on QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_self_test_modes::TestSelfTestModes)
#include "test_self_test_modes.moc"
