// The self-test options' verdicts: a failed check prints "FAILED" on standard output and exits 1,
// the checks run in order and stop at the first failure, and a pass ends with the mode-not-built
// line while the contract self-tests are missing, never with "passed".

#include "apps/engine/program/self_test_modes.h"

#include <QTest>

#include <cstdio>
#include <memory>

namespace test_self_test_modes {

namespace {

using zolv::engine::SelfTestChecks;

struct TemporaryStream {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file{std::tmpfile(), &std::fclose};

    QByteArray text() const
    {
        std::fflush(file.get());
        std::rewind(file.get());
        QByteArray bytes;
        char buffer[256];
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
    void verdicts_data()
    {
        QTest::addColumn<bool>("engineIo");
        QTest::addColumn<bool>("routingPasses");
        QTest::addColumn<bool>("systemSourcePasses");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<QString>("ran");
        const QByteArray routingFailed = "Routing safety self-test FAILED\n";
        const QByteArray engineFailed = "Engine IO self-test FAILED\n";
        QTest::newRow("routing safety passes") << false << true << true << 2 << QByteArray()
                                               << QByteArray("Mode routing-safety-self-test is not built yet.\n") << "R";
        QTest::newRow("routing safety fails") << false << false << true << 1 << routingFailed << QByteArray() << "R";
        QTest::newRow("self-test passes") << true << true << true << 2 << QByteArray()
                                          << QByteArray("Mode self-test is not built yet.\n") << "RS";
        QTest::newRow("self-test, routing safety fails") << true << false << true << 1 << engineFailed << QByteArray() << "R";
        QTest::newRow("self-test, system source fails") << true << true << false << 1 << engineFailed << QByteArray() << "RS";
    }

    void verdicts()
    {
        QFETCH(bool, engineIo);
        QFETCH(bool, routingPasses);
        QFETCH(bool, systemSourcePasses);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QFETCH(QString, ran);
        QString order;
        const SelfTestChecks checks{[&] { order += QLatin1Char('R'); return routingPasses; },
                                    [&] { order += QLatin1Char('S'); return systemSourcePasses; }};
        TemporaryStream output;
        TemporaryStream errors;
        const int code = engineIo ? zolv::engine::runEngineIoMode(checks, output.file.get(), errors.file.get())
                                  : zolv::engine::runRoutingSafetyMode(checks, output.file.get(), errors.file.get());
        QCOMPARE(code, exitCode);
        QCOMPARE(output.text(), out);
        QCOMPARE(errors.text(), err);
        QCOMPARE(order, ran);
    }

    void engineOwnChecksPass()
    {
        const SelfTestChecks checks = SelfTestChecks::engineOwn();
        QVERIFY(checks.routingSafety());
        QVERIFY(checks.systemSource());
    }
};

} // namespace test_self_test_modes

QTEST_GUILESS_MAIN(test_self_test_modes::TestSelfTestModes)
#include "test_self_test_modes.moc"
