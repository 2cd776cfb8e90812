// Device discovery over simulated worlds, against golden inventories. Each file in golden/ holds a
// world description and cases; a case sets up the program folder's ownership file (missing, a
// file with given content, a symbolic link to one, a file over the size limit, or unparsable
// text), may withhold the native facts, and holds the inventory the pass must produce.
// ZOLV_UPDATE_GOLDEN=1 rewrites the expected inventories from what the pass produced.

#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery_sources/product_device_discovery.h"
#include "apps/engine/devices/discovery_sources/simulated_device_sources.h"
#include "apps/engine/routing/startup_routing_report.h"
#include "fixtures/json_text.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include "../../program/stderr_capture.h"
#include "golden_cases.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_discovery {

using namespace zolv::engine;

using zolv::testing::prepareOwnershipFile;
using zolv::testing::writeFile;

// The tests hold no members: each builds its own world from a description and drops it on return,
// so they can run alone or in any order. What they do share is the process environment, which
// startupTimingLines changes and puts back to unset, and the golden files, which goldenInventories
// may rewrite.
class TestDeviceDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void goldenInventories_data()
    {
        // Cases that withhold the native facts are kept, because a direct call to discoverDevices
        // can pass the facts in.
        zolv::testing::addGoldenCaseRows(QStringLiteral(ZOLV_DISCOVERY_GOLDEN), true);
    }

    void goldenInventories()
    {
        QFETCH(QString, file);
        QFETCH(int, caseIndex);
        // A row carries only the path and index, so the file is read afresh for each case. When
        // the golden files are being rewritten this matters: each row starts from what the row
        // before it saved, and a shared earlier copy would undo those changes.
        QJsonObject golden = zolv::testing::jsonObjectFromFile(file);
        QJsonArray cases = golden.value("cases").toArray();
        QJsonObject goldenCase = cases.at(caseIndex).toObject();

        std::unique_ptr<SimulatedDeviceSources> world;
        QString error;
        QVERIFY2(SimulatedDeviceSources::fromWorldDescription(golden.value("world").toObject(), world, &error),
                 qPrintable(error));
        // A new folder for each row keeps one case's ownership file from reaching the next. The
        // "missing" kind depends on this, since prepareOwnershipFile writes and removes nothing
        // for it.
        QTemporaryDir programFolder;
        QVERIFY(programFolder.isValid());
        QVERIFY(prepareOwnershipFile(programFolder.path(), goldenCase.value("ownershipFile").toObject()));
        // Withheld facts are an engaged optional holding empty roles, not nullopt. The two must
        // not be swapped: nullopt is what the cases with native facts pass.
        const std::optional<EndpointRoles> facts =
            goldenCase.value("noNativeFacts").toBool() ? std::optional<EndpointRoles>(EndpointRoles()) : std::nullopt;
        const QJsonObject inventory = discoverDevices(world->sources(programFolder.path()), facts);

        // Only the exact value "1" turns rewriting on, and the row then passes without any
        // comparison, whatever the pass produced.
        if (qgetenv("ZOLV_UPDATE_GOLDEN") == "1") {
            // Qt's JSON values are copies, so the changed case has to go back into the array and
            // the array back into the document before saving; leaving out either step would write
            // the old inventory again.
            goldenCase.insert("inventory", inventory);
            cases.replace(caseIndex, goldenCase);
            golden.insert("cases", cases);
            QVERIFY(writeFile(file, QJsonDocument(golden).toJson(QJsonDocument::Indented)));
            return;
        }
        const QJsonObject expected = goldenCase.value("inventory").toObject();
        // The whole inventory must match, extra keys included, and a failure prints both
        // documents. The two-argument arg() fills both places in one pass, so a "%2" inside the
        // produced text is not taken for a placeholder.
        QVERIFY2(inventory == expected,
                 qPrintable(QStringLiteral("produced:\n%1\nexpected:\n%2")
                                .arg(QString::fromUtf8(QJsonDocument(inventory).toJson(QJsonDocument::Indented)),
                                     QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)))));
    }

    // The engine builds its sources from the running world's endpoints; they carry the facts of
    // the description they were loaded from.
    void runningWorldGivesTheDescribedInventory()
    {
        const QJsonObject description = zolv::testing::jsonObjectFromFile(QStringLiteral(ZOLV_DISCOVERY_GOLDEN "/endpoint_facts.json"));
        // Declared before the world that is built on it, so it is destroyed after it.
        zolv::platform::host::VirtualServices services;
        zolv::platform::host::SimAudioWorld world(services);
        QString error;
        QVERIFY2(world.loadDescription(description.value("world").toObject(), &error), qPrintable(error));
        const SimulatedDeviceSources running(world.endpoints(), false, {});
        // Case 0 is taken by position, and the pass below gets neither a program folder nor
        // withheld facts. The first case in endpoint_facts.json therefore has to be one that
        // expects the same; reordering the cases there can break this test.
        const QJsonObject expected =
            description.value("cases").toArray().at(0).toObject().value("inventory").toObject();
        QCOMPARE(discoverDevices(running.sources(QString())), expected);
    }

    // What discovery writes is what the start-up choices read: a first start over a discovered
    // desk picks its microphone, its headphones and the live slot, by their inventory ids.
    void firstStartOverADiscoveredDesk()
    {
        // The speakers are the default render endpoint while the headphones are the expected
        // monitor, so a choice that merely followed the default would fail.
        const QJsonObject description = zolv::testing::jsonValue(R"({
            "endpoints": [
              {"id": "{mic}", "flow": "capture", "name": "Microphone", "mixFormat": {"channels": 1},
               "facts": {"role": 1, "physicalBus": 1, "isDefault": true}},
              {"id": "{loop}", "flow": "capture", "name": "Stereo Mix", "facts": {"role": 4, "physicalBus": 1}},
              {"id": "{hp}", "flow": "render", "name": "Headphones", "facts": {"role": 2, "jackKnown": true, "jackConnected": true}},
              {"id": "{spk}", "flow": "render", "name": "Speakers", "facts": {"role": 3, "isDefault": true}}],
            "endpointService": {"available": true, "slots": ["{slot-live}", "", "", "", ""]}})").toObject();
        std::unique_ptr<SimulatedDeviceSources> world;
        QVERIFY(SimulatedDeviceSources::fromWorldDescription(description, world, nullptr));
        const QJsonObject inventory = discoverDevices(world->sources(QString()));

        RoutingBindingsSnapshot snapshot;
        snapshot.sessionDocument = zolv::testing::jsonValue(R"({
            "sources": [{"id": "source-mic", "kind": "device"}],
            "channels": [{"id": "channel-mic", "sourceIds": ["source-mic"]}],
            "mixes": [{"id": "mix-monitor"}, {"id": "mix-live"}]})").toObject();
        const QJsonObject report = planStartupRouting(snapshot, inventory);
        QCOMPARE(report.value("error").toString(), QString());
        // Device ids in the inventory are the Base64 of the endpoint id, so "{mic}" becomes
        // "e21pY30=". The live slot is reported under a fixed name instead, not as an encoding of
        // "{slot-live}".
        QCOMPARE(report.value("input").toString(), QString::fromLatin1(QByteArray("{mic}").toBase64()));
        QCOMPARE(report.value("monitor").toString(), QString::fromLatin1(QByteArray("{hp}").toBase64()));
        QCOMPARE(report.value("output").toString(), QStringLiteral("zolv-endpoint:live"));
        // Compared as a JSON value, because toBool() would also give false for a missing key; here
        // the key must be present.
        QCOMPARE(report.value("ready"), QJsonValue(false));
    }

    // The jack watch reads the capture endpoints it was given, from the world's current facts;
    // what can no longer be read (gone, ambiguous, render, jack unknown) is left out.
    void jackReadingsFromTheWorld()
    {
        const QJsonObject description = zolv::testing::jsonValue(R"({
            "endpoints": [
              {"id": "{mic}", "flow": "capture", "name": "Microphone", "facts": {"jackKnown": true, "jackConnected": false}},
              {"id": "{line}", "flow": "capture", "name": "Line In", "facts": {"jackKnown": true, "jackConnected": true}},
              {"id": "{array}", "flow": "capture", "name": "Array", "facts": {"jackKnown": false}},
              {"id": "{hp}", "flow": "render", "name": "Headphones", "facts": {"jackKnown": true, "jackConnected": true}}]})")
                                             .toObject();
        std::unique_ptr<SimulatedDeviceSources> world;
        QVERIFY(SimulatedDeviceSources::fromWorldDescription(description, world, nullptr));
        ProductDeviceDiscovery discovery(std::move(world), QString());
        // Every entry goes in as true, so the false that comes back for "{mic}" must have been
        // read from the world and not echoed from the request.
        const JackWatch watched{{"{mic}", true}, {"{line}", true}, {"{array}", true}, {"{hp}", true}, {"{gone}", true}};
        QCOMPARE(discovery.readCaptureJacks(watched), (JackWatch{{"{mic}", false}, {"{line}", true}}));
        QVERIFY(discovery.watchDeviceChanges([] {}) != nullptr);
    }

    void startupTimingLines_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<bool>("written");
        QTest::newRow("on") << QByteArray("1") << true;
        QTest::newRow("other value") << QByteArray("true") << false;
        // A default-constructed QByteArray is null, and that is how the test tells "unset" from a
        // variable with a value.
        QTest::newRow("unset") << QByteArray() << false;
    }

    // The four steps of the pass, in order, only when ZOLV_STARTUP_TIMING is exactly "1".
    void startupTimingLines()
    {
        QFETCH(QByteArray, setting);
        QFETCH(bool, written);
        std::unique_ptr<SimulatedDeviceSources> world;
        // An empty description gives a world without devices, so the steps are expected even when
        // there is nothing to list.
        QVERIFY(SimulatedDeviceSources::fromWorldDescription({}, world, nullptr));
        if (setting.isNull())
            qunsetenv("ZOLV_STARTUP_TIMING");
        else
            qputenv("ZOLV_STARTUP_TIMING", setting);
        StderrCapture capture;
        const QJsonObject inventory = discoverDevices(world->sources(QString()));
        const QByteArray text = capture.text();
        // Unset before the first check: a failing QCOMPARE returns from the function at once and
        // would leave the variable set for whatever runs next.
        qunsetenv("ZOLV_STARTUP_TIMING");
        QCOMPARE(inventory, emptyDeviceInventory());
        // Other stderr output is skipped, and the time may be any whole number: "ZolvStartup
        // step=qt-device-list elapsedMs=3" yields "qt-device-list".
        const QRegularExpression line(QStringLiteral("^ZolvStartup step=([a-z-]+) elapsedMs=\\d+$"));
        QStringList steps;
        for (const QByteArray &textLine : text.split('\n')) {
            const QRegularExpressionMatch match = line.match(QString::fromUtf8(textLine));
            if (match.hasMatch())
                steps.append(match.captured(1));
        }
        const QStringList expected = written ? QStringList{"native-device-facts", "qt-device-list",
                                                           "device-format-description", "endpoint-service"}
                                             : QStringList{};
        // Comparing the lists checks order and count together, so a step written twice fails, as
        // does a single timing line in the rows that expect none.
        QCOMPARE(steps, expected);
    }
};

} // namespace test_device_discovery

// The class is declared in a .cpp file, so its generated meta-object code has to be included here
// after it.
QTEST_GUILESS_MAIN(test_device_discovery::TestDeviceDiscovery)
#include "test_device_discovery.moc"
