// Screenshots of every effect page in its editor window over a scripted main window, in both
// themes: with audio stopped, and for the pages with live plots with a fixed telemetry document.
// Compared with the baselines beside this file (ZOLV_WRITE_BASELINES=1 rewrites them).

#include "apps/desktop/app/screenshot_compare.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
const QString kScenes = QStringLiteral(QUICK_TEST_SOURCE_DIR "/PageScenes.qml");

} // namespace

class TestEffectPageScreenshots : public QObject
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

    void pages_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("theme");
        const QStringList types = m_host->property("pageTypes").toStringList();
        const QStringList live = m_host->property("liveTypes").toStringList();
        for (const QString &type : types)
            for (const char *theme : {"dark", "light"}) {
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
        QVariant shown;
        QVERIFY(QMetaObject::invokeMethod(m_host, "scene", Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, type), Q_ARG(QVariant, theme),
                                          Q_ARG(QVariant, live)));
        auto *window = qobject_cast<QQuickWindow *>(shown.value<QObject *>());
        QVERIFY(window);
        QTRY_VERIFY(window->isExposed());
        if (live)
            QVERIFY(QMetaObject::invokeMethod(m_host, "fill", Q_ARG(QVariant, type)));
        // Canvases and images paint on the frames after the window is shown.
        QTest::qWait(400);
        const QString name = QStringLiteral("/page-%1-%2-%3.png").arg(QString(type).replace(u'.', u'-'), live ? QStringLiteral("live") : QStringLiteral("stopped"), theme);
        const QString mismatch = screenshotMismatch(window->grabWindow(), kBaselineFolder + name);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void cleanupTestCase() { QMetaObject::invokeMethod(m_host, "closeAll"); }
};

QTEST_MAIN(TestEffectPageScreenshots)
#include "test_effect_page_screenshots.moc"
