// The workspace's status line and devices dialog against the real engine program, started by the
// Backend in this test's own folders over a simulated world: two microphones, a monitor and a live
// output.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;

QJsonObject endpoint(const QString &id, const QString &name, bool capture, int channels)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("flow"), capture ? QStringLiteral("capture") : QStringLiteral("render")},
                       {QStringLiteral("mixFormat"), QJsonObject{{QStringLiteral("rate"), 48000}, {QStringLiteral("channels"), channels}}}};
}

} // namespace

class TestWorkspaceEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        QJsonObject monitor = endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2);
        monitor.insert(QStringLiteral("wavFile"), m_home.filePath(QStringLiteral("monitor.wav")));
        const QJsonObject world{{QStringLiteral("endpoints"),
                                 QJsonArray{endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1),
                                            endpoint(QStringLiteral("mic-b"), QStringLiteral("麦克风 B"), true, 1), monitor,
                                            endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2)}}};
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0);
        file.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(file.fileName()));
    }

    void cleanupTestCase()
    {
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }

    // What the status line and the dialog say while the engine's state carries no start-up routing
    // or start-up declaration yet: audio stopped, no start offered, the wait for the routing named.
    void statusAndDialogFollowTheRealEngine()
    {
        Backend backend;
        backend.setEngineLaunch({kEnginePath, {}});
        QQmlApplicationEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        QObject *window = engine.rootObjects().constFirst();
        const auto text = [window](const char *name) {
            return window->findChild<QObject *>(QString::fromLatin1(name))->property("text").toString();
        };
        QCOMPARE(text("audioSafetyStatus"), QStringLiteral("引擎未连接"));

        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_COMPARE(text("audioSafetyStatus"), QStringLiteral("音频已停止"));

        QObject *dialog = window->findChild<QObject *>(QStringLiteral("deviceSettingsDialog"));
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(text("deviceConnectionStatus"), QStringLiteral("音频已停止"));
        QCOMPARE(text("audioToggleButton"), QStringLiteral("启动音频"));
        QObject *toggle = window->findChild<QObject *>(QStringLiteral("audioToggleButton"));
        QVERIFY(!toggle->property("enabled").toBool());
        // The automatic start found no start-up routing to build on, and said so.
        QTRY_COMPARE(text("deviceSelectionError"), QStringLiteral("正在等待当前连接的设备与路由状态，请稍后重试。"));
        QObject *controller = window->findChild<QObject *>(QStringLiteral("audioStartController"));
        QVERIFY(controller->property("pendingStartRequest").isNull());

    }
};

QTEST_MAIN(TestWorkspaceEngine)
#include "test_workspace_engine.moc"
