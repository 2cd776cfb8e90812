// Smoke runs that save a screenshot of the window, compared with checked-in baselines. Set
// ZOLV_WRITE_BASELINES=1 to rewrite the baselines after an intended change of the window.

#include "apps/desktop/app/desktop_run.h"
#include "apps/desktop/app/screenshot_compare.h"
#include "fixtures/test_services.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

namespace test_desktop_screenshots {

namespace {

const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

} // namespace

class TestDesktopScreenshots : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    // Under an X server when `xvfb` is set, else on the offscreen platform.
    int runProgram(const QStringList &arguments, bool xvfb = false, const QString &platform = QString()) const
    {
        // The shot comes 2.2 s after start and the smoke run ends with it; leave a loaded machine
        // room beyond that.
        // The X server run gets a home of its own: caches written by the offscreen runs (shaders among
        // them) do not belong to its graphics stack.
        const QString xvfbHome = m_home.filePath(QStringLiteral("xvfb-home"));
        const DesktopRunResult result =
            xvfb ? (prepareDesktopHome(xvfbHome),
                    runDesktopProgram(QStringLiteral(ZOLV_XVFB_RUN), xvfbHome, QStringList{kProgramPath} + arguments, 90000,
                                      {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}}))
                 : runDesktopProgram(kProgramPath, m_home.path(), arguments, 60000,
                                     platform.isEmpty() ? QHash<QString, QString>{}
                                                        : QHash<QString, QString>{{QStringLiteral("ZOLV_PLATFORM_NAME"), platform}});
        if (!result.err.isEmpty())
            qWarning("%s", result.err.constData());
        return result.exitCode;
    }

    void compareShotWithBaseline(const QStringList &options, const QString &baseline, bool xvfb, const QString &platform = QString()) const
    {
        const QString shot = m_home.filePath(QStringLiteral("shots/") + (xvfb ? QStringLiteral("xvfb-") : QString()) + baseline);
        const QStringList arguments = QStringList{QStringLiteral("--smoke"), QStringLiteral("--size"), QStringLiteral("1280x800"),
                                                  QStringLiteral("--screenshot"), shot} + options;
        QCOMPARE(runProgram(arguments, xvfb, platform), 0);
        const QImage actual(shot);
        QVERIFY2(!actual.isNull(), qPrintable(shot));

        const QString baselinePath = kBaselineFolder + QLatin1Char('/') + baseline;
        if (!xvfb) {
            // The offscreen picture is the one that may rewrite the baseline.
            const QString mismatch = screenshotMismatch(actual, baselinePath);
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
            return;
        }
        const QImage expected(baselinePath);
        QVERIFY2(!expected.isNull(), qPrintable(baselinePath));
        QCOMPARE(actual.size(), expected.size());
        const ScreenshotComparison comparison = compareScreenshotPixels(actual, expected);
        QVERIFY2(double(comparison.mismatched) <= kScreenshotMismatchFraction * double(comparison.total),
                 qPrintable(QStringLiteral("%1 of %2 pixels differ from %3").arg(comparison.mismatched).arg(comparison.total).arg(baselinePath)));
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
        QTest::addColumn<QString>("platform");
        // The theme is a stored setting that the rows before leave behind: a dialog's row names its own.
        const auto dialog = [](const char *name) {
            return QStringList{QStringLiteral("--theme"), QStringLiteral("dark"), QStringLiteral("--dialog"), QString::fromLatin1(name)};
        };
        QTest::newRow("dark") << QStringList{} << "main-dark.png" << "";
        QTest::newRow("light") << QStringList{QStringLiteral("--theme"), QStringLiteral("light")} << "main-light.png" << "";
        QTest::newRow("settings") << QStringList{QStringLiteral("--dialog"), QStringLiteral("settingsDialog")} << "settings-dialog.png" << "";
        QTest::newRow("compact") << QStringList{QStringLiteral("--compact")} << "mini-console.png" << "";
        QTest::newRow("about") << dialog("aboutDialog") << "about-dialog.png" << "";
        QTest::newRow("about on windows") << dialog("aboutDialog") << "about-dialog-windows.png" << "windows";
        QTest::newRow("privacy") << dialog("privacyPolicyDialog") << "privacy-dialog.png" << "";
        QTest::newRow("privacy on windows") << dialog("privacyPolicyDialog") << "privacy-dialog-windows.png" << "windows";
        // The notices beside the program; the complete document's pages follow the build machine's
        // packages and are checked by the window tests instead.
        QTest::newRow("licences") << dialog("thirdPartyNoticesDialog") << "licences-dialog.png" << "";
        QTest::newRow("support") << dialog("authorSupportDialog") << "support-dialog.png" << "";
        // The VST3 browser, opened through the window's own entry with no engine connected.
        QTest::newRow("plug-in browser") << dialog("pluginBrowserDialog") << "plugin-browser-dialog.png" << "";
        QTest::newRow("virtual devices") << dialog("storeVbCableOnboarding") << "virtual-devices-dialog.png" << "";
        QTest::newRow("virtual devices on windows") << dialog("storeVbCableOnboarding") << "virtual-devices-dialog-windows.png"
                                                    << "windows";
    }

    void windowMatchesBaseline()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, baseline);
        QFETCH(QString, platform);
        compareShotWithBaseline(options, baseline, false, platform);
    }

    // The same window drawn by an X server (without a window manager or tray) matches too.
    void windowUnderXvfbMatchesBaseline()
    {
        if (QStringLiteral(ZOLV_XVFB_RUN).isEmpty())
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("Xvfb or xauth is not installed (scripts/setup.sh installs them)"));
        compareShotWithBaseline({}, QStringLiteral("main-dark.png"), true);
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

} // namespace test_desktop_screenshots

QTEST_GUILESS_MAIN(test_desktop_screenshots::TestDesktopScreenshots)
#include "test_desktop_screenshots.moc"
