// The Runtime's output bindings and start preflight over the seam fakes: the revision moves once
// per real change, a plan the engine refuses changes no member, the preflight's mode check stops
// everything else, a hosted effect without an instance has the graph applied once before the start,
// and the routing object reads the preview gain as the 32-bit float it is.

#include "tests/apps/engine/commands/command_bench.h"
#include "tests/fixtures/session_document_edits.h"

#include "apps/engine/runtime/runtime.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

namespace test_runtime_output_bindings {

using namespace zolv::engine;
using fixture::endpointOf;

namespace {

const QJsonObject kUnknownMode{{"ok", false}, {"error", "未知音频模式"}};

QJsonObject previewArgs(const QString &endpointId, const QString &mixId)
{
    return {{"endpointId", endpointId}, {"left", 0}, {"right", 1}, {"mixId", mixId}, {"replace", false}};
}

QJsonObject bindArgs(const QString &mixId, const QString &endpointId)
{
    return {{"endpointId", endpointId}, {"left", 0}, {"mixId", mixId}, {"replace", false}, {"right", 1}};
}

void routingSetUp(QSettings &stored)
{
    stored.setValue("devices/routingInitializedV1", true);
}

QJsonObject startArgs()
{
    return {{"input", endpointOf("mic")}, {"monitor", endpointOf("headphones")}, {"output", endpointOf("speakers")}};
}

} // namespace

class TestRuntimeOutputBindings : public QObject
{
    Q_OBJECT

private slots:
    // A preview selection that changes something moves the revision once; the same selection
    // again changes nothing and moves nothing.
    void theRevisionMovesOncePerChange()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const quint64 before = runtime.bindingRevision();
        QCOMPARE(bench.run("previewSelect", previewArgs(endpointOf("headphones"), "mix-live")).value("ok"), QJsonValue(true));
        QCOMPARE(runtime.bindingRevision(), before + 1);
        QVERIFY(runtime.routingConfigured());
        QCOMPARE(bench.run("previewSelect", previewArgs(endpointOf("headphones"), "mix-live")).value("ok"), QJsonValue(true));
        QCOMPARE(runtime.bindingRevision(), before + 1);
        // The readiness document in the reply follows the revision.
        const QJsonObject reply = bench.run("sessionBind", bindArgs("mix-live", endpointOf("speakers")));
        QCOMPARE(reply.value("startupRouting").toObject().value("revision"), QJsonValue(double(before + 2)));
        QCOMPARE(reply.value("startupRouting").toObject().value("preferred").toObject().value("outputs").toArray(),
                 runtime.outputBindings());
    }

    // While audio runs, an engine that refuses the plan leaves every member as it was; the stored
    // bindings are those asked for, the ones in force those the planner made.
    void aRefusedPlanChangesNoMember()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make(routingSetUp);
        bench.attachIdleEngine(true);
        bench.fakes().deviceWork->outputBindingRefusal = QStringLiteral("engine refused");
        const quint64 revision = runtime.bindingRevision();
        const QJsonObject reply = bench.run("sessionBind", bindArgs("mix-live", endpointOf("speakers")));
        QCOMPARE(reply.value("error").toString(), QStringLiteral("engine refused"));
        QCOMPARE(runtime.outputBindings(), QJsonArray());
        QCOMPARE(runtime.routingState().activeOutputBindings, QJsonArray());
        QCOMPARE(runtime.bindingRevision(), revision);

        bench.fakes().deviceWork->outputBindingRefusal.clear();
        QCOMPARE(bench.run("sessionBind", bindArgs("mix-live", endpointOf("speakers"))).value("ok"), QJsonValue(true));
        QCOMPARE(runtime.outputBindings().size(), 1);
        QCOMPARE(runtime.routingState().activeOutputBindings, runtime.outputBindings());
        QCOMPARE(runtime.bindingRevision(), revision + 1);
        const std::vector<OutputClaim> &entries = bench.fakes().deviceWork->appliedOutputEntries.last();
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries.front().endpointId, endpointOf("speakers"));
    }

    // A mode other than the two (case counts) is refused before anything else: no rediscovery and
    // no graph application.
    void anUnknownModeStopsThePreflight()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make({}, [](fixture::SeamFakes &fakes) { fakes.plugins->hosting.enabled = false; });
        QJsonObject document = zolv::session::defaultSessionDocument();
        fixture::appendEffect(document, "mixes", "mix-live", fixture::pluginEffect("echo"));
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        const int builds = bench.fakes().plugins->hosting.builds;
        const bool queued = runtime.timer(RuntimeTimer::DiscoveryQueue).isActive();
        QJsonObject args = startArgs();
        args.insert("mode", "Shared");
        QCOMPARE(bench.run("start", args), kUnknownMode);
        QCOMPARE(bench.fakes().plugins->hosting.builds, builds);
        QCOMPARE(runtime.timer(RuntimeTimer::DiscoveryQueue).isActive(), queued);
    }

    // A hosted effect on a mix or send without an instance: the graph is applied once before the
    // start; with its instance there nothing is applied. (Sources carry no effects in this schema.)
    void hostedEffectsWithoutInstances_data()
    {
        QTest::addColumn<QString>("owners");
        QTest::addColumn<QString>("ownerId");
        QTest::addColumn<bool>("hosting");
        QTest::addColumn<int>("applications");
        QTest::newRow("mix, instance missing") << "mixes" << "mix-live" << false << 1;
        QTest::newRow("mix, instance there") << "mixes" << "mix-live" << true << 0;
        QTest::newRow("send, instance missing") << "sends" << "send-mic-live" << false << 1;
    }
    void hostedEffectsWithoutInstances()
    {
        QFETCH(QString, owners);
        QFETCH(QString, ownerId);
        QFETCH(bool, hosting);
        QFETCH(int, applications);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make({}, [&](fixture::SeamFakes &fakes) { fakes.plugins->hosting.enabled = hosting; });
        QJsonObject document = zolv::session::defaultSessionDocument();
        const QByteArray array = owners.toLatin1();
        fixture::appendEffect(document, array.constData(), ownerId, fixture::pluginEffect("echo"));
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        const int builds = bench.fakes().plugins->hosting.builds;
        bench.run("start", startArgs());
        QCOMPARE(bench.fakes().plugins->hosting.builds - builds, applications);
    }

    void previewGainReadsAsItsFloat()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) { stored.setValue("devices/previewGainV1", 0.8); });
        QCOMPARE(runtime.routingConfigurationJson().value("previewGain").toDouble(), 0.800000011920929);
    }
};

} // namespace test_runtime_output_bindings

QTEST_GUILESS_MAIN(test_runtime_output_bindings::TestRuntimeOutputBindings)
#include "test_runtime_output_bindings.moc"
