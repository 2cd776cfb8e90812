// Zolv's virtual devices made from the window on a private sound server that has none of them:
// the offer opens once the engine reports the server, its button runs the real device-control
// program as this user, the server's own listing shows the devices, and the offer says they are
// ready once the engine lists them.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "fixtures/pulse_audio_server.h"
#include "fixtures/test_services.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace test_virtual_devices_sound_server {

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kDeviceControlPath = QStringLiteral(ZOLV_DEVICE_CONTROL_PATH);
constexpr int kEngineWaitMs = 60000;
const QStringList kSlots{QStringLiteral("live"), QStringLiteral("mix2"), QStringLiteral("mix3"), QStringLiteral("mix4"),
                         QStringLiteral("mix5")};

} // namespace

class TestVirtualDevicesSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_product;
    zolv::testing::PulseAudioTestServer m_server;
    qint64 m_enginePid = 0;

    // The names in a short listing of the server ("sinks" or "sources").
    QStringList names(const QString &kind)
    {
        QString listing;
        if (!m_server.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &listing))
            return {};
        QStringList result;
        for (const QString &line : listing.split(u'\n', Qt::SkipEmptyParts))
            result.append(line.section(u'\t', 1, 1));
        return result;
    }

    // The engine's outputs as its last state lists them.
    static QVariantList outputs(const Backend &backend)
    {
        return backend.stateValue(QStringLiteral("devices")).toMap().value(QStringLiteral("outputs")).toList();
    }

private slots:
    void cleanupTestCase()
    {
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }

    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(QFileInfo(kDeviceControlPath).isExecutable());
        QString error;
        if (!m_server.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(useEngineHome(m_home.path()));
        // The engine and the device-control program inherit the server's address and the test's
        // configuration folder.
        qputenv("PULSE_SERVER", m_server.address().toUtf8());
        qunsetenv("ZOLV_AUDIO_WORLD");
        // The window's folder, with the device-control program beside it.
        QVERIFY(QFile::link(kDeviceControlPath, m_product.filePath(QStringLiteral("ZolvDeviceControl"))));
    }

    void offerMakesTheDevicesOnTheServer()
    {
        for (const QString &slot : kSlots)
            QVERIFY(!names(QStringLiteral("sinks")).contains(QStringLiteral("zolv_%1_sink").arg(slot)));
        Backend backend;
        backend.setProductDirectory(m_product.path());
        backend.setEngineLaunch({kEnginePath, {QStringLiteral("--audio-host"), QStringLiteral("server")}});
        QQmlApplicationEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        QObject *window = engine.rootObjects().constFirst();
        window->setProperty("autoStartEnabled", false);
        const auto item = [window](const char *name) { return window->findChild<QObject *>(QString::fromLatin1(name)); };
        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QCOMPARE(backend.stateValue(QStringLiteral("audioHost")).toMap().value(QStringLiteral("kind")).toString(),
                 QStringLiteral("soundServer"));

        QObject *dialog = item("storeVbCableOnboarding");
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), kEngineWaitMs);
        QMetaObject::invokeMethod(item("storeVbCableDownloadButton"), "clicked");
        QCOMPARE(backend.vbCableDownloadState(), QStringLiteral("installing"));
        QTRY_VERIFY_WITH_TIMEOUT(backend.vbCableDownloadState() != QLatin1String("installing"), 40000);
        QCOMPARE(backend.vbCableDownloadError(), QString());
        QCOMPARE(backend.vbCableDownloadState(), QStringLiteral("installed"));
        const QStringList sinks = names(QStringLiteral("sinks"));
        const QStringList sources = names(QStringLiteral("sources"));
        for (const QString &slot : kSlots) {
            QVERIFY2(sinks.contains(QStringLiteral("zolv_%1_sink").arg(slot)), qPrintable(sinks.join(u' ')));
            QVERIFY2(sources.contains(QStringLiteral("zolv_%1").arg(slot)), qPrintable(sources.join(u' ')));
        }
        // The engine looks again: the new slots reach its output list as its own virtual endpoints,
        // and their sinks are no ordinary outputs.
        const QString liveSink = QString::fromLatin1(QByteArray("pulse:sink:zolv_live_sink").toBase64());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(outputs(backend).cbegin(), outputs(backend).cend(),
                                             [&](const QVariant &entry) {
                                                 const QVariantMap output = entry.toMap();
                                                 return output.value(QStringLiteral("id")) == QStringLiteral("zolv-endpoint:live")
                                                        && output.value(QStringLiteral("virtual")).toBool();
                                             }),
                                 kEngineWaitMs);
        QVERIFY(std::none_of(outputs(backend).cbegin(), outputs(backend).cend(),
                             [&](const QVariant &entry) { return entry.toMap().value(QStringLiteral("id")) == liveSink; }));
        QMetaObject::invokeMethod(item("storeVbCableDownloadButton"), "clicked");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        const QString status = item("storeVbCableDownloadStatus")->property("text").toString();
        QCOMPARE(status, QStringLiteral("虚拟声卡已就绪。"));
    }
};

} // namespace test_virtual_devices_sound_server

QTEST_MAIN(test_virtual_devices_sound_server::TestVirtualDevicesSoundServer)
#include "test_virtual_devices_sound_server.moc"
