// The routing controller of the real main window against the real engine program over a simulated
// world (two microphones, a four-channel interface, a monitor, a live output and a fake player).
// Each edit is confirmed by the engine: bindings by its next state push, document changes by its
// committed document (asked with "sessionSnapshot", since the state push does not carry it yet).

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

// A QML function of `object` called with up to four arguments.
QVariant call(QObject *object, const char *method, const QVariantList &arguments = {})
{
    QVariant result;
    QVariant a[4];
    for (qsizetype i = 0; i < arguments.size() && i < 4; ++i)
        a[i] = arguments.at(i);
    const auto arg = [&a](int i) { return Q_ARG(QVariant, a[i]); };
    bool ok = false;
    switch (arguments.size()) {
    case 0: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result)); break;
    case 1: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0)); break;
    case 2: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1)); break;
    case 3: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1), arg(2)); break;
    default: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1), arg(2), arg(3));
    }
    if (!ok)
        qWarning("cannot call %s", method);
    return result.canConvert<QJSValue>() ? result.value<QJSValue>().toVariant() : result;
}

} // namespace

class TestRouteMatrixEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    qint64 m_player = 0;
    qint64 m_enginePid = 0;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QObject *m_window = nullptr;
    QObject *m_routing = nullptr;

    QObject *item(const QString &name) const { return m_window->findChild<QObject *>(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        // A fake player: a process of its own whose render stream plays a tone.
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("300")}, QString(), &m_player));
        QJsonObject microphone = endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1);
        microphone.insert(QStringLiteral("capture"), QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")},
                                                                 {QStringLiteral("frequency"), 1000.0},
                                                                 {QStringLiteral("amplitude"), 0.5}});
        QJsonObject monitor = endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2);
        monitor.insert(QStringLiteral("wavFile"), m_home.filePath(QStringLiteral("monitor.wav")));
        const QJsonObject world{
            {QStringLiteral("endpoints"),
             QJsonArray{microphone, endpoint(QStringLiteral("mic-b"), QStringLiteral("麦克风 B"), true, 1),
                        endpoint(QStringLiteral("iface"), QStringLiteral("四声道接口"), true, 4), monitor,
                        endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2)}},
            {QStringLiteral("renderStreams"),
             QJsonArray{QJsonObject{{QStringLiteral("ownerPid"), double(m_player)},
                                    {QStringLiteral("endpointId"), QStringLiteral("monitor")},
                                    {QStringLiteral("frequency"), 440.0},
                                    {QStringLiteral("amplitude"), 0.25}}}}};
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0);
        file.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(file.fileName()));

        m_backend = std::make_unique<Backend>();
        m_backend->setEngineLaunch({kEnginePath, {}});
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->rootContext()->setContextProperty(QStringLiteral("backend"), m_backend.get());
        m_engine->rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        m_engine->load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        m_window = m_engine->rootObjects().constFirst();
        m_window->setProperty("autoStartEnabled", false);
        m_window->setProperty("workspaceSkin", QStringLiteral("classic"));
        m_routing = item(QStringLiteral("routingController"));
        QVERIFY(m_routing);
        QCOMPARE(item(QStringLiteral("routeMatrixEmpty"))->property("text").toString(), QStringLiteral("等待音频引擎连接…"));

        m_backend->connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->stateReady(), kEngineWaitMs);
        m_enginePid = m_backend->stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->audioMutationsEnabled(), kEngineWaitMs);
    }

    void cleanupTestCase()
    {
        m_engine.reset();
        m_backend.reset();
        for (const qint64 pid : {m_enginePid, m_player}) {
            if (pid > 0 && ::kill(pid_t(pid), 0) == 0)
                ::kill(pid_t(pid), SIGKILL);
        }
    }

private:
    // The engine's committed document, asked for directly: its state push does not carry it.
    QVariantMap snapshot()
    {
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        const quint64 id = m_backend->command(QStringLiteral("sessionSnapshot"));
        if (id == 0)
            return {};
        QVariantMap document;
        const bool answered = QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &arguments : std::as_const(finished)) {
                    if (arguments.at(0).toULongLong() == id)
                        document = arguments.at(4).toMap().value(QStringLiteral("document")).toMap();
                }
                return !document.isEmpty();
            },
            kEngineWaitMs);
        return answered ? document : QVariantMap();
    }
    static QVariantMap byField(const QVariantMap &document, const char *list, const char *field, const QString &value)
    {
        for (const QVariant &record : document.value(QString::fromLatin1(list)).toList()) {
            if (record.toMap().value(QString::fromLatin1(field)).toString() == value)
                return record.toMap();
        }
        return {};
    }
    void waitForSourceRequest()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_routing->property("pendingSource").value<QJSValue>().isObject(), kEngineWaitMs);
    }

private slots:
    // A device source on a free pair: "source.add", "channel.add", then "sourceInputBind"; the
    // binding shows in the next push.
    void deviceSourceIsAddedAndBound()
    {
        const QString iface = QString::fromLatin1(QByteArray("iface").toBase64());
        QVERIFY(call(m_routing, "addDeviceSource", {QStringLiteral("接口 3/4"), false,
                     QVariantMap{{"endpointId", iface}, {"left", 2}, {"right", 3}}, QString()}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(m_routing->property("sourceNotice").toString(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QVariant &binding : m_backend->stateValue(QStringLiteral("sourceBindings")).toList()) {
                    const QVariantMap fields = binding.toMap();
                    if (fields.value("endpointId").toString() == iface && fields.value("left").toInt() == 2 && fields.value("right").toInt() == 3)
                        return true;
                }
                return false;
            }(),
            kEngineWaitMs);
        const QVariantMap document = snapshot();
        const QVariantMap source = byField(document, "sources", "identity", iface + QStringLiteral("#channels=2,3"));
        QCOMPARE(source.value(QStringLiteral("kind")).toString(), QStringLiteral("device"));
        const QVariantMap channel = byField(document, "channels", "name", QStringLiteral("接口 3/4"));
        QCOMPARE(channel.value(QStringLiteral("sourceIds")).toStringList(), QStringList{source.value("id").toString()});
    }

    // A refused binding removes what the earlier stages made: the channel, then the source.
    void refusedBindingRollsBack()
    {
        QVERIFY(call(m_routing, "addDeviceSource", {QStringLiteral("不存在"), false,
                     QVariantMap{{"endpointId", QStringLiteral("gone")}, {"left", 0}, {"right", 1}}, QString()}).toDouble() > 0);
        waitForSourceRequest();
        QVERIFY(!m_routing->property("sourceNotice").toString().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(byField(snapshot(), "channels", "name", QStringLiteral("不存在")).isEmpty(), kEngineWaitMs);
        QVERIFY(byField(snapshot(), "sources", "identity", QStringLiteral("gone#channels=0,1")).isEmpty());
    }

    // A player added while audio is stopped: "source.add", "channel.add", then "sourceSelect"; the new
    // channel holds the application source, remembered by the engine until the player is captured.
    void playerAddedWhileStoppedIsSelected()
    {
        QVERIFY(m_backend->externalSources().value(QStringLiteral("processSupported")).toBool());
        const QString identity = QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_player)).canonicalFilePath();
        const QVariantMap row{{QStringLiteral("identity"), identity},
                              {QStringLiteral("name"), QStringLiteral("Player A")},
                              {QStringLiteral("pid"), m_player},
                              {QStringLiteral("running"), true}};
        QVERIFY(call(m_routing, "addApplication", {row, QString(), false}).toDouble() > 0);
        waitForSourceRequest();
        QCOMPARE(m_routing->property("sourceNotice").toString(), QString());
        QVariantMap source;
        QTRY_VERIFY_WITH_TIMEOUT(!(source = byField(snapshot(), "sources", "name", QStringLiteral("Player A"))).isEmpty(),
                                 kEngineWaitMs);
        QCOMPARE(source.value(QStringLiteral("kind")).toString(), QStringLiteral("application"));
        QCOMPARE(source.value(QStringLiteral("identity")).toString(), identity);
        bool inAChannel = false;
        for (const QVariant &channel : snapshot().value(QStringLiteral("channels")).toList())
            inAChannel = inAChannel || channel.toMap().value(QStringLiteral("sourceIds")).toStringList().contains(source.value("id").toString());
        QVERIFY(inAChannel);
    }

    // A new group with an output: "mix.add", then "sessionBind"; the dialog may close only once the
    // binding is confirmed, and the binding shows in the next push.
    void newGroupWithAnOutputIsBoundBeforeClosing()
    {
        QSignalSpy closed(m_routing, SIGNAL(mixDialogCloseRequested()));
        call(m_routing, "openMix", {QString()});
        QVariantMap draft = m_routing->property("mixDraft").value<QJSValue>().toVariant().toMap();
        draft.insert(QStringLiteral("name"), QStringLiteral("录制"));
        draft.insert(QStringLiteral("icon"), QStringLiteral("capture"));
        draft.insert(QStringLiteral("endpointId"), QString::fromLatin1(QByteArray("live").toBase64()));
        draft.insert(QStringLiteral("pair"), 0);
        m_routing->setProperty("mixDraft", draft);
        QVERIFY(call(m_routing, "saveMix", {false}).toDouble() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, kEngineWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(call(m_routing, "outputBindings", {QStringLiteral("mix-capture")}).toList().size(), 1, kEngineWaitMs);
        QCOMPARE(byField(snapshot(), "mixes", "id", QStringLiteral("mix-capture")).value("name").toString(), QStringLiteral("录制"));
    }

    // "+" adds a send with {enabled true, muted false}; the corner "×" removes it.
    void sendsAreAddedAndRemoved()
    {
        const QVariantMap channel = byField(snapshot(), "channels", "name", QStringLiteral("接口 3/4"));
        const QVariantMap mix = byField(snapshot(), "mixes", "id", QStringLiteral("mix-capture"));
        QVERIFY(!channel.isEmpty() && !mix.isEmpty());
        QVERIFY(call(m_routing, "updateSend", {channel, mix, QVariantMap{{"enabled", true}, {"muted", false}}}).toDouble() > 0);
        QVariantMap send;
        QTRY_VERIFY_WITH_TIMEOUT(!(send = byField(snapshot(), "sends", "channelId", channel.value("id").toString())).isEmpty(),
                                 kEngineWaitMs);
        QCOMPARE(send.value(QStringLiteral("mixId")).toString(), QStringLiteral("mix-capture"));
        QCOMPARE(send.value(QStringLiteral("enabled")).toBool(), true);
        QCOMPARE(send.value(QStringLiteral("muted")).toBool(), false);
        QVERIFY(call(m_routing, "removeSend", {send}).toDouble() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(byField(snapshot(), "sends", "channelId", channel.value("id").toString()).isEmpty(), kEngineWaitMs);
    }
};

QTEST_MAIN(TestRouteMatrixEngine)
#include "test_route_matrix_engine.moc"
