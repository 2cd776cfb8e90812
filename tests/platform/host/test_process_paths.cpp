// The normal form and validity of process identities: absolute, cleaned paths with their case.

#include "platform/host/processes/process_paths.h"

#include <QTest>

namespace test_process_paths {

using namespace zolv::platform::host;

class TestProcessPaths : public QObject
{
    Q_OBJECT

private slots:
    void normalizes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normal");
        QTest::newRow("clean path") << "/opt/Player/player" << "/opt/Player/player";
        // The double slash collapses, "." drops out and "bin/.." cancels itself, which leaves
        // /opt/Player/player.
        QTest::newRow("dot segments and doubled separators") << "/opt//Player/./bin/../player" << "/opt/Player/player";
        QTest::newRow("trailing separator") << "/usr/bin/" << "/usr/bin";
        QTest::newRow("bare name keeps its case") << "Player" << "Player";
        // Cleaning does not make a path absolute: the result is still relative, and no working
        // directory is put in front.
        QTest::newRow("relative path") << "bin/../Player" << "Player";
        // The literal holds a single backslash, which must survive and not turn into a separator.
        QTest::newRow("backslashes are name characters here") << "/opt/a\\b" << "/opt/a\\b";
    }
    void normalizes()
    {
        QFETCH(QString, text);
        QFETCH(QString, normal);
        QCOMPARE(normalizeProcessPath(text), normal);
    }

    void validates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("absolute path") << "/opt/player/player" << true;
        // The text need not be in normal form to be valid, as long as it is absolute and leads to
        // more than the root.
        QTest::newRow("absolute after cleaning") << "/opt/../usr/bin/player" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("bare name") << "player" << false;
        QTest::newRow("bare number") << "1234" << false;
        QTest::newRow("relative path") << "opt/player" << false;
        QTest::newRow("dot relative") << "./player" << false;
        QTest::newRow("the root alone") << "/" << false;
        // Cleans to "/", which is refused like the root alone.
        QTest::newRow("climbing to the root") << "/opt/.." << false;
        // The explicit length of 12 carries the text past the NUL; without it the string would end
        // at "/opt/pl" and look like a valid path.
        QTest::newRow("a NUL") << QString::fromUtf16(u"/opt/pl\0ayer", 12) << false;
        // The slash and kLongestProcessPath - 1 letters make exactly the limit, which is still
        // allowed; the next row is one character longer.
        QTest::newRow("longest") << QStringLiteral("/") + QString(kLongestProcessPath - 1, QLatin1Char('a')) << true;
        QTest::newRow("too long") << QStringLiteral("/") + QString(kLongestProcessPath, QLatin1Char('a')) << false;
    }
    void validates()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isValidProcessPath(text), valid);
    }
};

} // namespace test_process_paths

QTEST_GUILESS_MAIN(test_process_paths::TestProcessPaths)
#include "test_process_paths.moc"
