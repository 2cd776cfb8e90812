// Screenshots of the plug-in views over scripted states against the baselines beside this file
// (ZOLV_WRITE_BASELINES=1 rewrites them): the manager page with its cards and the plug-in panel.

#include "apps/desktop/app/screenshot_compare.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

class TestPluginScreenshots : public QObject
{
    Q_OBJECT

private:
    QQmlApplicationEngine m_engine;
    QObject *m_host = nullptr;

private slots:
    void initTestCase()
    {
        m_engine.load(QUrl::fromLocalFile(QStringLiteral(QUICK_TEST_SOURCE_DIR "/PluginScenes.qml")));
        QVERIFY(!m_engine.rootObjects().isEmpty());
        m_host = m_engine.rootObjects().constFirst();
    }

    void scenes_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::newRow("page with cards") << QStringLiteral("page");
        QTest::newRow("panel") << QStringLiteral("panel");
    }
    void scenes()
    {
        QFETCH(QString, scene);
        QVariant shown;
        QVERIFY(QMetaObject::invokeMethod(m_host, "scene", Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, scene)));
        auto *window = qobject_cast<QQuickWindow *>(shown.value<QObject *>());
        QVERIFY(window);
        QVERIFY(QTest::qWaitFor([window] { return window->isExposed(); }));
        // The card state is made on the next turn and drawn on the frames after it.
        QTest::qWait(300);
        const QString mismatch = screenshotMismatch(window->grabWindow(), QStringLiteral(ZOLV_BASELINE_DIR "/plugin-%1.png").arg(scene));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }
};

QTEST_MAIN(TestPluginScreenshots)
#include "test_plugin_screenshots.moc"
