// Screenshots of the effect editor windows over a scripted main window, in both themes, against the
// baselines beside this file (ZOLV_WRITE_BASELINES=1 rewrites them).

#include "apps/desktop/app/screenshot_compare.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
const QString kScenes = QStringLiteral(QUICK_TEST_SOURCE_DIR "/EditorScenes.qml");

} // namespace

class TestEffectEditorScreenshots : public QObject
{
    Q_OBJECT

private:
    QQmlApplicationEngine m_engine;
    QObject *m_host = nullptr;

private slots:
    void initTestCase()
    {
        m_engine.load(QUrl::fromLocalFile(kScenes));
        QVERIFY(!m_engine.rootObjects().isEmpty());
        m_host = m_engine.rootObjects().constFirst();
    }

    void scenes_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("theme");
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
        QTRY_VERIFY(window->isExposed());
        // Canvases and images paint on the frames after the window is shown.
        QTest::qWait(400);
        const QString mismatch = screenshotMismatch(window->grabWindow(),
                                                    kBaselineFolder + QStringLiteral("/editor-%1-%2.png").arg(scene, theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void cleanupTestCase() { QMetaObject::invokeMethod(m_host, "closeAll"); }
};

QTEST_MAIN(TestEffectEditorScreenshots)
#include "test_effect_editor_screenshots.moc"
