// Screenshots of the effect editor windows over a scripted main window, in both themes, against the
// baselines beside this file (ZOLV_WRITE_BASELINES=1 rewrites them): the window's own states, and
// every effect page with audio stopped and, for the pages with live plots, with a fixed telemetry
// document.

#include "apps/desktop/app/screenshot_compare.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

namespace {

// Set at build time, as are the two scene paths below. It is joined to a file name as it stands,
// so the names given to mismatchOf() begin with a slash.
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
const QString kScenes = QStringLiteral(QUICK_TEST_SOURCE_DIR "/EditorScenes.qml");
const QString kPageScenes = QStringLiteral(QUICK_TEST_SOURCE_DIR "/PageScenes.qml");

} // namespace

// Two QML files give one host object each, whose functions show a window and return it. Qt Test
// runs the slots in the order they stand here and calls a _data slot once before its rows, so the
// _data slots of pages and voiceDialogs are where the windows of the preceding group are closed.
class TestEffectEditorScreenshots : public QObject
{
    Q_OBJECT

private:
    QQmlApplicationEngine m_engine;
    QObject *m_host = nullptr;
    QQmlApplicationEngine m_pageEngine;
    QObject *m_pageHost = nullptr;

    // Returns an empty string when the picture matches, else the reason, which the callers print.
    // Exposure comes first, then the settling time, then the grab: a picture taken sooner could
    // miss what is painted late.
    static QString mismatchOf(QQuickWindow *window, const QString &file)
    {
        if (!QTest::qWaitFor([window] { return window->isExposed(); }))
            return QStringLiteral("the window is not shown");
        // Canvases and images paint on the frames after the window is shown.
        QTest::qWait(400);
        return screenshotMismatch(window->grabWindow(), kBaselineFolder + file);
    }

    // The window a scene function of the page host shows for `what` in `theme`; null when none.
    QQuickWindow *pageScene(const char *function, const QString &what, const QString &theme, bool live)
    {
        QVariant shown;
        // A function written in QML takes and returns QVariant, so the string and the bool are
        // passed as QVariant too; with their own types the call would not find the function.
        if (!QMetaObject::invokeMethod(m_pageHost, function, Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, what), Q_ARG(QVariant, theme),
                                       Q_ARG(QVariant, live)))
            return nullptr;
        // The cast gives null when the function returned something other than a window, so callers
        // check one pointer for both kinds of failure.
        return qobject_cast<QQuickWindow *>(shown.value<QObject *>());
    }

private slots:
    void initTestCase()
    {
        m_engine.load(QUrl::fromLocalFile(kScenes));
        // load() returns nothing, so a QML file that fails to load shows only as an empty list of
        // roots. This has to be checked before constFirst(), which needs an element.
        QVERIFY(!m_engine.rootObjects().isEmpty());
        m_host = m_engine.rootObjects().constFirst();
        m_pageEngine.load(QUrl::fromLocalFile(kPageScenes));
        QVERIFY(!m_pageEngine.rootObjects().isEmpty());
        m_pageHost = m_pageEngine.rootObjects().constFirst();
    }

    void scenes_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("theme");
        // Seven scenes in two themes make 14 rows, and each row needs a baseline such as
        // editor-reference-dark.png.
        for (const char *scene : {"reference", "plain", "stopped", "disconnected", "advice", "utility", "sheet"})
            for (const char *theme : {"dark", "light"})
                QTest::newRow(QByteArray(scene).append(' ').append(theme).constData()) << QString::fromLatin1(scene) << QString::fromLatin1(theme);
    }
    void scenes()
    {
        QFETCH(QString, scene);
        QFETCH(QString, theme);
        QVariant shown;
        QVERIFY(QMetaObject::invokeMethod(m_host, "scene", Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, scene), Q_ARG(QVariant, theme)));
        auto *window = qobject_cast<QQuickWindow *>(shown.value<QObject *>());
        QVERIFY(window);
        const QString mismatch = mismatchOf(window, QStringLiteral("/editor-%1-%2.png").arg(scene, theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void pages_data()
    {
        QMetaObject::invokeMethod(m_host, "closeAll");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("theme");
        // The QML host names the pages, so a type added there gets its rows here without a change,
        // but needs its baselines.
        const QStringList types = m_pageHost->property("pageTypes").toStringList();
        const QStringList live = m_pageHost->property("liveTypes").toStringList();
        for (const QString &type : types)
            for (const char *theme : {"dark", "light"}) {
                // A type outside liveTypes gets two rows, one per theme; a type in it gets four.
                QTest::newRow(qPrintable(type + QStringLiteral(" stopped ") + QLatin1String(theme))) << type << false << QString::fromLatin1(theme);
                if (live.contains(type))
                    QTest::newRow(qPrintable(type + QStringLiteral(" live ") + QLatin1String(theme))) << type << true << QString::fromLatin1(theme);
            }
    }
    void pages()
    {
        QFETCH(QString, type);
        QFETCH(bool, live);
        QFETCH(QString, theme);
        QQuickWindow *window = pageScene("scene", type, theme, live);
        QVERIFY(window);
        // The window must be on screen before fill() hands the page its fixed data; mismatchOf()
        // then leaves the plots time to paint.
        QTRY_VERIFY(window->isExposed());
        if (live)
            QVERIFY(QMetaObject::invokeMethod(m_pageHost, "fill", Q_ARG(QVariant, type)));
        // Dots in a type become dashes: free.input, stopped and dark, gives
        // page-free-input-stopped-dark.png.
        const QString name = QStringLiteral("/page-%1-%2-%3.png").arg(QString(type).replace(u'.', u'-'), live ? QStringLiteral("live") : QStringLiteral("stopped"), theme);
        const QString mismatch = mismatchOf(window, name);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // The main window's voice-chain dialogs in bus mode, stopped and with the bus's fixed meters and spectra.
    void voiceDialogs_data()
    {
        QMetaObject::invokeMethod(m_pageHost, "closeAll");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("theme");
        // Four rows per dialog: stopped and live, each in both themes.
        for (const QString &name : m_pageHost->property("voiceDialogNames").toStringList())
            for (const bool live : {false, true})
                for (const char *theme : {"dark", "light"})
                    QTest::newRow(qPrintable(name + (live ? QStringLiteral(" live ") : QStringLiteral(" stopped ")) + QLatin1String(theme)))
                        << name << live << QString::fromLatin1(theme);
    }
    void voiceDialogs()
    {
        QFETCH(QString, name);
        QFETCH(bool, live);
        QFETCH(QString, theme);
        // Unlike pages(), no fill() follows: voiceScene gets the live flag and nothing more is
        // called for the data.
        QQuickWindow *window = pageScene("voiceScene", name, theme, live);
        QVERIFY(window);
        const QString file = QStringLiteral("/voice-%1-%2-%3.png").arg(name, live ? QStringLiteral("live") : QStringLiteral("stopped"), theme);
        const QString mismatch = mismatchOf(window, file);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void cleanupTestCase()
    {
        // This also runs after a failed initTestCase(), when a host may still be null;
        // invokeMethod() then just returns false.
        QMetaObject::invokeMethod(m_host, "closeAll");
        QMetaObject::invokeMethod(m_pageHost, "closeAll");
    }
};

// The macro creates the application before the test object, which the QML engines held as members
// depend on.
QTEST_MAIN(TestEffectEditorScreenshots)
#include "test_effect_editor_screenshots.moc"
