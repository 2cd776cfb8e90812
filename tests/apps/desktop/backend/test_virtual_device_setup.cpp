// Making Zolv's virtual devices from the Backend with stand-ins of the device-control program: each
// way a run can end (made, made but a new login needed, refused with a code, crashed, hung past the
// watchdog, not there at all), what the Backend then asks the engine, and a second press meanwhile.

#include "backend_link.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace test_virtual_device_setup {

using zolv::desktop::Backend;

namespace {

constexpr int kShortWatchdogMs = 1500;

// A product folder whose device-control program is a shell script of the test; it notes its
// arguments beside itself before it does what `body` says.
struct StandInProduct
{
    QTemporaryDir folder;
    QString argumentsFile() const { return folder.filePath(QStringLiteral("arguments")); }
    bool install(const QByteArray &body) const
    {
        QFile script(folder.filePath(QStringLiteral("ZolvDeviceControl")));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\necho \"$@\" >> '" + argumentsFile().toUtf8() + "'\n" + body + "\n");
        script.close();
        return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QByteArray arguments() const
    {
        QFile file(argumentsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// The requests that reached the engine within `ms`, by op.
QStringList requestsWithin(FakeEnginePeer &peer, int ms)
{
    QStringList ops;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        const QJsonObject request = peer.readRequest(std::max<int>(1, ms - int(clock.elapsed())));
        if (request.isEmpty())
            break;
        ops.append(request.value(QStringLiteral("op")).toString());
        peer.acknowledge(request);
    }
    return ops;
}

} // namespace

class TestVirtualDeviceSetup : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
    }

    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("devicesAsked");
        QTest::newRow("made") << QByteArray("exit 0") << "installed" << 100 << "" << true;
        QTest::newRow("new login needed") << QByteArray("exit 6") << "restart-needed" << 100 << "" << false;
        QTest::newRow("server refused") << QByteArray("exit 3") << "error" << 0 << "虚拟声卡安装未完成（错误码 3）。" << false;
        QTest::newRow("foreign object") << QByteArray("exit 4") << "error" << 0 << "虚拟声卡安装未完成（错误码 4）。" << false;
        QTest::newRow("crashed") << QByteArray("kill -SEGV $$") << "error" << 0 << "无法确认虚拟声卡安装结果。" << false;
        QTest::newRow("hung past the watchdog") << QByteArray("exec sleep 60") << "error" << 0 << "无法确认虚拟声卡安装结果。" << false;
    }

    // The run is "ensure" as this user; its end decides the state, and only a made set of devices
    // sends the engine looking for them.
    void outcomes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, state);
        QFETCH(int, progress);
        QFETCH(QString, error);
        QFETCH(bool, devicesAsked);
        StandInProduct product;
        QVERIFY(product.install(body));
        Link link;
        QVERIFY(link.connect());
        link.backend.setProductDirectory(product.folder.path());
        link.backend.setDeviceControlWatchdogMs(kShortWatchdogMs);
        QVERIFY(link.backend.hasDeviceControlProgram());
        QSignalSpy changed(&link.backend, &Backend::vbCableDownloadChanged);
        QCOMPARE(link.backend.vbCableDownloadState(), QStringLiteral("idle"));
        link.backend.downloadVbCableDriver();
        QCOMPARE(link.backend.vbCableDownloadState(), QStringLiteral("installing"));
        QCOMPARE(changed.size(), 1);
        // A second press while it runs starts nothing.
        link.backend.downloadVbCableDriver();
        QCOMPARE(changed.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(link.backend.vbCableDownloadState() != QLatin1String("installing"), 20000);
        QCOMPARE(link.backend.vbCableDownloadState(), state);
        QCOMPARE(link.backend.vbCableDownloadProgress(), progress);
        QCOMPARE(link.backend.vbCableDownloadError(), error);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(product.arguments(), QByteArray("ensure\n"));
        QCOMPARE(requestsWithin(link.peer, 600).contains(QStringLiteral("devices")), devicesAsked);
        QCOMPARE(link.backend.renameVbCableEndpointNames(), false);
    }

    // From an error the button tries again; after a new-login answer it does nothing more.
    void retriesAfterAnErrorOnly()
    {
        StandInProduct product;
        QVERIFY(product.install("exit 5"));
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        backend.downloadVbCableDriver();
        QTRY_COMPARE(backend.vbCableDownloadState(), QStringLiteral("error"));
        QVERIFY(product.install("exit 6"));
        backend.downloadVbCableDriver();
        QTRY_COMPARE(backend.vbCableDownloadState(), QStringLiteral("restart-needed"));
        QCOMPARE(backend.vbCableDownloadError(), QString());
        backend.downloadVbCableDriver();
        QCOMPARE(backend.vbCableDownloadState(), QStringLiteral("restart-needed"));
        QTest::qWait(300);
        QCOMPARE(product.arguments(), QByteArray("ensure\nensure\n"));
    }

    // Without the program, and with one that cannot be started, the reason is said at once.
    void programMissingOrNotStartable()
    {
        StandInProduct product;
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        QVERIFY(!backend.hasDeviceControlProgram());
        backend.downloadVbCableDriver();
        QCOMPARE(backend.vbCableDownloadState(), QStringLiteral("error"));
        QCOMPARE(backend.vbCableDownloadError(), QStringLiteral("找不到 Zolv 虚拟声卡安装助手。"));

        // There, but not executable.
        QFile file(product.folder.filePath(QStringLiteral("ZolvDeviceControl")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(backend.hasDeviceControlProgram());
        backend.downloadVbCableDriver();
        QTRY_COMPARE(backend.vbCableDownloadState(), QStringLiteral("error"));
        QVERIFY2(backend.vbCableDownloadError().startsWith(QStringLiteral("无法启动虚拟声卡安装助手（"))
                     && backend.vbCableDownloadError().endsWith(QStringLiteral("）。")),
                 qPrintable(backend.vbCableDownloadError()));
    }
};

} // namespace test_virtual_device_setup

QTEST_GUILESS_MAIN(test_virtual_device_setup::TestVirtualDeviceSetup)
#include "test_virtual_device_setup.moc"
