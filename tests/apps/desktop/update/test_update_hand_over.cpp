// The hand-over from a verified package to the installer: the updater, the Backend's save-and-stop
// over the test's engine peer with a stand-in engine process, and a recording launcher.

#include "apps/desktop/update/software_update.h"
#include "apps/desktop/update/update_hand_over.h"
#include "backend_link.h"
#include "release_service.h"

#include <QCryptographicHash>
#include <QSignalSpy>

namespace test_update_hand_over {

using zolv::desktop::Backend;
using zolv::desktop::SoftwareUpdate;
using zolv::desktop::UpdateHandOver;

namespace {

const QString &kRepository = kServedRepository;
const QString &kApi = kServedApi;
const QString &kTag = kServedTag;
constexpr int kWaitMs = 15000;

struct Launch
{
    QString package;
    QByteArray digest;
};

} // namespace

class TestUpdateHandOver : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    ReleaseService m_service;
    const QByteArray m_content = QByteArray(300000, 'u');

    // Everything of one hand-over: the updater in "available" with a proved copy in its cache, the
    // Backend connected to the peer with the stand-in as its engine, and the launcher's calls.
    struct World
    {
        QTemporaryDir cache;
        std::unique_ptr<QNetworkAccessManager> network;
        Link link;
        StandIn engine;
        std::unique_ptr<SoftwareUpdate> update;
        std::unique_ptr<UpdateHandOver> handOver;
        QList<Launch> launches;
        bool launchResult = true;
        QStringList phases;
    };

    // `cachedCopy`: the proved package is already in the cache, so that the download only proves it.
    bool prepare(World &world, bool connectEngine = true, bool cachedCopy = true)
    {
        world.network.reset(m_service.createNetworkManager(nullptr));
        world.update = std::make_unique<SoftwareUpdate>(kRepository, QStringLiteral("1.0.12"), world.cache.path(), world.network.get(),
                                                        SoftwareUpdate::DebianX64);
        world.handOver = std::make_unique<UpdateHandOver>(world.update.get(), &world.link.backend,
                                                          [&world](const QString &package, const QByteArray &digest) {
                                                              world.launches.append({package, digest});
                                                              return world.launchResult;
                                                          });
        QObject::connect(world.update.get(), &SoftwareUpdate::changed, world.update.get(), [&world] {
            if (world.phases.isEmpty() || world.phases.last() != world.update->phase())
                world.phases.append(world.update->phase());
        });
        if (connectEngine) {
            if (!world.engine.start())
                return false;
            world.link.backend.setEngineLaunch({world.engine.program, {}});
            if (!world.link.connect(QJsonObject{{QStringLiteral("enginePid"), double(world.engine.pid())}}))
                return false;
        }
        world.update->check(true);
        if (!QTest::qWaitFor([&world] { return !world.update->busy(); }, kWaitMs) || world.update->phase() != QLatin1String("available"))
            return false;
        return !cachedCopy || writeCachedPackage(world.cache.path());
    }

    bool writeCachedPackage(const QString &cache) const
    {
        const QByteArray digest = QCryptographicHash::hash(m_content, QCryptographicHash::Sha256);
        QFile file(cache + QStringLiteral("/Zolv-update-1.0.13-") + QString::fromLatin1(digest.toHex().left(12)) + QStringLiteral(".deb"));
        return file.open(QIODevice::WriteOnly) && file.write(m_content) == m_content.size();
    }

    // Acknowledges the hand-over's "shutdown" as saved.
    static void acknowledgeShutdown(World &world)
    {
        const QJsonObject request = world.link.peer.nextRequest(QStringLiteral("shutdown"));
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        world.link.peer.acknowledge(request, {{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), true}});
        QTRY_COMPARE_WITH_TIMEOUT(world.link.backend.updatePhase(), 2u, kWaitMs);
    }

    // The release names one package; every case serves the stand-in content unless it says otherwise.
    void serveRelease(const QString &assetName, const QByteArray &content)
    {
        m_service.reset();
        const QJsonObject asset = releaseAsset(assetName, content, kTag);
        m_service.route(kApi, served(200, releaseRecord(kTag, QJsonArray{asset})));
        m_service.route(asset.value(QStringLiteral("browser_download_url")).toString(), served(200, content));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
    }

    void init()
    {
        serveRelease(QStringLiteral("Zolv-Linux-amd64.deb"), m_content);
    }

    // The whole road, and a launcher that cannot start.
    void verifiedPackageReachesTheInstaller_data()
    {
        QTest::addColumn<bool>("launched");
        QTest::newRow("installer started") << true;
        QTest::newRow("installer not started") << false;
    }

    void verifiedPackageReachesTheInstaller()
    {
        QFETCH(bool, launched);
        World world;
        QVERIFY(prepare(world));
        world.launchResult = launched;
        QSignalSpy exits(&world.link.backend, &Backend::exitRequested);
        QSignalSpy cancelled(&world.link.backend, &Backend::quitCancelled);
        world.phases.clear();
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("ready"), kWaitMs);
        QCOMPARE(world.link.backend.updatePhase(), 1u);
        QCOMPARE(world.handOver->pendingPackage(), world.update->packagePath());
        acknowledgeShutdown(world);
        // Nothing is re-read before the engine has ended.
        QTest::qWait(200);
        QCOMPARE(world.update->phase(), QStringLiteral("ready"));
        QVERIFY(world.launches.isEmpty());

        world.engine.end();
        QTRY_COMPARE_WITH_TIMEOUT(world.launches.size(), 1, kWaitMs);
        QCOMPARE(world.launches.first().package, world.update->packagePath());
        QCOMPARE(world.launches.first().digest, QCryptographicHash::hash(m_content, QCryptographicHash::Sha256));
        QCOMPARE(world.phases, (QStringList{QStringLiteral("downloading"), QStringLiteral("ready"), QStringLiteral("verifying"), QStringLiteral("ready")}
                                + (launched ? QStringList() : QStringList{QStringLiteral("available")})));
        QVERIFY(world.handOver->pendingPackage().isEmpty());
        QVERIFY(!world.handOver->prepared());
        if (launched) {
            QCOMPARE(exits.count(), 1);
            QCOMPARE(world.link.backend.updatePhase(), 4u);
            return;
        }
        QCOMPARE(exits.count(), 0);
        QCOMPARE(world.update->status(), QStringLiteral("无法打开安装程序，请重试"));
        QCOMPARE(world.link.backend.updatePhase(), 0u);
        QCOMPARE(world.link.backend.error(), QStringLiteral("更新安装未完成，请重试。"));
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(QFile::exists(world.update->packagePath()));
    }

    // A package changed while the engine stopped is caught by the re-read; the program carries on.
    void packageChangedBeforeTheInstallerIsRefused()
    {
        World world;
        QVERIFY(prepare(world));
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("ready"), kWaitMs);
        acknowledgeShutdown(world);
        QFile file(world.update->packagePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(m_content.size(), 'v')) == m_content.size());
        file.close();
        world.engine.end();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("available"), kWaitMs);
        QCOMPARE(world.update->status(), QStringLiteral("安装包校验失败，未启动安装，请重试"));
        QVERIFY(world.launches.isEmpty());
        QCOMPARE(world.link.backend.updatePhase(), 0u);
        QVERIFY(world.handOver->pendingPackage().isEmpty());
        QVERIFY(world.link.backend.command(QStringLiteral("devices")) != 0);
    }

    // Only the pending package, and only after the engine has ended, goes to the launcher; a second
    // request while one is prepared is ignored.
    void strayAnnouncementsStartNothing()
    {
        World world;
        QVERIFY(prepare(world));
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("ready"), kWaitMs);
        const QString package = world.update->packagePath();
        const QByteArray digest = QCryptographicHash::hash(m_content, QCryptographicHash::Sha256);
        const QString other = world.cache.filePath(QStringLiteral("other.deb"));
        emit world.update->installRequested(other);
        QCOMPARE(world.handOver->pendingPackage(), package);
        emit world.update->installationVerified(package, digest);
        QVERIFY(world.launches.isEmpty());
        acknowledgeShutdown(world);
        world.engine.end();
        QTRY_VERIFY_WITH_TIMEOUT(world.handOver->prepared() || !world.launches.isEmpty(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(world.launches.size(), 1, kWaitMs);
        QCOMPARE(world.launches.first().package, package);
        // After the launch the hand-over is over: another announcement starts nothing.
        emit world.update->installationVerified(package, digest);
        QCOMPARE(world.launches.size(), 1);
    }

    // While the package is re-read, an announcement for another path starts nothing; the real one does.
    void verifiedAnotherPathStartsNothing()
    {
        World world;
        QVERIFY(prepare(world));
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("ready"), kWaitMs);
        acknowledgeShutdown(world);
        const QByteArray digest = QCryptographicHash::hash(m_content, QCryptographicHash::Sha256);
        int strayLaunches = -1;
        QObject::connect(&world.link.backend, &Backend::updatePrepared, world.update.get(), [&] {
            emit world.update->installationVerified(world.cache.filePath(QStringLiteral("other.deb")), digest);
            strayLaunches = int(world.launches.size());
        });
        world.engine.end();
        QTRY_COMPARE_WITH_TIMEOUT(world.launches.size(), 1, kWaitMs);
        QCOMPARE(strayLaunches, 0);
        QCOMPARE(world.launches.first().package, world.update->packagePath());
    }

    // The Debian package that scripts/package.sh built, downloaded from the release and proved by size
    // and SHA-256: what reaches the installer is that file, byte for byte.
    void builtDebianPackageReachesTheInstaller()
    {
        const QString built = qEnvironmentVariable("ZOLV_TEST_DEBIAN_PACKAGE");
        if (built.isEmpty())
            QSKIP("ZOLV_TEST_DEBIAN_PACKAGE names no package (the CTest entry builds one)");
        QFile builtFile(built);
        QVERIFY2(builtFile.open(QIODevice::ReadOnly), qPrintable(built));
        const QByteArray package = builtFile.readAll();
        QVERIFY(package.startsWith("!<arch>\ndebian-binary"));
        const QString assetName = QStringLiteral("Zolv-Linux-amd64-1.0.13.deb");
        serveRelease(assetName, package);
        World world;
        QVERIFY(prepare(world, true, false));
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("ready"), kWaitMs);
        QCOMPARE(m_service.requestCount(releaseAsset(assetName, package, kTag).value(QStringLiteral("browser_download_url")).toString()), 1);
        acknowledgeShutdown(world);
        world.engine.end();
        QTRY_COMPARE_WITH_TIMEOUT(world.launches.size(), 1, kWaitMs);
        QCOMPARE(world.launches.first().package, world.update->packagePath());
        QCOMPARE(world.launches.first().digest, QCryptographicHash::hash(package, QCryptographicHash::Sha256));
        QFile handedOver(world.launches.first().package);
        QVERIFY(handedOver.open(QIODevice::ReadOnly));
        QVERIFY(handedOver.readAll() == package);
    }

    // A Backend that refuses at once reports its own reason; that is the one the user sees.
    void refusedPreparationShowsTheBackendsReason()
    {
        World world;
        QVERIFY(prepare(world, false));
        QSignalSpy failed(&world.link.backend, &Backend::updatePreparationFailed);
        world.update->downloadAndInstall();
        QTRY_COMPARE_WITH_TIMEOUT(world.update->phase(), QStringLiteral("available"), kWaitMs);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(world.update->status(), QStringLiteral("当前设置或音频状态尚未确认，请等待完成后更新。"));
        QVERIFY(world.handOver->pendingPackage().isEmpty());
        QVERIFY(world.launches.isEmpty());
        // The package stays for the next attempt.
        QVERIFY(QFile::exists(world.update->packagePath()));
    }
};

} // namespace test_update_hand_over

QTEST_GUILESS_MAIN(test_update_hand_over::TestUpdateHandOver)
#include "test_update_hand_over.moc"
