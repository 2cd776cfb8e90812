// Smoke runs that save a screenshot of the window, compared with checked-in baselines. Set
// ZOLV_WRITE_BASELINES=1 to rewrite the baselines after an intended change of the window.

#include "apps/desktop/app/desktop_run.h"
#include "apps/desktop/app/screenshot_compare.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

} // namespace

class TestDesktopScreenshots : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    int runProgram(const QStringList &arguments) const
    {
        // The shot comes 2.2 s after start and the quit may wait up to 8 s more; leave a loaded
        // machine room beyond that.
        const DesktopRunResult result = runDesktopProgram(kProgramPath, m_home.path(), arguments, 60000);
        if (!result.err.isEmpty())
            qWarning("%s", result.err.constData());
        return result.exitCode;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareDesktopHome(m_home.path()));
    }

    void windowMatchesBaseline_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("baseline");
        QTest::newRow("dark") << QStringList{} << "main-dark.png";
        QTest::newRow("light") << QStringList{QStringLiteral("--theme"), QStringLiteral("light")} << "main-light.png";
        QTest::newRow("settings") << QStringList{QStringLiteral("--dialog"), QStringLiteral("settingsDialog")} << "settings-dialog.png";
        QTest::newRow("compact") << QStringList{QStringLiteral("--compact")} << "mini-console.png";
    }

    void windowMatchesBaseline()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, baseline);
        const QString shot = m_home.filePath(QStringLiteral("shots/") + baseline);
        const QStringList arguments = QStringList{QStringLiteral("--smoke"), QStringLiteral("--size"), QStringLiteral("1280x800"),
                                                  QStringLiteral("--screenshot"), shot} + options;
        QCOMPARE(runProgram(arguments), 0);
        const QImage actual(shot);
        QVERIFY2(!actual.isNull(), qPrintable(shot));

        const QString mismatch = screenshotMismatch(actual, kBaselineFolder + QLatin1Char('/') + baseline);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void failedSaveExitsWithFour()
    {
        // A path below a regular file cannot be created.
        QFile blocker(m_home.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString shot = blocker.fileName() + QStringLiteral("/shot.png");
        QCOMPARE(runProgram({QStringLiteral("--smoke"), QStringLiteral("--screenshot"), shot}), 4);
        QVERIFY(!QFile::exists(shot));
    }
};

QTEST_GUILESS_MAIN(TestDesktopScreenshots)
#include "test_desktop_screenshots.moc"
