// The routing-safety self-test passes over the guardian's own decisions, and fails instead of
// passing vacuously when it has no temporary directory to work in.

#include "platform/route_guardian/self_test/routing_safety_self_test.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace test_routing_safety_self_test {

class TestRoutingSafetySelfTest : public QObject
{
    Q_OBJECT

private slots:
    void passesAndCleansUp()
    {
        QTemporaryDir temporary;
        const QByteArray kept = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        const bool passed = zolv::platform::route_guardian::routingSafetySelfTest();
        qputenv("TMPDIR", kept);
        QVERIFY(passed);
        QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void failsWithoutATemporaryDirectory()
    {
        QTemporaryDir temporary;
        const QByteArray kept = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.filePath(QStringLiteral("missing"))));
        const bool passed = zolv::platform::route_guardian::routingSafetySelfTest();
        qputenv("TMPDIR", kept);
        QVERIFY(!passed);
    }
};

} // namespace test_routing_safety_self_test

QTEST_GUILESS_MAIN(test_routing_safety_self_test::TestRoutingSafetySelfTest)
#include "test_routing_safety_self_test.moc"
