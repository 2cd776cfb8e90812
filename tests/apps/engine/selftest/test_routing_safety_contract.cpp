// The routing safety contract on real runtimes in this process: the directed cable rows as a table,
// and the faults it must catch, each planted by a wrapper in the call table that runs the engine's
// code and then breaks the rule, caught at the check that guards it; without the isolated root it
// fails first. (Its whole run: test_routing_safety_contract_run.cpp.)

#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/directed_cable_rows.h"
#include "apps/engine/selftest/contracts/fixture_builders.h"
#include "apps/engine/selftest/contracts/routing_safety_contract.h"
#include "contract_fixture.h"
#include "contract_output.h"


#include <QJsonArray>
#include <QSettings>
#include <QTest>

#include <functional>

namespace test_routing_safety_contract {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

// The lookup taking the first of two equal recording ids: the engine's answer, then the linked id
// filled in where the recording side is listed once among the inputs but not unique among the facts.
LinkedEndpoint firstOfEqualRecordingIds(const EndpointRoles &facts, const QList<QByteArray> &inputIds,
                                        std::u16string_view id, bool capture)
{
    LinkedEndpoint linked = findLinkedEndpoint(facts, inputIds, id, capture);
    if (!linked.found || capture || !linked.recordingEndpointNativeId.isEmpty())
        return linked;
    for (const EndpointRole &own : facts) {
        if (own.id != id)
            continue;
        for (const EndpointRole &recording : facts)
            if (recording.id == own.linkedEndpointId && recording.capture && recording.virtualCable
                && inputIds.count(QString::fromStdU16String(recording.id).toUtf8()) == 1) {
                linked.recordingEndpointNativeId = QString::fromStdU16String(recording.id);
                return linked;
            }
    }
    return linked;
}

// Readiness that writes the physical replacement into the runtime's input bindings after answering.
QJsonObject readinessRewritingInputs(const ContractCalls &engine, Runtime &runtime)
{
    const QJsonObject report = engine.resolveRoutingReadiness(runtime);
    QJsonArray &inputs = ContractAccess::inputBindings(runtime);
    if (!inputs.isEmpty()) {
        QJsonObject first = inputs.at(0).toObject();
        first.insert(QStringLiteral("endpointId"), fixtureDeviceId(QStringLiteral("opaque-startup-physical-input")));
        inputs.replace(0, first);
    }
    return report;
}

// The validator fed the document without its disabled sends.
QJsonObject withoutDisabledSends(const QJsonObject &document)
{
    QJsonArray kept;
    for (const QJsonValue &send : document.value(QStringLiteral("sends")).toArray())
        if (send.toObject().value(QStringLiteral("enabled")).toBool(true))
            kept.append(send);
    QJsonObject stripped = document;
    stripped.insert(QStringLiteral("sends"), kept);
    return stripped;
}

} // namespace

class TestRoutingSafetyContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    void directedCableRows_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("holdsWithFirstOfEqualRecordingIds");
        for (int row = 1; row <= kDirectedCableRows; ++row)
            QTest::addRow("row %d", row) << row << (row != 5);
    }

    // Each row on the engine's own lookup, and on a lookup that takes the first of two equal
    // recording ids, which only the row with a doubled recording side notices.
    void directedCableRows()
    {
        QFETCH(int, row);
        QFETCH(bool, holdsWithFirstOfEqualRecordingIds);
        const ContractCalls engine = ContractCalls::engineOwn();
        QVERIFY(directedCableRowHolds(row, engine));
        ContractCalls broken = engine;
        broken.findLinkedEndpoint = &firstOfEqualRecordingIds;
        QCOMPARE(directedCableRowHolds(row, broken), holdsWithFirstOfEqualRecordingIds);
    }

    void fixtureDevicesUseTheInventoryIds()
    {
        // The standard, padded Base64 of the UTF-8 bytes: an independent spelling of the same id.
        QCOMPARE(fixtureDeviceId(QStringLiteral("opaque-cable-render")), QStringLiteral("b3BhcXVlLWNhYmxlLXJlbmRlcg=="));
        const QJsonObject device = makeFixtureDevice(QStringLiteral("opaque-startup-vb-render"), true);
        QCOMPARE(device.value(QStringLiteral("nativeId")).toString(), QStringLiteral("opaque-startup-vb-render"));
        QCOMPARE(device.value(QStringLiteral("virtual")).toBool(), true);
        QCOMPARE(makeFixtureDevice(QStringLiteral("x"), false).value(QStringLiteral("name")).toString(),
                 QStringLiteral("Physical fixture"));
    }

    void plantedFaults_data()
    {
        QTest::addColumn<ContractPlant>("plant");
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("printed");
        QTest::addColumn<QByteArray>("notPrinted");

        const ContractCalls engine = ContractCalls::engineOwn();
        QTest::newRow("readiness rewrites the input bindings")
            << ContractPlant([engine](ContractCalls &calls) {
                   calls.resolveRoutingReadiness = [engine](Runtime &runtime) { return readinessRewritingInputs(engine, runtime); };
               })
            << sourceLineOf("startup_readiness_phase.cpp", "if (!check(A::inputBindings(runtime) == inputs &&")
            << QByteArray("snapshotHasLoopError=1 preservedInputs=0 noPhysicalDevices=1\n")
            << QByteArray("physical replacement resolves safely");
        QTest::newRow("validator without the disabled sends")
            << ContractPlant([engine](ContractCalls &calls) {
                   calls.validateMonitorRoutes = [engine](const Runtime &runtime, const QJsonArray &inputs,
                                                          const QJsonArray &outputs, const QJsonObject &document,
                                                          QString &error, const QJsonObject *preview) {
                       return engine.validateMonitorRoutes(runtime, inputs, outputs, withoutDisabledSends(document), error,
                                                           preview);
                   };
               })
            << sourceLineOf("cable_validator_phase.cpp", "check(disabledSendsStillLoop)")
            << QByteArray("physical replacement resolves safely")
            << QByteArray("VB-CABLE shared feedback validator contracts passed");
        QTest::newRow("lookup takes the first of two equal recording ids")
            << ContractPlant([](ContractCalls &calls) { calls.findLinkedEndpoint = &firstOfEqualRecordingIds; })
            << [] {
                   ContractCalls broken = ContractCalls::engineOwn();
                   broken.findLinkedEndpoint = &firstOfEqualRecordingIds;
                   return directedCableRow(5, broken).line;
               }()
            << QByteArray() << QByteArray("Windows directed cable inventory contracts passed");
    }

    void plantedFaults()
    {
        QFETCH(ContractPlant, plant);
        QFETCH(int, line);
        QFETCH(QByteArray, printed);
        QFETCH(QByteArray, notPrinted);
        QVERIFY(line > 0);
        int live = 0;
        int most = 0;
        ContractCalls calls = countedCalls(live, most);
        plant(calls);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runRoutingSafetyContract(calls); });
        QVERIFY(!passed);
        QCOMPARE(failedLine(output, "routing safety"), line);
        QCOMPARE(output.count("contract failed at line"), 1);
        QVERIFY(output.contains(printed));
        QVERIFY(!output.contains(notPrinted));
        // Nothing later ran: no native suite printed a line.
        QVERIFY(!output.contains("SOURCE_"));
        QCOMPARE(live, 0);
    }

    void refusesWithoutTheIsolatedStore()
    {
        int live = 0;
        int most = 0;
        QSettings::setDefaultFormat(QSettings::NativeFormat);
        bool passed = true;
        const QByteArray output = capturedOutput([&] { passed = runRoutingSafetyContract(countedCalls(live, most)); });
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QVERIFY(!passed);
        QCOMPARE(output, QByteArray("routing safety contract failed at line ")
                             + QByteArray::number(sourceLineOf("routing_safety_contract.cpp", "check(isolatedStorageInstalled())"))
                             + '\n');
        QCOMPARE(most, 0);
    }
};

} // namespace test_routing_safety_contract

QTEST_GUILESS_MAIN(test_routing_safety_contract::TestRoutingSafetyContract)
#include "test_routing_safety_contract.moc"
