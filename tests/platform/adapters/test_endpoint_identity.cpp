/*
 * Checks how audio endpoints are tied to the hardware or virtual cable behind them, and which
 * role, bus and jack facts follow from that. A test that needs a machine loads the JSON world,
 * edits its copy if required, turns it into SimPlatformFacts with machine() and installs the
 * resulting host system before it calls the adapters. The installation matters because
 * endpointRoles() and the device node reads take no facts argument. Failures are armed with
 * failNext on the same facts object, and since each test run builds its own, neither edits nor
 * failures carry over.
 */
#include "platform/adapters/device_node_reads.h"
#include "platform/adapters/endpoint_hardware_identity.h"
#include "platform/adapters/endpoint_roles.h"
#include "platform/adapters/virtual_cable_identity.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"

#include "fixtures/installed_host_system.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QTest>

namespace test_endpoint_identity {

using namespace zolv::platform;
using host::SimCall;
using host::SimPlatformDescription;
using host::SimPlatformFacts;

namespace {

// The flow is part of the id: "usb-mic" as capture becomes {0.0.1.00000000}.{usb-mic}, as render
// {0.0.0.00000000}.{usb-mic}. A wrong capture flag therefore names a different endpoint.
std::u16string id(const char16_t *name, bool capture)
{
    return std::u16string(capture ? u"{0.0.1.00000000}.{" : u"{0.0.0.00000000}.{") + name + u"}";
}

// These are the identities expected for the fixture's hardware. A USB device is known by its own
// instance id, a codec by the PCI controller above it, and a Bluetooth headset by a BT: string
// that its hands-free and A2DP endpoints share.
const std::u16string kUsbHeadset = u"USB\\VID_0D8C&PID_0014\\5&1A2B3C4D&0&2";
const std::u16string kWebcam = u"USB\\VID_046D&PID_085B\\CAMSERIAL1";
const std::u16string kCodecController = u"PCI\\VEN_8086&DEV_A0C8&SUBSYS_0A121028&REV_20\\3&11583659&0&FB";
const std::u16string kBluetoothHeadset = u"BT:{8A7F1C2E-3B4D-4E5F-9A6B-7C8D9E0F1A2B}";

QJsonObject endpointWorld()
{
    // The file is read again on each call, so a test can change the returned object without
    // affecting others.
    return zolv::testing::jsonObjectFromFile(QFINDTESTDATA("data/endpoint_world.json"));
}

std::unique_ptr<SimPlatformFacts> machine(const QJsonObject &world)
{
    SimPlatformDescription description;
    QString error;
    // A malformed world stops the run with qFatal. QVERIFY is no choice here, as it returns
    // without a value and so works in void functions only.
    if (!SimPlatformDescription::fromJson(world, description, &error))
        qFatal("endpoint world: %s", qPrintable(error));
    return std::make_unique<SimPlatformFacts>(std::move(description));
}

// The world with the virtual cable's root node replaced by `node` (other keys kept from the file).
QJsonObject worldWithCableNode(const QJsonObject &node)
{
    QJsonObject world = endpointWorld();
    QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
    for (qsizetype index = 0; index < nodes.size(); ++index) {
        if (nodes[index].toObject().value(QStringLiteral("instanceId")).toString() == QLatin1String("ROOT\\MEDIA\\0000")) {
            // toObject() gives a copy, so the changed node has to be written back into the array,
            // and the array back into the world, for the edit to count.
            QJsonObject replaced = nodes[index].toObject();
            for (auto key = node.begin(); key != node.end(); ++key)
                replaced.insert(key.key(), key.value());
            // The raw bytes are meant to replace the readable list. Without the removal the node
            // would carry both forms of its hardware ids.
            if (node.contains(QStringLiteral("hardwareIdsBase64")))
                replaced.remove(QStringLiteral("hardwareIds"));
            nodes[index] = replaced;
        }
    }
    world.insert(QStringLiteral("deviceNodes"), nodes);
    return world;
}

// Gives a default-constructed identity when the endpoint lookup fails; otherwise the endpoint
// lives just long enough for the examination, and the identity is returned by value.
VirtualCableIdentity identityOf(SimPlatformFacts &facts, const std::u16string &endpointId, bool capture)
{
    std::unique_ptr<host::AudioEndpoint> endpoint;
    if (host::failed(facts.device(endpointId, endpoint)))
        return {};
    return identifyVirtualCable(&facts, endpoint.get(), endpointId, capture);
}

// Fills the id, flow and role code and leaves the other fields at their defaults, so a test spells
// out only the flags that set its endpoint apart.
EndpointRole role(const char16_t *name, bool capture, int roleCode)
{
    EndpointRole entry;
    entry.id = id(name, capture);
    entry.capture = capture;
    entry.role = roleCode;
    return entry;
}

} // namespace

class TestEndpointIdentity : public QObject
{
    Q_OBJECT

private slots:
    void rolesOfTheFixtureMachine()
    {
        const auto facts = machine(endpointWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());

        // The comparison below goes by index, so the order is part of the expectation: the seven
        // capture endpoints first, then the five render ones.
        std::vector<EndpointRole> expected;
        // The headset's microphone and phones sit on one USB device, which makes both entries
        // duplex. The bus number is set on microphones: 2 here, 1 for the codec and 3 for the
        // webcam, which is a USB device too but has a camera.
        EndpointRole entry = role(u"usb-mic", true, 1);
        entry.usbDuplex = true;
        entry.physicalInputBus = 2;
        expected.push_back(entry);
        expected.push_back(role(u"bt-hf-mic", true, 1));
        entry = role(u"pci-line", true, 4); // unplugged jack: no bus asked
        // jackConnected stays at its default: the jack was readable but nothing is plugged in,
        // which is a different state from a jack that is not known at all.
        entry.jackKnown = true;
        expected.push_back(entry);
        entry = role(u"pci-mic", true, 1);
        entry.jackKnown = entry.jackConnected = true;
        entry.physicalInputBus = 1;
        expected.push_back(entry);
        // The two ends of the cable name each other as partner, so this entry and cable-render
        // further down must change together.
        entry = role(u"cable-capture", true, 0);
        entry.virtualCable = entry.softwareEnumerated = true;
        entry.cablePartnerId = id(u"cable-render", false);
        expected.push_back(entry);
        // Both mixer endpoints carry the instance id of the same root device and, unlike the
        // cable, have no partner and no virtualCable flag.
        entry = role(u"vm-in1", true, 0);
        entry.softwareEnumerated = entry.voicemeeterEndpoint = true;
        entry.voicemeeterInstanceId = u"ROOT\\MEDIA\\0001";
        expected.push_back(entry);
        entry = role(u"cam-mic", true, 1);
        entry.physicalInputBus = 3;
        expected.push_back(entry);
        entry = role(u"usb-phones", false, 2);
        entry.usbDuplex = true;
        expected.push_back(entry);
        expected.push_back(role(u"bt-a2dp", false, 2));
        entry = role(u"pci-speakers", false, 3);
        entry.jackKnown = entry.jackConnected = true;
        expected.push_back(entry);
        entry = role(u"cable-render", false, 0);
        entry.virtualCable = entry.softwareEnumerated = entry.cableMultichannel = true;
        entry.cablePartnerId = id(u"cable-capture", true);
        expected.push_back(entry);
        entry = role(u"vm-out6", false, 0);
        entry.softwareEnumerated = entry.voicemeeterEndpoint = entry.voicemeeterOut6 = true;
        entry.voicemeeterInstanceId = u"ROOT\\MEDIA\\0001";
        expected.push_back(entry);

        const EndpointRoles roles = endpointRoles();
        QCOMPARE(roles.size(), expected.size());
        for (std::size_t index = 0; index < roles.size(); ++index)
            QVERIFY2(roles[index] == expected[index], qPrintable(QString::fromStdU16String(expected[index].id)));

        // The id alone is not enough for a role: asked for the wrong flow, the microphone gives 0,
        // as does an empty id.
        QCOMPARE(roles.roleOf(id(u"usb-mic", true), true), 1);
        QCOMPARE(roles.roleOf(id(u"usb-mic", true), false), 0);
        QCOMPARE(roles.roleOf(u"", true), 0);
        // With the first entry present twice the id is ambiguous, and roleOf gives 0 instead of
        // picking one of the two, even though both hold role 1.
        EndpointRoles twice = roles;
        twice.push_back(roles.front());
        QCOMPARE(twice.roleOf(id(u"usb-mic", true), true), 0);
        QCOMPARE(endpointRoleName(2), QStringLiteral("headphones"));
        QCOMPARE(endpointRoleName(7), QStringLiteral("unknown"));

        // The flags passed in are the opposite of the expected states, so handing them back
        // unchanged would fail. The USB microphone, the render endpoint and the id with an
        // embedded NUL get no entry in the result.
        const std::map<std::u16string, bool> jacks = readCaptureJacks(
            {{id(u"pci-line", true), true}, {id(u"pci-mic", true), false}, {id(u"usb-mic", true), false},
             {id(u"pci-speakers", false), false}, {std::u16string(u"x\0y", 3), false}});
        QCOMPARE(jacks, (std::map<std::u16string, bool>{{id(u"pci-line", true), false}, {id(u"pci-mic", true), true}}));
    }

    void secondUsbHeadsetEndsTheDuplex()
    {
        QJsonObject world = endpointWorld();
        QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
        QJsonArray endpoints = world.value(QStringLiteral("endpoints")).toArray();
        // Builds the second headset as the device tree would show it: a device under the hub, its
        // audio interface MI_00 below that, and one capture and one render endpoint below the
        // interface.
        nodes.append(QJsonObject{{"instanceId", "USB\\VID_1B3F&PID_2008\\6&1&0&3"},
                                 {"parent", "USB\\ROOT_HUB30\\4&2B8F6A1&0&0"},
                                 {"class", "{36fc9e60-c465-11cf-8056-444553540000}"}});
        nodes.append(QJsonObject{{"instanceId", "USB\\VID_1B3F&PID_2008&MI_00\\7&1&0&0000"},
                                 {"parent", "USB\\VID_1B3F&PID_2008\\6&1&0&3"},
                                 {"class", "{4d36e96c-e325-11ce-bfc1-08002be10318}"}});
        for (const bool capture : {true, false}) {
            const QString endpointId = QString::fromStdU16String(id(u"usb2", capture));
            nodes.append(QJsonObject{{"instanceId", "SWD\\MMDEVAPI\\" + endpointId},
                                     {"parent", "USB\\VID_1B3F&PID_2008&MI_00\\7&1&0&0000"},
                                     {"class", "{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}"}});
            endpoints.append(QJsonObject{{"id", endpointId},
                                         {"flow", capture ? "capture" : "render"},
                                         {"facts", QJsonObject{{"formFactor", 5}}}});
        }
        world.insert(QStringLiteral("deviceNodes"), nodes);
        world.insert(QStringLiteral("endpoints"), endpoints);
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        const EndpointRoles roles = endpointRoles();
        // The fixture's 12 endpoints plus the two added ones.
        QCOMPARE(roles.size(), std::size_t(14));
        // With two headsets there is no longer one clear duplex pair, so the flag goes from the
        // first headset as well and not just from the new one.
        for (const EndpointRole &entry : roles)
            QVERIFY(!entry.usbDuplex);
        // Losing the duplex flag does not affect the bus: the first microphone still reports 2.
        QCOMPARE(roles.front().physicalInputBus, 2);
    }

    void hardwareIdentities_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("capture");
        QTest::addColumn<QString>("identity");
        QTest::newRow("usb mic") << "usb-mic" << true << QString::fromStdU16String(kUsbHeadset);
        QTest::newRow("usb phones") << "usb-phones" << false << QString::fromStdU16String(kUsbHeadset);
        QTest::newRow("webcam mic") << "cam-mic" << true << QString::fromStdU16String(kWebcam);
        QTest::newRow("codec mic") << "pci-mic" << true << QString::fromStdU16String(kCodecController);
        QTest::newRow("codec speakers") << "pci-speakers" << false << QString::fromStdU16String(kCodecController);
        QTest::newRow("hands-free") << "bt-hf-mic" << true << QString::fromStdU16String(kBluetoothHeadset);
        QTest::newRow("a2dp") << "bt-a2dp" << false << QString::fromStdU16String(kBluetoothHeadset);
        // The virtual cable is a software device under the root, so it has no hardware identity
        // and an empty string is expected.
        QTest::newRow("cable") << "cable-render" << false << QString();
    }
    void hardwareIdentities()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, capture);
        QFETCH(QString, identity);
        const auto facts = machine(endpointWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        // The temporary string behind c_str() lives until the end of this statement, and id() has
        // copied it into its result by then.
        const std::u16string endpointId = id(endpoint.toStdU16String().c_str(), capture);
        std::unique_ptr<host::AudioEndpoint> device;
        QVERIFY(host::succeeded(facts->device(endpointId, device)));
        const auto flow = capture ? host::EndpointFlow::Capture : host::EndpointFlow::Render;
        QCOMPARE(QString::fromStdU16String(endpointHardwareIdentity(facts.get(), device.get(), endpointId, flow, false)),
                 identity);
        // The other flow is refused.
        const auto other = capture ? host::EndpointFlow::Render : host::EndpointFlow::Capture;
        // Passes true for undetermined form factors, so that the refusal can only come from the
        // flow that does not match.
        QVERIFY(endpointHardwareIdentity(facts.get(), device.get(), endpointId, other, true).empty());
    }

    void hardwareIdentityGates()
    {
        QJsonObject world = endpointWorld();
        QJsonArray endpoints = world.value(QStringLiteral("endpoints")).toArray();
        QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
        // Speakers seen as a microphone, an unknown form factor, and no endpoint instance id (the
        // SWD\MMDEVAPI form is tried), each on the codec.
        const std::vector<std::pair<const char16_t *, QJsonValue>> variants{
            {u"as-mic", 4}, {u"unknown-ff", 10}, {u"missing-ff", QJsonValue::Null}, {u"text-ff", "Speakers"}};
        // The new endpoints all hang on the codec function, so in the checks below a difference in
        // result comes from the form factor and not from the device chain.
        for (const auto &[name, formFactor] : variants) {
            const QString endpointId = QString::fromStdU16String(id(name, false));
            endpoints.append(QJsonObject{{"id", endpointId}, {"facts", QJsonObject{{"formFactor", formFactor}}}});
            nodes.append(QJsonObject{{"instanceId", "SWD\\MMDEVAPI\\" + endpointId},
                                     {"parent", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10280A12&REV_1000\\4&2F0A6C3&0&0001"},
                                     {"class", "{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}"}});
        }
        world.insert(QStringLiteral("endpoints"), endpoints);
        world.insert(QStringLiteral("deviceNodes"), nodes);
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        const auto identity = [&facts](const char16_t *name, bool allowUndetermined) {
            std::unique_ptr<host::AudioEndpoint> device;
            facts->device(id(name, false), device);
            return endpointHardwareIdentity(facts.get(), device.get(), id(name, false), host::EndpointFlow::Render,
                                            allowUndetermined);
        };
        // Form factor 4 is known and contradicts the render flow. Allowing undetermined form
        // factors does not help, because this one is determined.
        QVERIFY(identity(u"as-mic", true).empty());
        // An unknown number, a null and a text where a number belongs are treated alike: refused
        // by default, and resolved to the codec's controller when the caller allows undetermined
        // form factors.
        for (const char16_t *undetermined : {u"unknown-ff", u"missing-ff", u"text-ff"}) {
            QVERIFY(identity(undetermined, false).empty());
            QCOMPARE(identity(undetermined, true), kCodecController);
        }
        // The guardian's form: render flow, undetermined form factors refused.
        QCOMPARE(endpointHardwareIdentityById(facts.get(), id(u"pci-speakers", false)), kCodecController);
        // Next to the undetermined form factor, this lookup must give an empty identity for a
        // capture endpoint, for an id with an embedded NUL and for null facts.
        QVERIFY(endpointHardwareIdentityById(facts.get(), id(u"unknown-ff", false)).empty());
        QVERIFY(endpointHardwareIdentityById(facts.get(), id(u"pci-mic", true)).empty());
        QVERIFY(endpointHardwareIdentityById(facts.get(), std::u16string(u"a\0b", 3)).empty());
        QVERIFY(endpointHardwareIdentityById(nullptr, id(u"pci-speakers", false)).empty());
    }

    // One row for each platform call that can fail on the way from an endpoint id to its identity.
    // The enum travels as int, which needs no metatype declaration.
    void everyFailedCallGivesNoIdentity_data()
    {
        QTest::addColumn<int>("call");
        QTest::newRow("lookup") << int(SimCall::DeviceLookup);
        QTest::newRow("state") << int(SimCall::EndpointState);
        QTest::newRow("flow") << int(SimCall::EndpointFlow);
        QTest::newRow("form factor") << int(SimCall::EndpointProperty);
    }
    void everyFailedCallGivesNoIdentity()
    {
        QFETCH(int, call);
        const auto facts = machine(endpointWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        // Arms a single failure, which the next lookup uses up. The second lookup then has to
        // succeed, which shows that the failure caused the empty result and that the result was
        // not remembered.
        facts->failNext(SimCall(call), host::E_FAIL);
        QVERIFY(endpointHardwareIdentityById(facts.get(), id(u"usb-phones", false)).empty());
        QCOMPARE(endpointHardwareIdentityById(facts.get(), id(u"usb-phones", false)), kUsbHeadset);
    }

    // A chain runs from the endpoint's function upward through its parents. The bluetooth column
    // is the identity to use if the chain turns out to be a Bluetooth one.
    void selectionOfTheChain_data()
    {
        QTest::addColumn<QStringList>("chain");
        QTest::addColumn<QString>("bluetooth");
        QTest::addColumn<QString>("identity");
        const QString usbInterface = "USB\\VID_0D8C&PID_0014&MI_00\\6&3A1F2B&0&0000";
        const QString usbDevice = "USB\\VID_0D8C&PID_0014\\5&1A2B3C4D&0&2";
        const QString hub = "USB\\ROOT_HUB30\\4&2B8F6A1&0&0";
        const QString pci = "PCI\\VEN_8086&DEV_A0ED\\3&1&0&A0";
        const QString bt = "BT:{8A7F1C2E-3B4D-4E5F-9A6B-7C8D9E0F1A2B}";
        // The interface MI_00 is not the answer; the walk goes up to the device with the same
        // vendor and product ids, which here is the next entry.
        QTest::newRow("usb interface to device") << QStringList{usbInterface, usbDevice, hub, pci} << "" << usbDevice;
        QTest::newRow("usb device function") << QStringList{usbDevice, hub, pci} << "" << usbDevice;
        // The first parent that is not an interface of the same product ends the search, even
        // though the right device comes after it. A hub in that position, as in the next row, does
        // the same.
        QTest::newRow("usb other product before the device")
            << QStringList{usbInterface, "USB\\VID_0D8C&PID_0015\\5&1", usbDevice, pci} << "" << "";
        QTest::newRow("usb hub before the device") << QStringList{usbInterface, hub, usbDevice, pci} << "" << "";
        // USB ids are matched strictly: hex digits in upper case, and exactly one non-empty
        // instance part after the product, as the next two rows show.
        QTest::newRow("usb lower-case hex") << QStringList{"USB\\VID_0d8c&PID_0014\\5&1", pci} << "" << "";
        QTest::newRow("usb without instance") << QStringList{"USB\\VID_0D8C&PID_0014\\", pci} << "" << "";
        QTest::newRow("usb two instance parts") << QStringList{"USB\\VID_0D8C&PID_0014\\5&1\\2", pci} << "" << "";
        // Finding the device is not enough. The chain also has to lead up to a hardware
        // controller, so ending at a hub, or at a software bus as in the next row, gives nothing.
        QTest::newRow("usb never reaching a controller") << QStringList{usbInterface, usbDevice, hub} << "" << "";
        QTest::newRow("usb on a software bus") << QStringList{usbInterface, usbDevice, "SWD\\X\\1"} << "" << "";
        // For HD Audio the identity is the controller above the function, not the function, so the
        // codec's endpoints share it. Intel audio works the same way with an ACPI parent, while an
        // ACPI function stands for itself.
        QTest::newRow("hd audio") << QStringList{"HDAUDIO\\FUNC_01&VEN_10EC\\4&1", pci} << "" << pci;
        QTest::newRow("intel audio") << QStringList{"INTELAUDIO\\FUNC_01\\5&1", "ACPI\\INT34C8\\0"} << ""
                                     << "ACPI\\INT34C8\\0";
        QTest::newRow("acpi function itself") << QStringList{"ACPI\\ESSX8336\\0"} << "" << "ACPI\\ESSX8336\\0";
        QTest::newRow("root device") << QStringList{"ROOT\\MEDIA\\0000"} << "" << "";
        QTest::newRow("unknown function") << QStringList{"DISPLAY\\X\\1", pci} << "" << "";
        // A gap in the chain voids it: the controller after the empty id must not be used, since
        // what lies between is unknown.
        QTest::newRow("empty id in the chain") << QStringList{"HDAUDIO\\FUNC_01\\1", "", pci} << "" << "";
        // The Bluetooth identity is returned as given, but only because the radio's own chain
        // reaches a PCI controller. Over VMBus, in the next row, the same identity is refused.
        QTest::newRow("bluetooth") << QStringList{"BTHENUM\\{0000110B}\\8&1", "BTH\\MS_BTHBRB\\6&1",
                                                  "USB\\VID_8087&PID_0026\\5&1", hub, pci}
                                   << bt << bt;
        QTest::newRow("bluetooth over vmbus") << QStringList{"BTHHFENUM\\X\\1", "VMBUS\\{1}"} << bt << "";
        QTest::newRow("empty chain") << QStringList{} << "" << "";
    }
    void selectionOfTheChain()
    {
        QFETCH(QStringList, chain);
        QFETCH(QString, bluetooth);
        QFETCH(QString, identity);
        std::vector<std::u16string> ids;
        for (const QString &entry : chain)
            ids.push_back(entry.toStdU16String());
        // Works on strings alone, so no machine is built or installed here.
        QCOMPARE(QString::fromStdU16String(selectHardwareIdentity(ids, bluetooth.toStdU16String())), identity);
    }

    void devicesOfTheTree()
    {
        QJsonObject world = endpointWorld();
        QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
        // Two Bluetooth devices that cannot be told apart by container: this one has no container
        // id, and the next has the one ending in all f's. Neither may get an identity, as
        // unrelated devices could otherwise share it.
        nodes.append(QJsonObject{{"instanceId", "BTHENUM\\NOCONTAINER\\1"},
                                 {"parent", "BTH\\MS_BTHBRB\\6&1E2F3A4B&0&1"},
                                 {"class", "{4d36e96c-e325-11ce-bfc1-08002be10318}"}});
        nodes.append(QJsonObject{{"instanceId", "BTHENUM\\NULLCONTAINER\\1"},
                                 {"parent", "BTH\\MS_BTHBRB\\6&1E2F3A4B&0&1"},
                                 {"class", "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
                                 {"containerId", "{00000000-0000-0000-ffff-ffffffffffff}"}});
        // Has the media class but also a problem code, so that the class check below can show that
        // a device in trouble does not count.
        nodes.append(QJsonObject{{"instanceId", "HDAUDIO\\FUNC_01&BROKEN\\1"},
                                 {"parent", "PCI\\VEN_8086&DEV_A0C8&SUBSYS_0A121028&REV_20\\3&11583659&0&FB"},
                                 {"class", "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
                                 {"problem", 10}});
        world.insert(QStringLiteral("deviceNodes"), nodes);
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        const auto nodeOf = [&facts](const char16_t *instanceId) {
            // Stays 0 if locate does not fill it in.
            host::DeviceNode node = 0;
            facts->locate(instanceId, node);
            return node;
        };
        QVERIFY(classifyEndpointHardware(nodeOf(u"BTHENUM\\NOCONTAINER\\1")).empty());
        QVERIFY(classifyEndpointHardware(nodeOf(u"BTHENUM\\NULLCONTAINER\\1")).empty());
        QCOMPARE(classifyEndpointHardware(nodeOf(u"bthhfenum\\bthhfpaudio\\8&2a9c1e7&0&97")), kBluetoothHeadset);
        QVERIFY(devnodeHasClass(nodeOf(u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10280A12&REV_1000\\4&2F0A6C3&0&0001"),
                                kMediaDeviceClass));
        QVERIFY(!devnodeHasClass(nodeOf(u"HDAUDIO\\FUNC_01&BROKEN\\1"), kMediaDeviceClass));

        QVERIFY(usbDeviceHasCamera(kWebcam));
        QVERIFY(!usbDeviceHasCamera(kUsbHeadset));
        // A device that is not in the tree counts as having no camera, not as an error.
        QVERIFY(!usbDeviceHasCamera(u"USB\\VID_FFFF&PID_FFFF\\NONE"));
        QVERIFY(isBluetoothDeviceId(u"BTHLEDEVICE\\{1}"));
        // The enumerator prefix is compared with its case, so the lower-case form is not
        // recognised here.
        QVERIFY(!isBluetoothDeviceId(u"bthenum\\{1}"));

        std::unique_ptr<host::AudioEndpoint> phones;
        std::unique_ptr<host::AudioEndpoint> speakers;
        QVERIFY(host::succeeded(facts->device(id(u"usb-phones", false), phones)));
        QVERIFY(host::succeeded(facts->device(id(u"pci-speakers", false), speakers)));
        QVERIFY(endpointHasHardwareMute(phones.get()));
        QVERIFY(!endpointHasHardwareMute(speakers.get()));
        QVERIFY(!endpointHasHardwareMute(nullptr));
        // The same phones reported a hardware mute a moment ago. When the query fails the answer
        // becomes false, so a failure reads as no hardware mute.
        facts->failNext(SimCall::HardwareSupport, host::E_FAIL);
        QVERIFY(!endpointHasHardwareMute(phones.get()));
    }

    void cableIdentities()
    {
        const auto facts = machine(endpointWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        const VirtualCableIdentity render = identityOf(*facts, id(u"cable-render", false), false);
        // The values are, in order, the endpoint id, the device instance id, the reference string
        // of the filter, the capture flag and the verdict.
        QCOMPARE(render, (VirtualCableIdentity{id(u"cable-render", false), u"ROOT\\MEDIA\\0000",
                                               u"VBAudioVACWDM2022_Out1_Topo_E51A78A01FB100001", false, true}));
        // Side 0 is the cable's render end, 1 its capture end and -1 neither.
        QCOMPARE(cableTopologySide(render), 0);
        QCOMPARE(cableTopologySide(identityOf(*facts, id(u"cable-capture", true), true)), 1);
        // The cable's render filter on a capture identity, and a second cable's name, are no side.
        VirtualCableIdentity crossed = render;
        crossed.capture = true;
        QCOMPARE(cableTopologySide(crossed), -1);
        VirtualCableIdentity lowerCase = identityOf(*facts, id(u"cable-capture", true), true);
        // The reference string is matched without regard to case: in lower case the capture end
        // still gives side 1.
        lowerCase.referenceString = asciiLower(lowerCase.referenceString);
        QCOMPARE(cableTopologySide(lowerCase), 1);
        // Starts from an identity that was just accepted and changes the reference string alone,
        // so the -1 must come from the name, which belongs to a second cable.
        VirtualCableIdentity second = lowerCase;
        second.referenceString = u"VBAudioVACWDM2022_In2_Topo_E51A78A01FB200001";
        QCOMPARE(cableTopologySide(second), -1);
        // The mixer refinement overwrites the cable verdict.
        QVERIFY(!refineVoicemeeterIdentity(render).verified);
        const VirtualCableIdentity mixer = refineVoicemeeterIdentity(identityOf(*facts, id(u"vm-out6", false), false));
        QVERIFY(mixer.verified);
        // A verified mixer topology maps to a number: Out6 on render gives 10, In1 on capture
        // gives 1, and -1 means no mapping.
        QCOMPARE(mapVoicemeeterTopology(mixer), 10);
        // Keeps the verdict and device of the accepted mixer and changes only the pair number to
        // 9, which has no mapping. The next check does the reverse, with a good name but no
        // verdict.
        VirtualCableIdentity pair9 = mixer;
        pair9.referenceString = u"VBVoicemeeterVAIO2023_Out9_Topo_E51A78A01FB100009";
        QCOMPARE(mapVoicemeeterTopology(pair9), -1);
        VirtualCableIdentity unverified = mixer;
        unverified.verified = false;
        QCOMPARE(mapVoicemeeterTopology(unverified), -1);
        QCOMPARE(mapVoicemeeterTopology(refineVoicemeeterIdentity(identityOf(*facts, id(u"vm-in1", true), true))), 1);
        // A codec endpoint is examined but not verified.
        const VirtualCableIdentity codec = identityOf(*facts, id(u"pci-mic", true), true);
        QVERIFY(!codec.verified);
        // The reference string is filled in although the verdict is false, so a non-empty string
        // is no proof of a virtual cable.
        QCOMPARE(codec.referenceString, std::u16string(u"TopologyMic"));
    }

    void cableVerdictOfTheRootNode_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<bool>("verified");
        // Raw bytes go into the JSON as base64, which allows the broken lists below that a plain
        // array of strings could not express.
        const auto base64 = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); };
        // The cable's id is second in the list, so the check has to look past the first entry.
        const QByteArray list = host::stringListBytes({"ROOT\\OTHER", "VBAudioVACWDM"});
        QTest::newRow("well-formed") << QString("{\"hardwareIdsBase64\": \"%1\"}").arg(base64(list)) << true;
        QTest::newRow("case differs") << "{\"hardwareIds\": [\"vbaudiovacwdm\"]}" << true;
        // One extra byte leaves half a UTF-16 unit at the end, which voids the whole list although
        // the cable's id is still in it.
        QTest::newRow("odd size") << QString("{\"hardwareIdsBase64\": \"%1\"}").arg(base64(list + QByteArray(1, '\0'))) << false;
        // A string list ends with an extra NUL after the last string's own. Cutting two bytes
        // removes that one unit, and the list is refused even though the strings are complete.
        QTest::newRow("without the double NUL")
            << QString("{\"hardwareIdsBase64\": \"%1\"}").arg(base64(list.left(list.size() - 2))) << false;
        // In UTF-16 units, 4090 + 1 for the first string, 13 + 1 for the second and 1 to end the
        // list make 4106, or 8212 bytes. The cable's id lies beyond what the limit admits, so it
        // must not be found.
        QByteArray large = host::stringListBytes({QString(4090, 'x'), "VBAudioVACWDM"});
        QTest::newRow("over 8192 bytes") << QString("{\"hardwareIdsBase64\": \"%1\"}").arg(base64(large)) << false;
        QTest::newRow("not a string list") << "{\"hardwareIdsType\": 18}" << false;
        QTest::newRow("not a media device") << "{\"class\": \"{4d36e97d-e325-11ce-bfc1-08002be10318}\"}" << false;
        QTest::newRow("no device class") << "{\"class\": null}" << false;
    }
    void cableVerdictOfTheRootNode()
    {
        QFETCH(QString, node);
        QFETCH(bool, verified);
        QJsonObject change = zolv::testing::jsonValue(node).toObject();
        QJsonObject world = worldWithCableNode(change);
        // worldWithCableNode can override the class but not drop it, so the row's null is now in
        // the node. The key is taken out here to get a node with no class at all.
        if (change.value(QStringLiteral("class")).isNull() && change.contains(QStringLiteral("class"))) {
            QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
            for (qsizetype index = 0; index < nodes.size(); ++index) {
                QJsonObject entry = nodes[index].toObject();
                if (entry.value(QStringLiteral("instanceId")).toString() == QLatin1String("ROOT\\MEDIA\\0000"))
                    entry.remove(QStringLiteral("class"));
                nodes[index] = entry;
            }
            world.insert(QStringLiteral("deviceNodes"), nodes);
        }
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        QCOMPARE(identityOf(*facts, id(u"cable-render", false), false).verified, verified);
    }

    void interfaceClassOfTheFilter_data()
    {
        QTest::addColumn<QJsonValue>("interfaceClass");
        QTest::addColumn<bool>("examined");
        QTest::newRow("audio category") << QJsonValue("{6994ad04-93ef-11d0-a3cc-00a0c9223196}") << true;
        // Undefined tells the test to remove the key. A filter without an interface class is still
        // examined; only one with a different class is passed over.
        QTest::newRow("no class value") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("another category") << QJsonValue("{dda54a40-1e4c-11d1-a050-405705c10000}") << false;
    }
    void interfaceClassOfTheFilter()
    {
        QFETCH(QJsonValue, interfaceClass);
        QFETCH(bool, examined);
        QJsonObject world = endpointWorld();
        QJsonArray filters = world.value(QStringLiteral("filters")).toArray();
        for (qsizetype index = 0; index < filters.size(); ++index) {
            QJsonObject filter = filters[index].toObject();
            // Changes the one filter behind the cable's render end; the others keep their class.
            if (filter.value(QStringLiteral("id")).toString() != QLatin1String("filter-cable-out"))
                continue;
            if (interfaceClass.isUndefined())
                filter.remove(QStringLiteral("interfaceClass"));
            else
                filter.insert(QStringLiteral("interfaceClass"), interfaceClass);
            filters[index] = filter;
        }
        world.insert(QStringLiteral("filters"), filters);
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        const VirtualCableIdentity identity = identityOf(*facts, id(u"cable-render", false), false);
        QCOMPARE(identity.verified, examined);
        // The instance id shows how far the examination got: it is empty when the filter was
        // passed over, not filled with a false verdict beside it.
        QCOMPARE(identity.deviceInstanceId.empty(), !examined);
        // A failed topology step leaves the identity as far as it was filled.
        facts->failNext(SimCall::Topology, host::E_FAIL);
        QCOMPARE(identityOf(*facts, id(u"cable-render", false), false),
                 (VirtualCableIdentity{id(u"cable-render", false), {}, {}, false, false}));
    }

    void listedCablesAreAllOrNothing()
    {
        const auto facts = machine(endpointWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        // This list has the render endpoints first, the reverse of endpointRoles(). With five of
        // them, index 5 is the first capture endpoint.
        const std::vector<VirtualCableIdentity> listed = listVirtualCableEndpoints(facts.get(), host::kDeviceStateActive);
        QCOMPARE(listed.size(), std::size_t(12));
        QCOMPARE(listed.front().endpointId, id(u"usb-phones", false));
        QCOMPARE(listed[5].endpointId, id(u"usb-mic", true));
        QVERIFY(listed[5].capture);
        std::vector<std::u16string> verified;
        for (const VirtualCableIdentity &identity : listed) {
            if (identity.verified)
                verified.push_back(identity.endpointId);
        }
        // The verdict in this list is the one for the mixer: its two endpoints are verified, and
        // the cable's own two are not.
        QCOMPARE(verified, (std::vector<std::u16string>{id(u"vm-out6", false), id(u"vm-in1", true)}));
        // One more than the active list, for an endpoint of the fixture that is not active.
        QCOMPARE(listVirtualCableEndpoints(facts.get(), host::kDeviceStateMaskAll).size(), std::size_t(13));

        for (const SimCall call : {SimCall::EnumerateEndpoints, SimCall::EndpointCount, SimCall::EndpointItem, SimCall::EndpointId}) {
            // One failure is armed per round and used up by the call after it, so the same facts
            // serve all four. For the id call it is tied to the webcam microphone: a single
            // unreadable endpoint must empty the whole list, not shorten it.
            facts->failNext(call, host::E_FAIL, 1, call == SimCall::EndpointId ? id(u"cam-mic", true) : std::u16string());
            QVERIFY2(listVirtualCableEndpoints(facts.get(), host::kDeviceStateActive).empty(),
                     qPrintable(QString::number(int(call))));
        }
    }

private:
    // Lowers A to Z by adding 32, so V (86) becomes v (118), and leaves other units as they are.
    // The text is taken by value, so the caller's string does not change.
    static std::u16string asciiLower(std::u16string text)
    {
        for (char16_t &unit : text)
            unit = unit >= u'A' && unit <= u'Z' ? char16_t(unit + 32) : unit;
        return text;
    }
};

} // namespace test_endpoint_identity

QTEST_GUILESS_MAIN(test_endpoint_identity::TestEndpointIdentity)
#include "test_endpoint_identity.moc"
