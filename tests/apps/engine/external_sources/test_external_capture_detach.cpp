// The Runtime's own external sources when the outputs move onto the muted spare output, on a
// simulated machine with two instances of one player: an inline source in process mode leaves its
// slot and is reset, the application source is kept to start again on the spare's route at the next
// resumption (unless an audio stop under a takeover forgot it), a system capture by process
// selection stays while one that holds the spare's route leaves, and the selected applications are
// queued for recovery.

#include "apps/engine/external_sources/runtime_external_sources.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "application_capture_world.h"

#include <QJsonDocument>
#include <QTest>

namespace test_external_capture_detach {

using namespace zolv::engine;
using namespace zolv::engine::testing;
namespace {

const QString kSpeakersNative = QString::fromStdU16String(zolv::testing::kSpeakers);

QString idOf(const QString &nativeId)
{
    return QString::fromLatin1(nativeId.toUtf8().toBase64());
}

// The spare output as the external sources see it: guarded or not.
class SpareOutput final : public SystemRouteTakeover
{
public:
    bool spareGuarded() const override { return guarded; }
    QString mutedSpareOutputId() const override { return guarded ? idOf(kSpeakersNative) : QString(); }
    bool guarded = false;
};

// Audio runs without an engine object (every slot change is accepted), applications are selected
// and every requeue of them is counted.
struct DetachWorld {
    DetachWorld()
        : services(realServices())
        , facts(machine())
        , graph(services, *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
    {
        graph.setEndpoints({zolv::testing::kSpeakers});
        ExternalSourcesBinding binding;
        binding.services = &services;
        binding.sessionDocument = &session;
        binding.applicationSelections = &selections;
        binding.engine = [] { return nullptr; };
        binding.audioStarted = [] { return true; };
        binding.emergencyMuted = [] { return false; };
        binding.outputHeld = [] { return false; };
        binding.canAttachExternalSources = [] { return true; };
        binding.audioEngaged = [] { return false; };
        binding.ownerGeneration = [] { return std::uint64_t(1); };
        binding.audioStopGeneration = [] { return std::uint64_t(0); };
        binding.lastSourceListing = [] { return QJsonObject(); };
        binding.hasDeviceWork = [] { return true; };
        binding.reserveSourceRetirement = [](QString &) { return std::make_shared<AudioSessionLease>(nullptr, nullptr); };
        binding.latchAudioFault = [this](const QString &text) { faults.append(text); };
        binding.setLastError = [](const QString &) {};
        binding.requeueApplicationSelections = [this] { ++requeues; };
        binding.saveApplicationSelections = [](QString &) { return true; };
        binding.publishState = [](bool) {};
        binding.mixOutputEndpointIds = [] { return QStringList(); };
        binding.takeover = spare;
        sources = std::make_unique<RuntimeExternalSources>(std::move(binding));
    }

    QJsonObject command(const QString &op, const QJsonObject &args)
    {
        return sources->externalSourceCommand(op, args).value_or(QJsonObject());
    }

    bool capturing(const ExternalMusic &source) const
    {
        return QTest::qWaitFor(
            [&] { return source.status().value("captureState").toString() == QLatin1String("capturing"); }, 20000);
    }

    // Real time: the captures' rings fill up with no engine to play them, and their sinks wait for
    // room until they are withdrawn.
    Services &services;
    SimPlatformFacts facts;
    SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
    QJsonObject session = playerDocument();
    QJsonObject selections{{kSource, kPlayer}};
    std::shared_ptr<SpareOutput> spare = std::make_shared<SpareOutput>();
    QStringList faults;
    int requeues = 0;
    std::unique_ptr<RuntimeExternalSources> sources;
};

} // namespace

class TestExternalCaptureDetach : public QObject
{
    Q_OBJECT

private slots:
    void applicationSourceComesBackOnTheSpare_data()
    {
        QTest::addColumn<bool>("stopForgets");
        QTest::newRow("resumed on the spare's route") << false;
        QTest::newRow("an audio stop under a takeover forgot it") << true;
    }

    void applicationSourceComesBackOnTheSpare()
    {
        QFETCH(bool, stopForgets);
        DetachWorld world;
        const QJsonObject started = world.command("externalStart", {{"mode", "process"}, {"pid", double(kPlayerPid)}});
        QVERIFY2(started.value("ok").toBool(), qPrintable(QJsonDocument(started).toJson()));
        const ExternalMusic &application = *world.sources->applicationSource();
        QVERIFY(world.capturing(application));
        QVERIFY(!application.target().routeHeld);

        QString error = QStringLiteral("stale");
        QVERIFY(world.sources->detachExternalCaptures(error));
        QCOMPARE(error, QString());
        QVERIFY(!application.selected());
        QCOMPARE(world.requeues, 1);

        world.spare->guarded = true;
        if (stopForgets)
            world.sources->clearSavedSources();
        QVERIFY(world.sources->resumeExternalSources(error));
        QCOMPARE(error, QString());
        QCOMPARE(application.selected(), !stopForgets);
        QCOMPARE(world.sources->pendingSourceAttachBits(), stopForgets ? 0u : RuntimeExternalSources::kApplicationSourceBit);
        if (!stopForgets) {
            QCOMPARE(application.processPid(), kPlayerPid);
            // It follows the spare: a capture that holds the spare's route.
            QVERIFY(application.target().routeHeld);
            QCOMPARE(QString::fromStdU16String(application.target().endpointId), kSpeakersNative);
        }
        QVERIFY(world.faults.isEmpty());
    }

    void systemSourceLeavesUnlessIndependentOfTheSpare_data()
    {
        QTest::addColumn<QJsonObject>("descriptor");
        QTest::addColumn<bool>("guarded");
        QTest::addColumn<bool>("stays");
        QTest::newRow("process mode") << QJsonObject{{"mode", "process"}, {"pid", double(kSecondPlayerPid)}} << false
                                      << false;
        const QJsonObject system{{"mode", "system"}, {"deviceId", idOf(kSpeakersNative)}, {"riskAccepted", true}};
        QTest::newRow("by process selection") << system << false << true;
        QTest::newRow("on the held spare's route") << system << true << false;
    }

    void systemSourceLeavesUnlessIndependentOfTheSpare()
    {
        QFETCH(QJsonObject, descriptor);
        QFETCH(bool, guarded);
        QFETCH(bool, stays);
        DetachWorld world;
        world.spare->guarded = guarded;
        const QJsonObject started = world.command("systemStart", descriptor);
        QVERIFY2(started.value("ok").toBool(), qPrintable(QJsonDocument(started).toJson()));
        const ExternalMusic &system = *world.sources->systemSource();
        QVERIFY(world.capturing(system));
        QCOMPARE(system.target().routeHeld, guarded);

        QString error;
        QVERIFY(world.sources->detachExternalCaptures(error));
        QCOMPARE(system.selected(), stays);
        // A system source is not kept to start again: the device choice brings it back.
        QVERIFY(world.sources->resumeExternalSources(error));
        QCOMPARE(system.selected(), stays);
        QCOMPARE(world.sources->pendingSourceAttachBits(), 0u);
        QCOMPARE(world.requeues, 1);
    }
};

} // namespace test_external_capture_detach

QTEST_GUILESS_MAIN(test_external_capture_detach::TestExternalCaptureDetach)
#include "test_external_capture_detach.moc"
