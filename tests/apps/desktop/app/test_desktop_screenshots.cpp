// Smoke runs that save a screenshot of the window, compared with checked-in baselines. Set
// ZOLV_WRITE_BASELINES=1 to rewrite the baselines after an intended change of the window.

#include "apps/desktop/app/desktop_run.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kProgramPath = QStringLiteral(ZOLV_DESKTOP_PATH);
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

// Antialiasing and font hinting move edges by a pixel or shift their shade; a layout or colour fault
// changes far more than this.
constexpr int kChannelTolerance = 48;
constexpr double kAllowedMismatchFraction = 0.004;

struct Comparison
{
    qsizetype mismatched = 0;
    qsizetype total = 0;
};

Comparison comparePixels(const QImage &actual, const QImage &expected)
{
    const QImage a = actual.convertToFormat(QImage::Format_RGB32);
    const QImage b = expected.convertToFormat(QImage::Format_RGB32);
    Comparison result;
    result.total = qsizetype(a.width()) * a.height();
    for (int y = 0; y < a.height(); ++y) {
        const auto *rowA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *rowB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = rowA[x];
            const QRgb q = rowB[x];
            const int difference = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            if (difference > kChannelTolerance)
                ++result.mismatched;
        }
    }
    return result;
}

} // namespace

class TestDesktopScreenshots : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    // Under an X server when `xvfb` is set, else on the offscreen platform.
    int runProgram(const QStringList &arguments, bool xvfb = false) const
    {
        // The shot comes 2.2 s after start and the quit may wait up to 8 s more; leave a loaded
        // machine room beyond that.
        // The X server run gets a home of its own: caches written by the offscreen runs (shaders among
        // them) do not belong to its graphics stack.
        const QString xvfbHome = m_home.filePath(QStringLiteral("xvfb-home"));
        const DesktopRunResult result =
            xvfb ? (prepareDesktopHome(xvfbHome),
                    runDesktopProgram(QStringLiteral(ZOLV_XVFB_RUN), xvfbHome, QStringList{kProgramPath} + arguments, 90000,
                                      {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}}))
                 : runDesktopProgram(kProgramPath, m_home.path(), arguments, 60000);
        if (!result.err.isEmpty())
            qWarning("%s", result.err.constData());
        return result.exitCode;
    }

    void compareShotWithBaseline(const QStringList &options, const QString &baseline, bool xvfb) const
    {
        const QString shot = m_home.filePath(QStringLiteral("shots/") + (xvfb ? QStringLiteral("xvfb-") : QString()) + baseline);
        const QStringList arguments = QStringList{QStringLiteral("--smoke"), QStringLiteral("--size"), QStringLiteral("1280x800"),
                                                  QStringLiteral("--screenshot"), shot} + options;
        QCOMPARE(runProgram(arguments, xvfb), 0);
        const QImage actual(shot);
        QVERIFY2(!actual.isNull(), qPrintable(shot));

        const QString baselinePath = kBaselineFolder + QLatin1Char('/') + baseline;
        if (!xvfb && qEnvironmentVariableIntValue("ZOLV_WRITE_BASELINES") == 1)
            QVERIFY(actual.save(baselinePath));
        const QImage expected(baselinePath);
        QVERIFY2(!expected.isNull(), qPrintable(baselinePath));
        QCOMPARE(actual.size(), expected.size());
        const Comparison comparison = comparePixels(actual, expected);
        QVERIFY2(double(comparison.mismatched) <= kAllowedMismatchFraction * double(comparison.total),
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
        QTest::newRow("dark") << QStringList{} << "main-dark.png";
        QTest::newRow("light") << QStringList{QStringLiteral("--theme"), QStringLiteral("light")} << "main-light.png";
        QTest::newRow("settings") << QStringList{QStringLiteral("--dialog"), QStringLiteral("settingsDialog")} << "settings-dialog.png";
        QTest::newRow("compact") << QStringList{QStringLiteral("--compact")} << "mini-console.png";
    }

    void windowMatchesBaseline()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, baseline);
        compareShotWithBaseline(options, baseline, false);
    }

    // The same window drawn by an X server (without a window manager or tray) matches too.
    void windowUnderXvfbMatchesBaseline()
    {
        if (QStringLiteral(ZOLV_XVFB_RUN).isEmpty())
            QSKIP("Xvfb or xauth is not installed (scripts/setup.sh installs them)");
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

QTEST_GUILESS_MAIN(TestDesktopScreenshots)
#include "test_desktop_screenshots.moc"
