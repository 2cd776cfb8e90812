// The device-control program's changing commands on the simulated machine, run in process on a
// virtual clock (its 15 s waits, 100 and 150 ms polls and 5 s recovery pass at once): creation and
// binding, `ensure`, removal, the cable's registry names, its endpoint naming pass and the
// readiness wait; the machine is read back from the world file each run leaves. A few runs of the
// built program over one world file show that a run finds what the one before it left.
#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/endpoint_readiness.h"
#include "apps/device-control/endpoints/endpoint_naming_pass.h"
#include "platform/host/timing/virtual_clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_control_changes {

using namespace zolv::devicecontrol;

namespace {

// The class GUID has two jobs here: node() gives it to every device as its class, and
// cableRegistryNames() puts it into the path of the driver key. The INF texts below repeat it as
// ClassGUID, so a change here has to be made there too.
const QString kMedia = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");
const QString kOwn0 = QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000");
const QString kOwn1 = QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0001");
// The instance ids of the cable's first two root devices. A newly created cable node gets the
// first, so endpoints described for kCable0 before the node exists belong to it once it has been
// created.
const QString kCable0 = QStringLiteral("ROOT\\VBAUDIOVACWDM\\0000");
const QString kCable1 = QStringLiteral("ROOT\\VBAUDIOVACWDM\\0001");
// A cable-compatible device under an instance id outside the cable's own ROOT folder. The rows
// treat it as the vendor's device when its INF is oem5.inf, and as an unverified one when its INF
// is oem9.inf.
const QString kVendor = QStringLiteral("ROOT\\MEDIA\\0007");
// The program prints status flags in decimal: 0x180A appears as 6154 in the JSON of `inspect`, and
// 0x1C02 below as flags=7170 in the time-out messages. Changing either constant means changing
// those expected texts as well.
constexpr int kStarted = 0x180A;
constexpr int kFailedFlags = 0x1C02;
// Pin categories of the cable's factory render, capture and 16-channel endpoints. The last two
// differ only in the final digit (...B74 and ...B75), so they are easily confused when a row is
// edited.
const QString kCategoryOut = QStringLiteral("{B961F7FC-8C2D-4378-9DA3-5A3A89511B74}");
const QString kCategoryIn = QStringLiteral("{B961F7FD-8C2D-4378-9DA3-5A3A89511B74}");
const QString kCategory16 = QStringLiteral("{B961F7FD-8C2D-4378-9DA3-5A3A89511B75}");
const QString kCategories = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\");
const QString kRenderId = QStringLiteral("{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}");
const QString kRender16Id = QStringLiteral("{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000016}");
const QString kCaptureId = QStringLiteral("{0.0.1.00000000}.{bbbbbbbb-0000-0000-0000-000000000002}");
const QString kOtherRenderId = QStringLiteral("{0.0.0.00000000}.{cccccccc-0000-0000-0000-000000000003}");
// The two code points are 声 and 道, so the full name reads "Zolv 16 声道". Every check of the
// 16-channel endpoint compares against this exact text.
const QString kSixteen = QStringLiteral("Zolv 16 ") + QChar(0x58F0) + QChar(0x9053);
// The exact diagnostic line of a wait that succeeds on its first check. The "0 ms" can be compared
// literally because elapsed time is read from the virtual clock, which moves only when the code
// under test waits.
const QString kReady = QStringLiteral("Ready: Zolv capture and factory render endpoints are visible with distinct names; verified in 0 ms.");

QByteArray ownInf(const QByteArray &extraModels = {})
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGUID={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
           "CatalogFile=ZolvVirtualAudio.cat\nDriverVer=01/01/2026,1.2.3.4\n"
           "[Zolv.NTamd64.10.0...22000]\n\"Zolv Virtual Audio\"=Install, Root\\ZolvVirtualAudioV1\n"
        + extraModels + "[Install]\n";
}

// The cable's INF. The rig writes these same bytes twice, as the package to install and as the
// published oem5.inf, and that equality makes a node on oem5.inf count as running the vendor's
// package. The CatalogFile entry has to match the catalog name the rig writes beside each copy.
QByteArray cableInf()
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGUID={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
           "CatalogFile=vbaudio_cable64_win10.cat\nDriverVer=02/02/2022,3.3.1.7\n"
           "[VBAudioVACWDM.NTamd64.10.0...16299]\n\"VB-Audio Virtual Cable\"=VBCableInst.NTamd64, VBAudioVACWDM\n";
}

// Describes one device node as the simulated machine's file holds it. The defaults give a started
// device without a problem and without a driver.
QJsonObject node(const QString &id, const QString &hardwareId, int status = kStarted, int problem = 0, const QString &driverInf = {},
                 const QJsonObject &extra = {})
{
    QJsonObject object{{QStringLiteral("instanceId"), id}, {QStringLiteral("class"), kMedia}, {QStringLiteral("hardwareIds"), QJsonArray{hardwareId}},
                       {QStringLiteral("status"), status}, {QStringLiteral("problem"), problem}};
    if (!driverInf.isEmpty()) {
        object.insert(QStringLiteral("driverInf"), driverInf);
        object.insert(QStringLiteral("driverVersion"), QStringLiteral("1.0.0.0"));
    }
    // The extra members go in last and replace what is there. That is how a row adds scripted
    // behaviour such as "failCalls" or "asksForRestart", or marks a node with "present": false.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The default oem3.inf is not in the rig's INF folder. A package newly published by a run becomes
// oem1.inf, so a node that goes from oem3.inf to oem1.inf was bound again, and one still on
// oem3.inf was left alone.
QJsonObject ownNode(const QString &id, int status = kStarted, int problem = 0, const QString &inf = QStringLiteral("oem3.inf"),
                    const QJsonObject &extra = {})
{
    return node(id, QStringLiteral("Root\\ZolvVirtualAudioV1"), status, problem, inf, extra);
}

// The default oem4.inf plays the same part for the cable: a node still on oem4.inf was not bound,
// while binding moves it to oem5.inf, under which the cable's package is already published.
QJsonObject cableNode(const QString &id, int status = kStarted, int problem = 0, const QString &inf = QStringLiteral("oem4.inf"),
                      const QJsonObject &extra = {})
{
    return node(id, QStringLiteral("VBAudioVACWDM"), status, problem, inf, extra);
}

// One endpoint of the cable: its topology filter, its pin category, its names and state.
QJsonObject endpoint(const QString &id, bool capture, const QString &filter, const QString &category, const QString &name,
                     int state = 1, const QJsonValue &formFactor = 1, const QJsonObject &extraFacts = {})
{
    // An empty name also empties the adapter name, so an endpoint can start out with no naming at
    // all. "topologyDevice" holds the id of a filter, not of a device node; the filter in turn
    // names the node.
    QJsonObject facts{{QStringLiteral("topologyDevice"), filter}, {QStringLiteral("pinCategory"), category},
                      {QStringLiteral("deviceDescription"), name}, {QStringLiteral("adapterName"), name.isEmpty() ? QString() : QStringLiteral("VB-CABLE")}};
    // Only render endpoints carry a form factor, and for a capture endpoint the argument is
    // ignored. Passing a JSON null describes a form factor that cannot be read, which the naming
    // pass must refuse.
    if (!capture)
        facts.insert(QStringLiteral("formFactor"), formFactor);
    // Extra facts replace the ones above, so a test can change a single fact or add a scripted one
    // such as "inactiveUntilRestart".
    for (auto it = extraFacts.begin(); it != extraFacts.end(); ++it)
        facts.insert(it.key(), it.value());
    return {{QStringLiteral("id"), id}, {QStringLiteral("flow"), capture ? QStringLiteral("capture") : QStringLiteral("render")},
            {QStringLiteral("state"), state}, {QStringLiteral("name"), name}, {QStringLiteral("facts"), facts}};
}

// The cable's filters for a device, and its two endpoints (three with the 16-channel one).
QJsonObject cableEndpoints(const QString &owner, const QString &name, int state = 1, bool sixteen = false, const QJsonObject &renderFacts = {})
{
    // Both filters carry this one interface class. An endpoint reaches its device in two steps:
    // its "topologyDevice" names "filter-out" or "filter-in", and that filter's "instanceId" names
    // `owner`. If `owner` is not the node that survives the run, the endpoints do not belong to
    // the cable the program looks at.
    const QString ks = QStringLiteral("{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
    QJsonArray filters{QJsonObject{{QStringLiteral("id"), QStringLiteral("filter-out")}, {QStringLiteral("instanceId"), owner},
                                   {QStringLiteral("referenceString"), QStringLiteral("VBAudioVACWDM2022_Out1_Topo_E51A78A01FB100001")},
                                   {QStringLiteral("interfaceClass"), ks}},
                       QJsonObject{{QStringLiteral("id"), QStringLiteral("filter-in")}, {QStringLiteral("instanceId"), owner},
                                   {QStringLiteral("referenceString"), QStringLiteral("VBAudioVACWDM2022_In1_Topo_E51A78A01FB200001")},
                                   {QStringLiteral("interfaceClass"), ks}}};
    // The order matters to the tests: index 0 is the factory render endpoint and index 1 the
    // capture endpoint, and namingPass_data() changes the latter by index. Despite its name,
    // `renderFacts` is applied to the capture endpoint too.
    QJsonArray endpoints{endpoint(kRenderId, false, QStringLiteral("filter-out"), kCategoryOut, name, state, 1, renderFacts),
                         endpoint(kCaptureId, true, QStringLiteral("filter-in"), kCategoryIn, name, state, 1, renderFacts)};
    // The 16-channel endpoint shares the render filter and differs by its pin category and its
    // form factor 2. With the name "Zolv" it gets its own full name, so the machine counts as
    // already named; any other name is used as it is, giving three endpoints with one name to be
    // corrected.
    if (sixteen)
        endpoints.append(endpoint(kRender16Id, false, QStringLiteral("filter-out"), kCategory16,
                                  name == QLatin1String("Zolv") ? kSixteen : name, state, 2, renderFacts));
    return {{QStringLiteral("filters"), filters}, {QStringLiteral("endpoints"), endpoints}};
}

// A shallow merge in which `extra` wins: a key in both objects takes its whole value from `extra`.
// Merging {"endpoints": [...]} over a cable description therefore replaces all its endpoints but
// keeps its filters, and two objects that both hold "registry" would not be combined.
QJsonObject merged(QJsonObject base, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// The cable named and running, its capture endpoint hidden through every restart.
QJsonObject captureStaysInactive()
{
    QJsonObject description = cableEndpoints(kCable0, QStringLiteral("Zolv"));
    // The whole array is replaced, while the filters from cableEndpoints() stay. The capture
    // endpoint wants 99 restarts before it appears, and the naming pass makes one at most, so no
    // run can bring it back.
    description.insert(QStringLiteral("endpoints"),
                       QJsonArray{endpoint(kRenderId, false, QStringLiteral("filter-out"), kCategoryOut, QStringLiteral("Zolv")),
                                  endpoint(kCaptureId, true, QStringLiteral("filter-in"), kCategoryIn, QStringLiteral("Zolv"), 2, 1,
                                           {{QStringLiteral("inactiveUntilRestart"), 99}})});
    return description;
}

// A node as "id inf state": "running", or the problem number.
QStringList summary(const QJsonObject &machine)
{
    // Gives one line per node in the order of the file, so a table row can state the whole
    // expected machine as a short list, and an unexpected extra or missing node fails the
    // comparison.
    QStringList lines;
    for (const QJsonValue value : machine.value(QStringLiteral("deviceNodes")).toArray()) {
        const QJsonObject object = value.toObject();
        // A node without a driver INF shows "-", as in "ROOT\ZOLVVIRTUALAUDIOV1\0000 - problem
        // 28".
        const QString inf = object.value(QStringLiteral("driverInf")).toString(QStringLiteral("-"));
        // Running needs both the exact started flags and problem 0. A phantom node has status 0
        // and problem 0, so it is listed as "problem 0" rather than as running.
        const bool running = object.value(QStringLiteral("status")).toInt() == kStarted && object.value(QStringLiteral("problem")).toInt() == 0;
        lines << QStringLiteral("%1 %2 %3").arg(object.value(QStringLiteral("instanceId")).toString(), inf,
                                                running ? QStringLiteral("running")
                                                        : QStringLiteral("problem %1").arg(object.value(QStringLiteral("problem")).toInt()));
    }
    return lines;
}

// Finds a node by its exact instance id, case included. When there is none the result is an empty
// object, whose members read as empty strings and zeros, so a check for zero restarts does not by
// itself show that the node exists.
QJsonObject nodeOf(const QJsonObject &machine, const QString &id)
{
    for (const QJsonValue value : machine.value(QStringLiteral("deviceNodes")).toArray())
        if (value.toObject().value(QStringLiteral("instanceId")).toString() == id)
            return value.toObject();
    return {};
}

// The same lookup for endpoints, again with an empty object when the id is not there.
QJsonObject endpointOf(const QJsonObject &machine, const QString &id)
{
    for (const QJsonValue value : machine.value(QStringLiteral("endpoints")).toArray())
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    return {};
}

// Reads a string value from the machine's registry. An empty result can mean a missing key, a
// missing value or an empty one; `exists` separates the first case, since it tells whether the key
// is there and says nothing about the value.
QString registryValue(const QJsonObject &machine, const QString &path, const QString &name, bool *exists = nullptr)
{
    for (const QJsonValue value : machine.value(QStringLiteral("registry")).toObject().value(QStringLiteral("keys")).toArray()) {
        const QJsonObject key = value.toObject();
        // Registry paths compare without regard to case, as Windows does, while the value name is
        // looked up as an exact JSON key. The expected values therefore have to spell "Name" and
        // "Description" as the program writes them.
        if (key.value(QStringLiteral("path")).toString().compare(path, Qt::CaseInsensitive) == 0) {
            if (exists)
                *exists = true;
            return key.value(QStringLiteral("values")).toObject().value(name).toString();
        }
    }
    if (exists)
        *exists = false;
    return {};
}

// What one run leaves behind: its exit code and output, the diagnostic file, the machine read back
// from disk and the published INF names. The code stays -1 when the simulated machine could not be
// opened, a value no row expects.
struct Outcome {
    int code = -1;
    QString out;
    QString err;
    QString diagnostic;
    // Kept apart from the text because a file that was never written and a file that is empty both
    // give an empty string.
    bool diagnosticWritten = false;
    QJsonObject machine;
    QStringList published;
};

// A machine in a folder of its own: the packages, their trusted catalogs, the INF folder with the
// vendor's published package as oem5.inf.
class Rig
{
public:
    Rig()
    {
        // The folders have to exist before package() is called, because it opens files in them and
        // creates no folder itself.
        QDir(m_dir.path()).mkpath(QStringLiteral("inf"));
        QDir(m_dir.path()).mkpath(QStringLiteral("own"));
        QDir(m_dir.path()).mkpath(QStringLiteral("two"));
        QDir(m_dir.path()).mkpath(QStringLiteral("cable"));
        // Each call writes an INF with its catalog and adds the catalog to the trusted list, which
        // machine() later copies into every description. All packages therefore have to be made
        // here, before the first machine is described.
        m_own = package(QStringLiteral("own/zolv.inf"), ownInf(), QStringLiteral("own/ZolvVirtualAudio.cat"));
        // A second models section for the same hardware id makes this package offer two compatible
        // drivers, which binding has to refuse. Its bytes differ from the own package, so it has a
        // catalog hash of its own.
        m_two = package(QStringLiteral("two/zolv.inf"), ownInf("[Zolv.NTamd64.10.0...19041]\n\"Zolv Virtual Audio\"=Install, Root\\ZolvVirtualAudioV1\n"),
                        QStringLiteral("two/ZolvVirtualAudio.cat"));
        // The next call publishes the same bytes as oem5.inf. Installing this package therefore
        // ends on oem5.inf instead of a new number, which is why the cable rows expect oem5.inf
        // where the own driver's rows expect oem1.inf.
        m_cable = package(QStringLiteral("cable/vbcable.inf"), cableInf(), QStringLiteral("cable/vbaudio_cable64_win10.cat"));
        package(QStringLiteral("inf/oem5.inf"), cableInf(), QStringLiteral("inf/vbaudio_cable64_win10.cat"));
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The common start: an administrator, the rig's INF folder, the trusted catalogs and the given
    // nodes. `extra` is laid over it, so a row can take the rights away with {"administrator",
    // false}.
    QJsonObject machine(const QJsonArray &nodes, const QJsonObject &extra = {}) const
    {
        return merged(QJsonObject{{QStringLiteral("administrator"), true}, {QStringLiteral("windowsInfFolder"), path(QStringLiteral("inf"))},
                                  {QStringLiteral("trustedCatalogs"), m_trusted}, {QStringLiteral("deviceNodes"), nodes}},
                      extra);
    }

    // Replaces the machine's file completely. Nothing of an earlier run's nodes, endpoints or
    // registry stays, while the INF folder beside it keeps what that run published or removed.
    void writeWorld(const QJsonObject &description) const
    {
        QFile file(path(QStringLiteral("world.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(description).toJson());
    }

    // A file that cannot be opened or parsed gives an empty object, so comparisons of nodes or
    // names then fail on missing values.
    QJsonObject readWorld() const
    {
        QFile file(path(QStringLiteral("world.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // "@own", "@two" and "@cable" stand for the packages' INF paths.
    Outcome run(QStringList arguments, const QJsonObject &description, bool diagnostic = true) const
    {
        // The list was passed by value, so it can be changed in place. Only an argument that
        // equals one of the three marks exactly is replaced; instance ids and options go through
        // as written.
        for (QString &argument : arguments)
            argument = argument == QLatin1String("@own") ? m_own
                : argument == QLatin1String("@two")      ? m_two
                : argument == QLatin1String("@cable")    ? m_cable
                                                         : argument;
        const QString diagnosticPath = path(QStringLiteral("diagnostic.txt"));
        // A test may run the same rig several times. Without this removal a run that writes no
        // diagnostic would be credited with the file of the one before.
        QFile::remove(diagnosticPath);
        if (diagnostic)
            arguments << QStringLiteral("--diagnostic") << diagnosticPath;
        // The machine is written from the description before each run, so successive calls of
        // run() do not build on each other's devices. programRunsKeepTheMachine() leaves this
        // function out for that reason.
        writeWorld(description);
        Outcome outcome;
        {
            // The inner block ends the simulated machine before its file is read back. The clock
            // is declared first and so destroyed last, after the machine that was given a pointer
            // to it.
            zolv::platform::host::VirtualClock clock;
            QString error;
            std::unique_ptr<DeviceWorld> world = simulatedDeviceWorld(path(QStringLiteral("world.json")), &error, &clock);
            if (!world) {
                // A machine that cannot be opened ends here with code -1 and the reason in `err`,
                // which the tables compare first, so the reason shows in the test's failure.
                outcome.err = error;
                return outcome;
            }
            // Both callbacks append, so text written in several pieces is compared as one string,
            // in the order it was written within each stream.
            const DeviceConsole console{[&](const QString &text) { outcome.out += text; },
                                        [&](const QString &text) { outcome.err += text; }};
            outcome.code = deviceControlMain(arguments, *world, console);
            QString reason;
            // A failure to save the machine is added to `err`. Since each row states the full
            // error text, it cannot pass unnoticed.
            if (world->persist(&reason) != 0)
                outcome.err += reason;
        }
        outcome.machine = readWorld();
        QFile file(diagnosticPath);
        outcome.diagnosticWritten = file.open(QIODevice::ReadOnly);
        if (outcome.diagnosticWritten)
            outcome.diagnostic = QString::fromUtf8(file.readAll());
        // Sorted by name, so the list can be compared as a whole. The rig's own oem5.inf is in it
        // from the start; a cable removal with its package takes it away.
        outcome.published = QDir(path(QStringLiteral("inf"))).entryList({QStringLiteral("oem*.inf")}, QDir::Files, QDir::Name);
        return outcome;
    }

    // The naming pass itself over a described machine, as often as asked with one recovery flag
    // (or with neither sink nor flag, as the desktop calls it); the results and messages.
    QJsonObject pass(const QJsonObject &description, int passes, bool desktop, QList<int> &results, QStringList &messages) const
    {
        // The passes share one machine, which is written once before the first of them and saved
        // after the last. What the first pass renames or restarts is what the second one finds.
        writeWorld(description);
        {
            zolv::platform::host::VirtualClock clock;
            QString error;
            std::unique_ptr<DeviceWorld> world = simulatedDeviceWorld(path(QStringLiteral("world.json")), &error, &clock);
            // Returns with no results and no messages, so the caller's comparison with the
            // expected lists fails.
            if (!world)
                return {};
            const endpoints::EndpointNamingServices services = namingServicesOf(*world);
            // One flag for all passes. It records that the single recovery restart has been used,
            // so a second pass over a still hidden endpoint has to report that instead of
            // restarting again.
            bool recovery = false;
            for (int index = 0; index < passes; ++index) {
                // A fresh message for each pass, so text from the first cannot show up in the
                // second's entry. In the desktop's form no address is handed over, the string
                // stays empty, and those rows expect "" even where the result is -1.
                QString sink;
                results << endpoints::prepareVbCableEndpoints(services, desktop ? nullptr : &sink, desktop ? nullptr : &recovery);
                messages << sink;
            }
            QString reason;
            world->persist(&reason);
        }
        return readWorld();
    }

private:
    // Writes a package and makes it trusted in two links: the catalog holds the SHA-256 of the
    // INF, and the trusted list holds the SHA-256 of the catalog. Any change to the INF text
    // changes both, so they are computed here rather than written down.
    QString package(const QString &name, const QByteArray &inf, const QString &catalogName)
    {
        QFile file(path(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(inf);
        // Closing puts the INF on disk before anything reads it through another file object. The
        // catalog's file closes at the end of the function.
        file.close();
        const QByteArray catalog = "catalog\n" + QCryptographicHash::hash(inf, QCryptographicHash::Sha256).toHex() + "\n";
        QFile catalogFile(path(catalogName));
        if (catalogFile.open(QIODevice::WriteOnly))
            catalogFile.write(catalog);
        // The hash of the whole catalog, not of the INF. The two copies of the cable's package
        // have the same bytes, so their hash is in the list twice.
        m_trusted.append(QString::fromLatin1(QCryptographicHash::hash(catalog, QCryptographicHash::Sha256).toHex()));
        return path(name);
    }

    // Deletes the folder together with the rig, so every rig starts without published packages,
    // diagnostics or a saved machine from another test. It is the first member and thus exists
    // before the constructor's body fills it.
    QTemporaryDir m_dir;
    QJsonArray m_trusted;
    QString m_own;
    QString m_two;
    QString m_cable;
};

// The receipt exactly as the program prints it, ending in a line feed. JSON doubles each
// backslash, so ROOT\ZOLVVIRTUALAUDIOV1\0000 becomes ROOT\\ZOLVVIRTUALAUDIOV1\\0000. The id is
// copied first because replace() changes the string it is called on.
QString receipt(const QString &id, bool reboot)
{
    return QStringLiteral("{\"schemaVersion\":1,\"createdInstanceId\":\"%1\",\"rebootRequired\":%2}\n")
        .arg(QString(id).replace(QStringLiteral("\\"), QStringLiteral("\\\\")), reboot ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

// Most tests here come as a pair: a "_data" function fills a table and the function of the same
// name runs once per row. The static helpers stand outside the private slots, so Qt Test does not
// take them for tests.
class TestDeviceControlChanges : public QObject
{
    Q_OBJECT

    // The columns every command table shares.
    static void commandColumns()
    {
        // The rows stream their values in this order, and QFETCH finds them by these names. A new
        // column has to be added to every row of all three command tables and to
        // compareCommandRow().
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QJsonObject>("description"); // merged into the machine of the rig
        QTest::addColumn<QJsonArray>("nodes");
        // The exit codes the rows use: 0 for done, 3 for missing administrator rights, 4 for
        // devices or receipts the command refuses or cannot put in order, 5 for an operation that
        // failed or a device that did not become ready, and 6 when Windows has to restart.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QStringList>("after");    // the machine's nodes as summary() gives them
        QTest::addColumn<QString>("diagnostic");   // empty: not looked at
    }

    // Takes the current row's columns and runs them on the caller's rig. The rig comes from
    // outside because removal() has to put published packages into its folder before the run.
    static Outcome runCommandRow(Rig &rig)
    {
        QFETCH(QStringList, arguments);
        QFETCH(QJsonObject, description);
        QFETCH(QJsonArray, nodes);
        return rig.run(arguments, rig.machine(nodes, description));
    }

    // Compares the row with what the run left. The error text comes first, so a run that failed
    // unexpectedly shows its own message before a bare difference in exit codes. An empty expected
    // diagnostic skips that comparison.
    static void compareCommandRow(const Outcome &outcome)
    {
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QStringList, after);
        QFETCH(QString, diagnostic);
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.out, out);
        QCOMPARE(outcome.code, code);
        QCOMPARE(summary(outcome.machine), after);
        if (!diagnostic.isEmpty())
            QCOMPARE(outcome.diagnostic, diagnostic);
    }

private slots:
    // Creation, restoration, installation and binding, each from the common start.
    void creationAndBinding_data()
    {
        commandColumns();
        // The cable's endpoints before it has ever run: no names, and state 4 instead of 1. They
        // are tied to kCable0, the id the new node will get, so a ready result means the run
        // itself named them and they became active.
        const QJsonObject cable = cableEndpoints(kCable0, QString(), 4);
        // The result of a successful binding of the own package. It is new to the INF folder,
        // where only oem5.inf is present, and is published as oem1.inf.
        const QString created = QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000 oem1.inf running");
        QTest::newRow("create, none present") << QStringList{"create", "@own"} << QJsonObject() << QJsonArray() << 0 << receipt(kOwn0, false)
                                              << QString() << QStringList{created} << QString();
        // The node keeps oem3.inf, which shows that `create` did not bind the newer package to the
        // device it found.
        QTest::newRow("create, one managed device")
            << QStringList{"create", "@own"} << QJsonObject() << QJsonArray{ownNode(kOwn0)} << 4 << QString()
            << "Create-only request found an existing Zolv device; no update performed.\n" << QStringList{kOwn0 + " oem3.inf running"}
            << "Create-only operation found an existing device; no update was performed.";
        // The id is asked for in lower case and comes back that way in both the receipt and the
        // node, so the program hands the requested id on without changing its case.
        QTest::newRow("restore, the id granted")
            << QStringList{"restore", "@own", "root\\zolvvirtualaudiov1\\0003"} << QJsonObject() << QJsonArray() << 0
            << receipt(QStringLiteral("root\\zolvvirtualaudiov1\\0003"), false) << QString()
            << QStringList{"root\\zolvvirtualaudiov1\\0003 oem1.inf running"} << QString();
        // The machine registers the device under \0009 although \0003 was asked for. The run must
        // treat that as a failure and leave no node behind under either id.
        QTest::newRow("restore, another id given")
            << QStringList{"restore", "@own", "ROOT\\ZOLVVIRTUALAUDIOV1\\0003"}
            << QJsonObject{{"assignsInstanceId", "ROOT\\ZOLVVIRTUALAUDIOV1\\0009"}} << QJsonArray() << 5 << QString()
            << "Windows device operation failed during create root audio device node; Win32 error=13\n" << QStringList() << QString();
        // A device in failed start still counts as existing, so restoring it is refused and its
        // driver stays as it was.
        QTest::newRow("restore, the device still there")
            << QStringList{"restore", "@own", kOwn0} << QJsonObject() << QJsonArray{ownNode(kOwn0, kFailedFlags, 10)} << 4 << QString()
            << "Create-only request found an existing Zolv device; no update performed.\n" << QStringList{kOwn0 + " oem3.inf problem 10"}
            << QString();
        // Both models sections of "@two" match the hardware id, so the driver choice is not
        // unique. The run fails with Win32 error 13, and the empty node list shows that the node
        // it had registered was taken away again.
        QTest::newRow("two compatible drivers: the new node goes")
            << QStringList{"create", "@two"} << QJsonObject() << QJsonArray() << 5 << QString()
            << "Windows device operation failed during stage and bind signed audio driver; Win32 error=13\n" << QStringList() << QString();
        // The node is already registered when installDevice fails with 1450, so the rollback has
        // to remove it. The error reported is the binding's and not one from the rollback.
        QTest::newRow("binding fails: the new node goes")
            << QStringList{"create", "@own"} << QJsonObject{{"newNodeFailCalls", QJsonObject{{"installDevice", 1450}}}} << QJsonArray() << 5
            << QString() << "Windows device operation failed during stage and bind signed audio driver; Win32 error=1450\n" << QStringList()
            << QString();
        // Both steps fail here, the binding with 1450 and the rollback with 1234, and both are
        // told, the rollback first. The node is left without a driver, hence the "-" in its line.
        QTest::newRow("rollback refused: the node stays registered")
            << QStringList{"create", "@own"} << QJsonObject{{"newNodeFailCalls", QJsonObject{{"installDevice", 1450}, {"remove", 1234}}}}
            << QJsonArray() << 5 << QString()
            << "Rollback of the new root device failed: 1234\nWindows device operation failed during stage and bind signed audio driver; Win32 error=1450\n"
            << QStringList{kOwn0 + " - problem 28"} << QString();
        // The scripted failure of "remove" is a tripwire. Registration failed, so there is no node
        // to remove; if the run tried a rollback all the same, its 1234 line would appear in the
        // expected error text.
        QTest::newRow("registration fails: nothing to roll back")
            << QStringList{"create", "@own"} << QJsonObject{{"newNodeFailCalls", QJsonObject{{"register", 5}, {"remove", 1234}}}} << QJsonArray()
            << 5 << QString() << "Windows device operation failed during register root audio device node; Win32 error=5\n" << QStringList()
            << QString();
        // `install` updates in place: the same instance goes from oem3.inf in problem 10 to
        // oem1.inf and running, and no second node appears.
        QTest::newRow("install, one device")
            << QStringList{"install", "@own"} << QJsonObject() << QJsonArray{ownNode(kOwn0, kFailedFlags, 10)} << 0
            << "Driver package staged and Zolv device started; verify driver version and capture endpoints.\n" << QString()
            << QStringList{created} << QString();
        // The binding reaches both devices before they are counted, so both end on oem1.inf
        // although the run reports failure. Nothing is rolled back, and the diagnostic says the
        // devices are kept.
        QTest::newRow("install, two managed devices")
            << QStringList{"install", "@own"} << QJsonObject() << QJsonArray{ownNode(kOwn0), ownNode(kOwn1, kFailedFlags, 10)} << 5 << QString()
            << "Driver installation did not expose one Zolv device.\n" << QStringList{created, kOwn1 + " oem1.inf running"}
            << "Driver binding completed but the device inventory was not exactly one; installed node retained for diagnosis.";
        QTest::newRow("install asks for a restart")
            << QStringList{"install", "@own"} << QJsonObject{{"asksForRestart", QJsonArray{"installDriver"}}} << QJsonArray{ownNode(kOwn0)} << 6
            << "Driver package staged; reboot required.\n" << QString() << QStringList{created} << QString();
        QTest::newRow("cable, created, named and verified")
            << QStringList{"create", "@cable", "--vb-cable"} << cable << QJsonArray() << 0 << receipt(kCable0, false) << QString()
            << QStringList{kCable0 + " oem5.inf running"} << kReady;
        // The cable is created disabled and enabled afterwards. When enabling asks for a restart
        // the node still shows problem 22, yet the receipt is printed with rebootRequired true, so
        // the caller learns the new id along with exit code 6.
        QTest::newRow("cable, enabling asks for a restart")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"newNode", QJsonObject{{"asksForRestart", QJsonArray{"enable"}}}}})
            << QJsonArray() << 6 << receipt(kCable0, true) << QString() << QStringList{kCable0 + " oem5.inf problem 22"} << QString();
        // The scripted 0x33 is the CONFIGRET=51 of the message, which also gives it as Win32 error
        // 5. Unlike a failed binding, a refused enabling leaves the node in place.
        QTest::newRow("cable, enabling refused")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"newNodeFailCalls", QJsonObject{{"enable", 0x33}}}})
            << QJsonArray() << 5 << QString() << "Windows device operation failed during enable VB-CABLE device; CONFIGRET=51; Win32 error=5\n"
            << QStringList{kCable0 + " oem5.inf problem 22"} << QString();
        // The device never starts, so the wait runs its full 15000 ms on the virtual clock. The
        // explanation goes to the diagnostic file alone, both output streams stay empty, and the
        // node is kept.
        QTest::newRow("cable, stays in failed start")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"newNode", QJsonObject{{"staysInFailedStart", true}}}})
            << QJsonArray() << 5 << QString() << QString() << QStringList{kCable0 + " oem5.inf problem 10"}
            << "Audio driver was installed but did not become ready within 15000 ms during wait for audio device to start; retained for "
               "repair instead of creating a duplicate. instance=ROOT\\VBAUDIOVACWDM\\0000 CONFIGRET=0 flags=7170 problem=10";
        // This device leaves failed start after one property change, so the restart made during
        // the wait is enough and the run goes on to naming and the ready line.
        QTest::newRow("cable, failed start mended by the restart")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"newNode", QJsonObject{{"failedStartUntilPropertyChange", true}}}})
            << QJsonArray() << 0 << receipt(kCable0, false) << QString() << QStringList{kCable0 + " oem5.inf running"} << kReady;
        // Here the restart made during the wait asks for Windows to be restarted. The exit code is
        // 6 as above, but no receipt is printed and the node is still in problem 10.
        QTest::newRow("cable, the restart asks for a Windows restart")
            << QStringList{"create", "@cable", "--vb-cable"}
            << merged(cable, {{"newNode", QJsonObject{{"staysInFailedStart", true}, {"asksForRestart", QJsonArray{"propertyChange"}}}}})
            << QJsonArray() << 6 << QString() << QString() << QStringList{kCable0 + " oem5.inf problem 10"} << QString();
        // For the cable, missing rights give exit code 3 and no text, while the own device's row
        // below prints a message as well. Both are part of what a caller sees.
        QTest::newRow("cable without rights, none present")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"administrator", false}}) << QJsonArray() << 3 << QString()
            << QString() << QStringList() << QString();
        QTest::newRow("own without rights") << QStringList{"create", "@own"} << QJsonObject{{"administrator", false}} << QJsonArray() << 3
                                            << QString() << "Administrator rights are required.\n" << QStringList() << QString();
        // The check of foreign devices comes before the check of rights: without administrator
        // rights the answer is still 4 and not 3. The INF oem9.inf is not in the rig's folder, so
        // the device's package cannot be verified.
        QTest::newRow("cable beside an unverified compatible device, without rights")
            << QStringList{"create", "@cable", "--vb-cable"} << merged(cable, {{"administrator", false}})
            << QJsonArray{cableNode(kVendor, kStarted, 0, QStringLiteral("oem9.inf"))} << 4 << QString()
            << "An unmanaged VB-CABLE-compatible device is present; refusing installation that could affect other audio hardware.\n"
            << QStringList{kVendor + " oem9.inf running"}
            << "VB-CABLE device identity or installed signed package could not be verified; no duplicate device was created.";
        QTest::newRow("bind") << QStringList{"bind", "@own", kOwn0, "OEM3.INF"} << QJsonObject() << QJsonArray{ownNode(kOwn0, kFailedFlags, 10)} << 0
                              << "{\"schemaVersion\":1,\"boundInstanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"previousDriverInf\":\"oem3.inf\","
                                 "\"driverInf\":\"oem1.inf\",\"driverVersion\":\"1.2.3.4\",\"rebootRequired\":false}\n"
                              << QString() << QStringList{created} << QString();
        // The INF name acts as a receipt of the state the caller saw last. With oem7.inf given and
        // oem3.inf installed the binding is refused, and the node keeps its driver.
        QTest::newRow("bind, another OEM INF name") << QStringList{"bind", "@own", kOwn0, "oem7.inf"} << QJsonObject() << QJsonArray{ownNode(kOwn0)}
                                                   << 4 << QString() << "Current device or Driver Store receipt changed; binding refused.\n"
                                                   << QStringList{kOwn0 + " oem3.inf running"} << QString();
        QTest::newRow("bind, no device") << QStringList{"bind", "@own", kOwn0, "oem3.inf"} << QJsonObject() << QJsonArray() << 4 << QString()
                                         << "Binding requires one existing Zolv device; no device created.\n" << QStringList() << QString();
    }

    void creationAndBinding()
    {
        // A rig for each row, so a package published by one row cannot change the oem number
        // another row expects.
        Rig rig;
        const Outcome outcome = runCommandRow(rig);
        compareCommandRow(outcome);
    }

    // A cable node in failed start gets one property-change restart, two seconds into the wait;
    // the own device never does.
    void failedStartRestartsOnce()
    {
        Rig rig;
        // Applied to both devices, so the only difference between the two runs is which device
        // they create.
        const QJsonObject stays{{"newNode", QJsonObject{{"staysInFailedStart", true}}}};
        const Outcome cable = rig.run({"create", "@cable", "--vb-cable"}, rig.machine({}, merged(cableEndpoints(kCable0, {}, 4), stays)));
        const QJsonObject cableNodeAfter = nodeOf(cable.machine, kCable0);
        QCOMPARE(cableNodeAfter.value("propertyChanges").toInt(), 1);
        // The restart is due at 2000 ms of virtual time. The upper bound allows for the polling
        // step that notices it: even with a 150 ms poll it falls by 2150, below 2200.
        QVERIFY(cableNodeAfter.value("lastPropertyChangeMs").toInteger() >= 2000);
        QVERIFY(cableNodeAfter.value("lastPropertyChangeMs").toInteger() < 2200);
        // The second run starts from a freshly written machine, so it sees nothing of the cable
        // node that the first one left in failed start.
        const Outcome own = rig.run({"create", "@own"}, rig.machine({}, stays));
        QCOMPARE(own.code, 5);
        // A node that was never restarted has no counter, and the default 0 covers that. The exit
        // code before it shows that the run got as far as waiting for the device.
        QCOMPARE(nodeOf(own.machine, kOwn0).value("propertyChanges").toInt(0), 0);
    }

    // The cable's names in the registry after an install, and a flush that fails.
    void cableRegistryNames()
    {
        Rig rig;
        const Outcome outcome = rig.run({"create", "@cable", "--vb-cable"}, rig.machine({}, cableEndpoints(kCable0, {}, 4)));
        QCOMPARE(outcome.code, 0);
        QCOMPARE(registryValue(outcome.machine, kCategories + kCategoryOut, "Name"), QStringLiteral("Zolv"));
        QCOMPARE(registryValue(outcome.machine, kCategories + kCategoryIn, "Name"), QStringLiteral("Zolv"));
        QCOMPARE(registryValue(outcome.machine, kCategories + kCategory16, "Name"), kSixteen);
        // The driver's own key ends in its number padded to four digits, so a driverKey of 1 gives
        // ...\0001\. The number is read from the machine because it is assigned when the driver is
        // bound.
        const QString driverKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\Class\\%1\\%2\\")
                                      .arg(kMedia, QString::number(nodeOf(outcome.machine, kCable0).value("driverKey").toInt()).rightJustified(4, u'0'));
        // Under the driver's key the names are written for four categories, the fourth of which
        // has no constant above. These are the device's own copies, apart from the global
        // MediaCategories keys checked before.
        const QList<std::pair<QString, QString>> rows{{"MediaCategories\\" + kCategoryOut, "Zolv"},
                                                      {"MediaCategories\\" + kCategoryIn, "Zolv"},
                                                      {"MediaCategories\\" + kCategory16, kSixteen},
                                                      {"MediaCategories\\{DFF21CE1-F70F-11D0-B917-00A0C9223196}", "Zolv"}};
        for (const auto &[subkey, name] : rows)
            QCOMPARE(registryValue(outcome.machine, driverKey + subkey, "Name"), name);
        // Endpoints are named "Zolv", but the adapter keeps "VB-CABLE": in both wdmaud.drv
        // descriptions here and in the device's friendly name below.
        QCOMPARE(registryValue(outcome.machine, driverKey + "Drivers\\wave\\wdmaud.drv", "Description"), QStringLiteral("VB-CABLE"));
        QCOMPARE(registryValue(outcome.machine, driverKey + "Drivers\\mixer\\wdmaud.drv", "Description"), QStringLiteral("VB-CABLE"));
        QCOMPARE(nodeOf(outcome.machine, kCable0).value("friendlyName").toString(), QStringLiteral("VB-CABLE"));
        // The cable named its endpoints from those names when it started.
        QCOMPARE(endpointOf(outcome.machine, kCaptureId).value("name").toString(), QStringLiteral("Zolv"));

        // A failing flush: the same outcome, only the diagnostic file tells (the enable's restart
        // answer ends the run before the wait writes its own line).
        const QJsonObject restart{{"newNode", QJsonObject{{"asksForRestart", QJsonArray{"enable"}}}}};
        // The key exists beforehand so that its flush can be made to fail with 1006. Apart from
        // this key the two runs below start from the same machine.
        const QJsonObject flushing{{"registry", QJsonObject{{"keys", QJsonArray{QJsonObject{{"path", kCategories + kCategoryIn}, {"flushFails", 1006}}}}}}};
        const Outcome plain = rig.run({"create", "@cable", "--vb-cable"}, rig.machine({}, merged(cableEndpoints(kCable0, {}, 4), restart)));
        const Outcome flushed = rig.run({"create", "@cable", "--vb-cable"},
                                        rig.machine({}, merged(merged(cableEndpoints(kCable0, {}, 4), restart), flushing)));
        QCOMPARE(flushed.code, plain.code);
        QCOMPARE(flushed.out, plain.out);
        QCOMPARE(flushed.err, plain.err);
        // The value is there although flushing it failed, so the failure concerns the flush and
        // the write itself still counts.
        QCOMPARE(registryValue(flushed.machine, kCategories + kCategoryIn, "Name"), QStringLiteral("Zolv"));
        // The line the program writes at its start. The plain run ends at the enable's restart
        // answer without writing another, and this shows that the flush message in the next
        // comparison comes from the flush alone.
        QCOMPARE(plain.diagnostic, QStringLiteral("Zolv device helper started; operation has not completed."));
        QCOMPARE(flushed.diagnostic, "VB-CABLE MediaCategories RegFlushKey soft-fail Win32=1006 path=" + kCategories + kCategoryIn);
    }

    // `ensure` in each state it tells apart.
    void ensureStates_data()
    {
        commandColumns();
        // The same sentence is printed for the own device and for the cable, so the rows of both
        // share it even though its text names the cable.
        const QString repaired = QStringLiteral("One running VB-CABLE root device is ready; duplicate devices were removed if present.\n");
        const QJsonObject vendorEndpoints = cableEndpoints(kVendor, QStringLiteral("CABLE Input"));
        const QJsonObject ownCable = cableEndpoints(kCable0, QStringLiteral("Zolv"));
        // Tied to the second instance id, for the row in which the first cable node is removed.
        // With endpoints of kCable0 there, the surviving device would have none to verify.
        const QJsonObject secondCable = cableEndpoints(kCable1, QStringLiteral("Zolv"));
        // The node stays on oem3.inf even though a different package was named on the command
        // line: a running own device is left as it is.
        QTest::newRow("own, running") << QStringList{"ensure", "@own"} << QJsonObject() << QJsonArray{ownNode(kOwn0)} << 0
                                      << "Zolv device is ready; optional endpoint display changes were checked. No driver changes were made.\n"
                                      << QString() << QStringList{kOwn0 + " oem3.inf running"} << QString();
        // With no device present `ensure` does what `create` does, down to the printed receipt.
        QTest::newRow("own, none") << QStringList{"ensure", "@own"} << QJsonObject() << QJsonArray() << 0 << receipt(kOwn0, false) << QString()
                                   << QStringList{kOwn0 + " oem1.inf running"} << QString();
        // Rights are needed even when the device already runs. In that case the refusal is silent,
        // whereas with no device present, in the next row, it comes with a message.
        QTest::newRow("own, running, no rights") << QStringList{"ensure", "@own"} << QJsonObject{{"administrator", false}}
                                                 << QJsonArray{ownNode(kOwn0)} << 3 << QString() << QString()
                                                 << QStringList{kOwn0 + " oem3.inf running"} << QString();
        QTest::newRow("own, none, no rights") << QStringList{"ensure", "@own"} << QJsonObject{{"administrator", false}} << QJsonArray() << 3
                                              << QString() << "Administrator rights are required.\n" << QStringList() << QString();
        // The move from oem3.inf to oem1.inf shows that the device was bound again before the
        // wait. It stays in failed start, so the wait times out after 15000 ms; the flags 7170 in
        // the message are 0x1C02.
        QTest::newRow("own, failed start: bound again, waited for")
            << QStringList{"ensure", "@own"} << QJsonObject() << QJsonArray{ownNode(kOwn0, kFailedFlags, 10, "oem3.inf", {{"staysInFailedStart", true}})}
            << 5 << QString() << QString() << QStringList{kOwn0 + " oem1.inf problem 10"}
            << "Audio driver was installed but did not become ready within 15000 ms during enumerate existing audio devices; retained for "
               "repair instead of creating a duplicate. instance=ROOT\\ZOLVVIRTUALAUDIOV1\\0000 CONFIGRET=0 flags=7170 problem=10";
        // The running device is kept, not the first one in the list. It was not bound again
        // either, since it is still on oem3.inf.
        QTest::newRow("own, two, the second runs") << QStringList{"ensure", "@own"} << QJsonObject()
                                                   << QJsonArray{ownNode(kOwn0, kFailedFlags, 10), ownNode(kOwn1)} << 0 << repaired << QString()
                                                   << QStringList{kOwn1 + " oem3.inf running"} << QString();
        // With none running, the first node is the one kept. It is bound to the new package and
        // started, and the other is removed.
        QTest::newRow("own, two, none runs") << QStringList{"ensure", "@own"} << QJsonObject()
                                             << QJsonArray{ownNode(kOwn0, kFailedFlags, 10), ownNode(kOwn1, kFailedFlags, 10)} << 0 << repaired
                                             << QString() << QStringList{kOwn0 + " oem1.inf running"} << QString();
        // The duplicate is already gone from the node list, but the answer is 6, because Windows
        // has to restart before its removal is complete.
        QTest::newRow("own, a duplicate's removal asks for a restart")
            << QStringList{"ensure", "@own"} << QJsonObject()
            << QJsonArray{ownNode(kOwn0), ownNode(kOwn1, kFailedFlags, 10, "oem3.inf", {{"asksForRestart", QJsonArray{"uninstallDevice"}}})} << 6
            << "Duplicate VB-CABLE device cleanup requires a Windows restart.\n" << QString() << QStringList{kOwn0 + " oem3.inf running"}
            << QString();
        // A duplicate that cannot be removed leaves both nodes as they were. The Win32 error is
        // found in the diagnostic file, while the error stream has only the general sentence.
        QTest::newRow("own, a duplicate's removal fails")
            << QStringList{"ensure", "@own"} << QJsonObject()
            << QJsonArray{ownNode(kOwn0), ownNode(kOwn1, kFailedFlags, 10, "oem3.inf", {{"failCalls", QJsonObject{{"uninstallDevice", 5}}}})}
            << 4 << QString() << "Duplicate VB-CABLE devices could not be consolidated safely.\n"
            << QStringList{kOwn0 + " oem3.inf running", kOwn1 + " oem3.inf problem 10"} << "Duplicate VB-CABLE cleanup failed; Win32 error=5.";
        // On oem5.inf the device's package can be verified as the vendor's. Such a device is not
        // bound or removed; its endpoints are renamed and the wait confirms them.
        QTest::newRow("cable, verified vendor device running: naming only")
            << QStringList{"ensure", "@cable", "--vb-cable"} << vendorEndpoints
            << QJsonArray{cableNode(kVendor, kStarted, 0, "oem5.inf")} << 0 << QString() << QString() << QStringList{kVendor + " oem5.inf running"}
            << kReady;
        // A stopped vendor device is not repaired, in contrast to the cable under its own id in
        // this table's last row, which is bound again.
        QTest::newRow("cable, vendor device stopped")
            << QStringList{"ensure", "@cable", "--vb-cable"} << vendorEndpoints
            << QJsonArray{cableNode(kVendor, kFailedFlags, 10, "oem5.inf")} << 5 << QString() << QString()
            << QStringList{kVendor + " oem5.inf problem 10"}
            << "Existing vendor VB-CABLE root is not uniquely running; preserved without removal or duplicate creation.";
        // A cable node beside the vendor's is not treated as a duplicate to clean up, even though
        // the vendor's device runs. Both stay, and the run ends with 5.
        QTest::newRow("cable, vendor device not alone")
            << QStringList{"ensure", "@cable", "--vb-cable"} << vendorEndpoints
            << QJsonArray{cableNode(kVendor, kStarted, 0, "oem5.inf"), cableNode(kCable0)} << 5 << QString() << QString()
            << QStringList{kVendor + " oem5.inf running", kCable0 + " oem4.inf running"}
            << "Existing vendor VB-CABLE root is not uniquely running; preserved without removal or duplicate creation.";
        QTest::newRow("cable, unverified compatible device")
            << QStringList{"ensure", "@cable", "--vb-cable"} << vendorEndpoints << QJsonArray{cableNode(kVendor, kStarted, 0, "oem9.inf")} << 4
            << QString() << "An unmanaged VB-CABLE-compatible device is present; refusing installation that could affect other audio hardware.\n"
            << QStringList{kVendor + " oem9.inf running"} << QString();
        QTest::newRow("cable, one running, no rights") << QStringList{"ensure", "@cable", "--vb-cable"} << merged(ownCable, {{"administrator", false}})
                                                       << QJsonArray{cableNode(kCable0)} << 3 << QString() << QString()
                                                       << QStringList{kCable0 + " oem4.inf running"} << QString();
        QTest::newRow("cable, one running") << QStringList{"ensure", "@cable", "--vb-cable"} << ownCable << QJsonArray{cableNode(kCable0)} << 0
                                            << QString() << QString() << QStringList{kCable0 + " oem4.inf running"} << kReady;
        // The running second device is kept on oem4.inf and the first is removed. Nothing is
        // printed, unlike in the own device's matching row; the ready line is the only account of
        // the run.
        QTest::newRow("cable, two, the second runs")
            << QStringList{"ensure", "@cable", "--vb-cable"} << secondCable << QJsonArray{cableNode(kCable0, kFailedFlags, 10), cableNode(kCable1)}
            << 0 << QString() << QString() << QStringList{kCable1 + " oem4.inf running"} << kReady;
        // The stopped device goes from oem4.inf to oem5.inf, the already published copy of the
        // package. This is the one cable row in this table that prints the repair sentence.
        QTest::newRow("cable, one stopped: bound again, named, verified")
            << QStringList{"ensure", "@cable", "--vb-cable"} << ownCable << QJsonArray{cableNode(kCable0, kFailedFlags, 10)} << 0 << repaired
            << QString() << QStringList{kCable0 + " oem5.inf running"} << kReady;
    }

    void ensureStates()
    {
        Rig rig;
        const Outcome outcome = runCommandRow(rig);
        compareCommandRow(outcome);
    }

    // The vendor's device running alone: its endpoints get the product's names and nothing else
    // happens to it (no package published, none bound).
    void ensureOnlyRenamesTheVendorDevice()
    {
        Rig rig;
        const Outcome outcome = rig.run({"ensure", "@cable", "--vb-cable"},
                                        rig.machine({cableNode(kVendor, kStarted, 0, "oem5.inf")}, cableEndpoints(kVendor, "CABLE Input")));
        QCOMPARE(outcome.code, 0);
        // The folder holds the same single package as before the run, so nothing was published.
        QCOMPARE(outcome.published, QStringList{"oem5.inf"});
        QCOMPARE(nodeOf(outcome.machine, kVendor).value("driverVersion").toString(), QStringLiteral("1.0.0.0"));
        QCOMPARE(nodeOf(outcome.machine, kVendor).value("propertyChanges").toInt(0), 0);
        // Both endpoints began as "CABLE Input". The friendly name and the description both have
        // to change, while the adapter name stays as it was.
        for (const QString &id : {kCaptureId, kRenderId}) {
            const QJsonObject named = endpointOf(outcome.machine, id);
            QCOMPARE(named.value("name").toString(), QStringLiteral("Zolv"));
            QCOMPARE(named.value("facts").toObject().value("deviceDescription").toString(), QStringLiteral("Zolv"));
            QCOMPARE(named.value("facts").toObject().value("adapterName").toString(), QStringLiteral("VB-CABLE"));
        }
    }

    // Removal: refusals, the package through either call, the phantom beside the present device.
    void removal_data()
    {
        commandColumns();
        // A device Windows still remembers but that is not present: status 0, "present" false, and
        // a package of its own, oem1.inf, apart from the present device's oem2.inf.
        const QJsonObject phantomNode = ownNode(kOwn0, 0, 0, "oem1.inf", {{"present", false}});
        const QJsonObject presentNode = ownNode(kOwn1, kStarted, 0, "oem2.inf");
        // "publish" is an instruction to removal() below, which copies the own INF into the driver
        // store under these names before the run.
        const QJsonObject published{{"publish", QJsonArray{"oem1.inf", "oem2.inf"}}};
        // Rights are checked before the devices are counted, so the command fails with 3 even when
        // there is nothing to remove.
        QTest::newRow("no rights, none present") << QStringList{"remove"} << QJsonObject{{"administrator", false}} << QJsonArray() << 3 << QString()
                                                 << "Administrator rights are required.\n" << QStringList() << QString();
        // Removing what is already gone succeeds with 0, so the command can be repeated.
        QTest::newRow("own, none") << QStringList{"remove"} << QJsonObject() << QJsonArray() << 0 << "Zolv root audio device is already absent.\n"
                                   << QString() << QStringList() << QString();
        QTest::newRow("cable, none") << QStringList{"remove", "--vb-cable"} << QJsonObject() << QJsonArray() << 0
                                     << "VB-CABLE root device is already absent; no active device required removal.\n" << QString()
                                     << QStringList() << QString();
        // `remove` refuses two present devices and touches neither, while `ensure` would reduce
        // them to one.
        QTest::newRow("two") << QStringList{"remove"} << QJsonObject() << QJsonArray{ownNode(kOwn0), ownNode(kOwn1)} << 4 << QString()
                             << "Duplicate Zolv devices found; refusing removal.\n"
                             << QStringList{kOwn0 + " oem3.inf running", kOwn1 + " oem3.inf running"} << QString();
        // Without a driver INF there is no package to look for, so the message speaks of the
        // device alone.
        QTest::newRow("no driver INF") << QStringList{"remove"} << QJsonObject() << QJsonArray{node(kOwn0, "Root\\ZolvVirtualAudioV1")} << 0
                                       << "Zolv root audio device removed.\n" << QString() << QStringList() << QString();
        QTest::newRow("no driver INF, the removal asks for a restart")
            << QStringList{"remove"} << QJsonObject()
            << QJsonArray{node(kOwn0, "Root\\ZolvVirtualAudioV1", kStarted, 0, {}, {{"asksForRestart", QJsonArray{"uninstallDevice"}}})} << 6
            << "Zolv device removal needs reboot.\n" << QString() << QStringList() << QString();
        QTest::newRow("device and package") << QStringList{"remove", kOwn0} << published << QJsonArray{ownNode(kOwn0, kStarted, 0, "oem1.inf")} << 0
                                            << "Zolv root audio device and driver package removed.\n" << QString() << QStringList() << QString();
        QTest::newRow("no DiUninstallDriverW: the older call") << QStringList{"remove"} << merged(published, {{"hasUninstallDriver", false}})
                                                               << QJsonArray{ownNode(kOwn0, kStarted, 0, "oem1.inf")} << 0
                                                               << "Zolv root audio device and driver package removed.\n" << QString()
                                                               << QStringList() << QString();
        // The older call succeeds after the newer one failed, so the output is that of a full
        // removal. The failure is kept in the diagnostic file.
        QTest::newRow("DiUninstallDriverW fails: the older call")
            << QStringList{"remove"} << merged(published, {{"failCalls", QJsonObject{{"uninstallDriver", 5}}}})
            << QJsonArray{ownNode(kOwn0, kStarted, 0, "oem1.inf")} << 0 << "Zolv root audio device and driver package removed.\n" << QString()
            << QStringList() << "DiUninstallDriverW failed after device removal; Win32 error=5.";
        // The device is gone even though its package could not be removed, so the exit code is
        // still 0 and the message says which part is left. The diagnostic holds the second
        // failure, 32, in place of the first one's 5.
        QTest::newRow("both package calls fail")
            << QStringList{"remove"} << merged(published, {{"failCalls", QJsonObject{{"uninstallDriver", 5}, {"uninstallOemInf", 32}}}})
            << QJsonArray{ownNode(kOwn0, kStarted, 0, "oem1.inf")} << 0
            << "Zolv root audio device removed; driver package cleanup did not complete.\n" << QString() << QStringList()
            << "SetupUninstallOEMInfW failed after device removal; Win32 error=32.";
        // The id on the command line has to match the installed device. With \0001 given and \0000
        // present nothing is removed.
        QTest::newRow("another instance than the receipt's") << QStringList{"remove", kOwn1} << QJsonObject() << QJsonArray{ownNode(kOwn0)} << 4
                                                             << QString() << "Installed Zolv instance differs from the transaction receipt; no device removed.\n"
                                                             << QStringList{kOwn0 + " oem3.inf running"} << QString();
        // A phantom does not count as a second device, so there is no refusal as in the row with
        // two present ones. It stays in the list, shown as "problem 0" because its status is not
        // the started value.
        QTest::newRow("present beside an older phantom") << QStringList{"remove"} << published << QJsonArray{phantomNode, presentNode} << 0
                                                         << "Zolv root audio device and driver package removed.\n" << QString()
                                                         << QStringList{kOwn0 + " oem1.inf problem 0"} << QString();
        QTest::newRow("present beside an older phantom, the receipt's id")
            << QStringList{"remove", kOwn1} << published << QJsonArray{phantomNode, presentNode} << 0
            << "Zolv root audio device and driver package removed.\n" << QString() << QStringList{kOwn0 + " oem1.inf problem 0"} << QString();
        QTest::newRow("cable and its package") << QStringList{"remove", "--vb-cable"} << QJsonObject() << QJsonArray{cableNode(kCable0, kStarted, 0, "oem5.inf")}
                                               << 0 << "VB-CABLE root audio device and driver package removed.\n" << QString() << QStringList()
                                               << QString();
        // Here oem1.inf is a copy of the own driver's package and not the cable's. The device is
        // removed, but the message leaves the package out, in contrast to the row above.
        QTest::newRow("cable, its package not the vendor's") << QStringList{"remove", "--vb-cable"} << published
                                                             << QJsonArray{cableNode(kCable0, kStarted, 0, "oem1.inf")} << 0
                                                             << "VB-CABLE root audio device removed.\n" << QString() << QStringList() << QString();
    }

    void removal()
    {
        // The packages have to be in the folder before the run. Rows without a "publish" member
        // give an empty list, so nothing is copied for them.
        Rig rig;
        QFETCH(QJsonObject, description);
        // "publish": copies of the own package already in the driver store.
        for (const QJsonValue name : description.value("publish").toArray())
            QVERIFY(QFile::copy(rig.path("own/zolv.inf"), rig.path("inf/" + name.toString())));
        const Outcome outcome = runCommandRow(rig);
        compareCommandRow(outcome);
    }

    // The phantom's own package stays in the store when the present device and its package go.
    void removalKeepsThePhantomsPackage()
    {
        Rig rig;
        for (const QString name : {"oem1.inf", "oem2.inf"})
            QVERIFY(QFile::copy(rig.path("own/zolv.inf"), rig.path("inf/" + name)));
        const Outcome outcome = rig.run({"remove"}, rig.machine({ownNode(kOwn0, 0, 0, "oem1.inf", {{"present", false}}), ownNode(kOwn1, kStarted, 0, "oem2.inf")}));
        QCOMPARE(outcome.code, 0);
        // oem2.inf went with the present device, oem1.inf stays for the phantom, and oem5.inf is
        // the one every rig starts with.
        QCOMPARE(outcome.published, (QStringList{"oem1.inf", "oem5.inf"}));
    }

    // The factory names come back into the global keys that exist, and no key is made.
    void removalRestoresFactoryNames()
    {
        Rig rig;
        // Two of the three global keys exist and still have the product's names. The capture
        // category's key is left out on purpose, to show that restoring names does not create it.
        const QJsonObject keys{{"registry", QJsonObject{{"keys", QJsonArray{QJsonObject{{"path", kCategories + kCategoryOut}, {"values", QJsonObject{{"Name", "Zolv"}}}},
                                                                          QJsonObject{{"path", kCategories + kCategory16}, {"values", QJsonObject{{"Name", kSixteen}}}}}}}}};
        // Once without any cable device and once with one: the names are restored in both cases,
        // so the command also cleans up when the device is already gone. Each run starts from a
        // newly written machine with the product's names in place.
        for (const QJsonArray &nodes : {QJsonArray(), QJsonArray{cableNode(kCable0, kStarted, 0, "oem5.inf")}}) {
            const Outcome outcome = rig.run({"remove", "--vb-cable"}, rig.machine(nodes, keys));
            QCOMPARE(outcome.code, 0);
            bool exists = false;
            QCOMPARE(registryValue(outcome.machine, kCategories + kCategoryOut, "Name"), QStringLiteral("CABLE Output"));
            QCOMPARE(registryValue(outcome.machine, kCategories + kCategory16, "Name"), QStringLiteral("CABLE In 16 Ch"));
            // Called only for `exists`; the returned text would be empty for a missing key and for
            // an empty name alike.
            registryValue(outcome.machine, kCategories + kCategoryIn, "Name", &exists);
            QVERIFY(!exists);
        }
        // A key that refuses the write ends the run on the failure path.
        const QJsonObject refusing{{"registry", QJsonObject{{"keys", QJsonArray{QJsonObject{{"path", kCategories + kCategoryOut}, {"failCalls", QJsonObject{{"set", 5}}}}}}}}};
        const Outcome refused = rig.run({"remove", "--vb-cable"}, rig.machine({}, refusing));
        // This 5 is the program's exit code for a failed operation. The 5 in the message below is
        // the Win32 error scripted for the registry write, and the two agree by chance.
        QCOMPARE(refused.code, 5);
        QCOMPARE(refused.err, QStringLiteral("Windows device operation failed during command initialization; Win32 error=5\n"));
    }

    // The naming pass over one running cable device.
    void namingPass_data()
    {
        QTest::addColumn<QJsonObject>("description");
        // Merged into the device node, while "description" is merged into the machine. Scripted
        // answers of the device, such as a property change that asks for a restart, belong here.
        QTest::addColumn<QJsonObject>("nodeScript");
        QTest::addColumn<int>("passes");
        QTest::addColumn<bool>("desktop");
        // One entry per pass: the number of verified cable endpoints, 2 or 3 with the 16-channel
        // one, or -1 when the pass did not succeed. "messages" has to have the same length.
        QTest::addColumn<QList<int>>("results");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("restarts");
        // No write can succeed here: the policy refuses and the token holds no backup privilege.
        const QJsonObject noWrites{{"policyFailures", QJsonObject{{"setProperty", qint64(0x80070005)}}}, {"token", QJsonObject{{"privileges", QJsonArray()}}}};
        // Handed to cableEndpoints() as extra facts, so render and capture endpoints both stay
        // hidden until the device has been restarted once.
        const QJsonObject once{{"inactiveUntilRestart", 1}};
        // Every write would fail on this machine, so the result 2 shows that the pass accepts
        // correct names without writing them again.
        QTest::newRow("already named") << merged(cableEndpoints(kCable0, "Zolv"), noWrites) << QJsonObject() << 1 << false << QList<int>{2}
                                       << QStringList{""} << 0;
        QTest::newRow("already named, with the 16-channel endpoint") << merged(cableEndpoints(kCable0, "Zolv", 1, true), noWrites) << QJsonObject()
                                                                     << 1 << false << QList<int>{3} << QStringList{""} << 0;
        // The adapter's name may follow the endpoint's in the friendly name only.
        const auto captureNamed = [&](const QString &friendly, const QString &description) {
            QJsonObject named = cableEndpoints(kCable0, "Zolv");
            QJsonArray endpoints = named.value("endpoints").toArray();
            // Index 1 is the capture endpoint in the order cableEndpoints() gives. The Qt calls
            // return copies, so the changed facts, the endpoint and the array each have to be put
            // back into their parent below, from the inside out.
            QJsonObject capture = endpoints[1].toObject();
            capture.insert("name", friendly);
            QJsonObject facts = capture.value("facts").toObject();
            facts.insert("deviceDescription", description);
            capture.insert("facts", facts);
            endpoints[1] = capture;
            named.insert("endpoints", endpoints);
            return merged(named, noWrites);
        };
        // "Zolv (VB-CABLE)" is accepted as a friendly name, so nothing has to be written and the
        // forbidden writes do not matter.
        QTest::newRow("the adapter's name after the friendly name") << captureNamed("Zolv (VB-CABLE)", "Zolv") << QJsonObject() << 1 << false
                                                                   << QList<int>{2} << QStringList{""} << 0;
        // The same suffix in the description is not accepted, so the pass tries to write and
        // fails. The message joins both attempts, the policy's HRESULT and then the registry's
        // Win32 error. The registry path uses only the last part of the endpoint id:
        // {0.0.1.00000000}.{bbbbbbbb-...} is found under Capture\{bbbbbbbb-...}.
        QTest::newRow("the adapter's name after the description")
            << captureNamed("Zolv", "Zolv (VB-CABLE)") << QJsonObject() << 1 << false << QList<int>{-1}
            << QStringList{"Endpoint display property PID=2 HRESULT=0x80070005; RegOpenKeyExW(MMDevices Properties) Win32=5 "
                           "path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\{bbbbbbbb-0000-0000-0000-000000000002}\\Properties"}
            << 0;
        // All three endpoints begin as "CABLE Input". The policy accepts the writes, and the
        // 16-channel endpoint has to end with its own longer name, which namingPass() checks.
        QTest::newRow("named through the policy") << cableEndpoints(kCable0, "CABLE Input", 1, true) << QJsonObject() << 1 << false << QList<int>{3}
                                                  << QStringList{""} << 0;
        // Only the policy refuses here, and the token keeps its privileges, so the pass can fall
        // back to writing the names in the registry and still verify both endpoints.
        QTest::newRow("named through the registry") << merged(cableEndpoints(kCable0, "CABLE Input"), {{"policyFailures", QJsonObject{{"setProperty", qint64(0x80070005)}}}})
                                                    << QJsonObject() << 1 << false << QList<int>{2} << QStringList{""} << 0;
        QTest::newRow("every write refused")
            << merged(cableEndpoints(kCable0, "CABLE Input"), noWrites) << QJsonObject() << 1 << false << QList<int>{-1}
            << QStringList{"Endpoint display property PID=2 HRESULT=0x80070005; RegOpenKeyExW(MMDevices Properties) Win32=5 "
                           "path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\{bbbbbbbb-0000-0000-0000-000000000002}\\Properties"}
            << 0;
        // The names are already right, but a render endpoint whose form factor cannot be read
        // cannot be classified, so the pass gives up and changes nothing.
        QTest::newRow("unreadable render form factor")
            << merged(cableEndpoints(kCable0, "Zolv"), {{"endpoints", QJsonArray{endpoint(kRenderId, false, "filter-out", kCategoryOut, "Zolv", 1, QJsonValue::Null),
                                                                                endpoint(kCaptureId, true, "filter-in", kCategoryIn, "Zolv")}}})
            << QJsonObject() << 1 << false << QList<int>{-1} << QStringList{"Unrecognized VB-CABLE render form factor; devices left unchanged."} << 0;
        // Two render endpoints on the factory category leave it open which one is the cable's, so
        // the pass reports failure instead of choosing one.
        QTest::newRow("two factory renders")
            << merged(cableEndpoints(kCable0, "Zolv"), {{"endpoints", QJsonArray{endpoint(kRenderId, false, "filter-out", kCategoryOut, "Zolv"),
                                                                                endpoint(kOtherRenderId, false, "filter-out", kCategoryOut, "Zolv"),
                                                                                endpoint(kCaptureId, true, "filter-in", kCategoryIn, "Zolv")}}})
            << QJsonObject() << 1 << false << QList<int>{-1} << QStringList{"VB-CABLE endpoint inventory incomplete or ambiguous."} << 0;
        // The first pass spends the one restart and still finds the capture endpoint hidden. The
        // second sees from the shared flag that the restart was used, gives the other message and
        // does not restart, so the count stays at 1.
        QTest::newRow("an endpoint that stays inactive")
            << captureStaysInactive() << QJsonObject() << 2 << false << QList<int>{-1, -1}
            << QStringList{"Zolv endpoints are not present after device recovery.", "Zolv endpoints require installer device recovery."} << 1;
        // One restart makes the endpoints appear, and the same pass goes on to verify them: a
        // single call gives 2 with an empty message.
        QTest::newRow("inactive until one restart") << cableEndpoints(kCable0, "Zolv", 2, false, once) << QJsonObject() << 1 << false << QList<int>{2}
                                                    << QStringList{""} << 1;
        // A restart that Windows wants to finish itself also uses up the flag. The second pass
        // therefore does not try again, although one restart would have been enough for the
        // endpoints.
        QTest::newRow("the restart asks for a Windows restart")
            << cableEndpoints(kCable0, "Zolv", 2, false, once) << QJsonObject{{"asksForRestart", QJsonArray{"propertyChange"}}} << 2 << false
            << QList<int>{-1, -1}
            << QStringList{"Windows requires a restart to finish restoring the VB-CABLE endpoint.", "Zolv endpoints require installer device recovery."}
            << 1;
        // Without a flag to record a recovery no restart is made, in either pass. The endpoints
        // would appear after one, so the two -1 results come from that restraint.
        QTest::newRow("the desktop's call never restarts") << cableEndpoints(kCable0, "Zolv", 2, false, once) << QJsonObject() << 2 << true
                                                           << QList<int>{-1, -1} << QStringList{"", ""} << 0;
        // These endpoints are in state 2 too but do not wait for a restart, so the pass can make
        // them visible without one, even in the desktop's form.
        QTest::newRow("the desktop's call makes a hidden endpoint visible") << cableEndpoints(kCable0, "Zolv", 2) << QJsonObject() << 1 << true
                                                                           << QList<int>{2} << QStringList{""} << 0;
    }

    void namingPass()
    {
        QFETCH(QJsonObject, description);
        QFETCH(QJsonObject, nodeScript);
        QFETCH(int, passes);
        QFETCH(bool, desktop);
        QFETCH(QList<int>, results);
        QFETCH(QStringList, messages);
        QFETCH(int, restarts);
        Rig rig;
        QList<int> gotResults;
        QStringList gotMessages;
        const QJsonObject machine = rig.pass(rig.machine({cableNode(kCable0, kStarted, 0, "oem4.inf", nodeScript)}, description), passes, desktop,
                                             gotResults, gotMessages);
        // The messages are compared before the results, so an unexpected -1 is reported together
        // with its reason.
        QCOMPARE(gotMessages, messages);
        QCOMPARE(gotResults, results);
        // The counter adds up over all passes of the row. It is missing from a node that was never
        // restarted, which reads as 0.
        QCOMPARE(nodeOf(machine, kCable0).value("propertyChanges").toInt(0), restarts);
        // The backup privileges are never left on.
        QCOMPARE(machine.value("token").toObject().value("enabled").toArray(), QJsonArray());
        // Names and states are checked after a successful last pass. After a failed one the rows
        // promise only the result, the message and the restart count.
        if (results.last() >= 2) {
            for (const QJsonValue value : machine.value("endpoints").toArray()) {
                const QJsonObject named = value.toObject();
                const QString expected = named.value("id").toString() == kRender16Id ? kSixteen : QStringLiteral("Zolv");
                // The friendly name may carry the adapter's name in brackets, while the
                // description in the next check has to be exact. This is the same distinction the
                // two suffix rows make.
                QVERIFY(named.value("name").toString() == expected || named.value("name").toString() == expected + " (VB-CABLE)");
                QCOMPARE(named.value("facts").toObject().value("deviceDescription").toString(), expected);
                QCOMPARE(named.value("facts").toObject().value("adapterName").toString(), QStringLiteral("VB-CABLE"));
                QCOMPARE(named.value("state").toInt(), 1);
            }
        }
    }

    // After the recovery restart the render defaults come back: the 16-channel one as the factory
    // render endpoint, one outside the cable as itself.
    void recoveryRestoresDefaults()
    {
        Rig rig;
        // All three cable endpoints are hidden until one restart, so the pass has to restart the
        // device, and the defaults have to be put back after it.
        QJsonObject description = cableEndpoints(kCable0, "Zolv", 2, true, {{"inactiveUntilRestart", 1}});
        QJsonArray endpoints = description.value("endpoints").toArray();
        // An active endpoint without facts that tie it to a cable filter. It stands for other
        // audio hardware the restart must not disturb.
        endpoints.append(QJsonObject{{"id", kOtherRenderId}, {"flow", "render"}, {"state", 1}, {"name", "Speakers"}});
        description.insert("endpoints", endpoints);
        // Three entries per flow, one for each default role of Windows audio. The render roles
        // begin as 16-channel, speakers, 16-channel, and capture has no default to restore.
        description.insert("roleDefaults", QJsonObject{{"render", QJsonArray{kRender16Id, kOtherRenderId, kRender16Id}}, {"capture", QJsonArray{"", "", ""}}});
        QList<int> results;
        QStringList messages;
        const QJsonObject machine = rig.pass(rig.machine({cableNode(kCable0)}, description), 1, false, results, messages);
        QCOMPARE(messages, QStringList{""});
        // The machine has four endpoints, but the count covers the cable's three.
        QCOMPARE(results, QList<int>{3});
        // Traced through: the first and third roles move from the 16-channel endpoint to the
        // factory render one, and the second stays with the speakers.
        QCOMPARE(machine.value("roleDefaults").toObject().value("render").toArray(), (QJsonArray{kRenderId, kOtherRenderId, kRenderId}));
    }

    // The readiness wait as `ensure` runs it: the ready line, the time-out line, nothing written
    // without a diagnostic file.
    void readinessWait_data()
    {
        QTest::addColumn<QJsonObject>("description");
        QTest::addColumn<bool>("diagnostic");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        // Replaces the two endpoints but keeps the filters. The form factor stays unreadable for
        // the whole wait, so each check fails in the same way.
        const QJsonObject unreadable{{"endpoints", QJsonArray{endpoint(kRenderId, false, "filter-out", kCategoryOut, "Zolv", 1, QJsonValue::Null),
                                                              endpoint(kCaptureId, true, "filter-in", kCategoryIn, "Zolv")}}};
        QTest::newRow("ready at once") << cableEndpoints(kCable0, "Zolv") << true << 0 << kReady;
        // The line still says 0 ms, because one naming pass, restart included, is enough and no
        // polling wait comes before it.
        QTest::newRow("ready after the restart") << cableEndpoints(kCable0, "Zolv", 2, false, {{"inactiveUntilRestart", 1}}) << true << 0
                                                 << "Ready: Zolv capture and factory render endpoints are visible with distinct names; verified in 0 ms.";
        // The wait polls to its limit of 15000 ms. The line then gives the last result, -1, and
        // the last message of the naming pass, and the run ends with 5.
        QTest::newRow("never ready") << merged(cableEndpoints(kCable0, "Zolv"), unreadable) << true << 5
                                     << "VB-CABLE endpoint preparation incomplete during write VB-CABLE adapter description Drivers\\mixer\\wdmaud.drv; "
                                        "verified endpoint count=-1; elapsed ms=15000. Unrecognized VB-CABLE render form factor; devices left unchanged.";
        // The message is the one a pass gives once the restart has been used, not the one from the
        // pass that made it. So the wait carries one recovery flag through all its polls and
        // restarts the device once.
        QTest::newRow("the last message after the restart")
            << captureStaysInactive() << true << 5
            << "VB-CABLE endpoint preparation incomplete during write VB-CABLE adapter description Drivers\\mixer\\wdmaud.drv; verified "
               "endpoint count=-1; elapsed ms=15000. Zolv endpoints require installer device recovery.";
        // The same failure without a diagnostic file: the exit code stays 5 and is then the only
        // sign of it, since both output streams are empty as well.
        QTest::newRow("never ready, no diagnostic file") << merged(cableEndpoints(kCable0, "Zolv"), unreadable) << false << 5 << QString();
    }

    void readinessWait()
    {
        QFETCH(QJsonObject, description);
        QFETCH(bool, diagnostic);
        QFETCH(int, code);
        QFETCH(QString, line);
        Rig rig;
        // On a running cable device `ensure` skips binding, so the result depends on the naming
        // pass and the wait alone.
        const Outcome outcome = rig.run({"ensure", "@cable", "--vb-cable"}, rig.machine({cableNode(kCable0)}, description), diagnostic);
        QCOMPARE(outcome.code, code);
        QCOMPARE(outcome.out, QString());
        QCOMPARE(outcome.err, QString());
        // Checked in both directions: with the option the file has to exist, and without it the
        // run must not create one at the path used here.
        QCOMPARE(outcome.diagnosticWritten, diagnostic);
        if (diagnostic)
            QCOMPARE(outcome.diagnostic, line);
    }

    // Three runs of the program over one world file: each finds what the one before left.
    void programRunsKeepTheMachine()
    {
        Rig rig;
        // Written once for all the runs below. From here on the machine's file is changed by the
        // program itself, and the test does not write it again.
        rig.writeWorld(rig.machine({}));
        const auto program = [&](const QStringList &arguments) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // Points the built program at the simulated machine. The rest of the environment is
            // passed on so that the program can start as usual.
            environment.insert("ZOLV_AUDIO_WORLD", rig.path("world.json"));
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), arguments);
            // These are real processes on real time, so the virtual clock does not help them; each
            // gets up to 30 seconds.
            process.waitForFinished(30000);
            // Standard output and standard error are joined in that order, so an unexpected error
            // line makes the comparison fail even when the exit code is right.
            return std::pair{process.exitCode(), QString::fromLatin1(process.readAllStandardOutput() + process.readAllStandardError())};
        };
        // The path is written out because the "@own" marks are replaced in Rig::run(), which is
        // not used here.
        QCOMPARE(program({"create", rig.path("own/zolv.inf")}), std::pair(0, receipt(kOwn0, false)));
        // A second process finds the device the first one created. statusFlags 6154 is 0x180A, the
        // started value, and the version and oem1.inf come from the package bound before.
        QCOMPARE(program({"inspect", "--json"}),
                 std::pair(0, QStringLiteral("{\"deviceCount\":1,\"devices\":[{\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"running\":true,"
                                             "\"statusAvailable\":true,\"statusResult\":0,\"statusFlags\":6154,\"problemCode\":0,"
                                             "\"driverVersion\":\"1.2.3.4\",\"driverInf\":\"oem1.inf\"}]}\n")));
        QCOMPARE(program({"remove", kOwn0}), std::pair(0, QStringLiteral("Zolv root audio device and driver package removed.\n")));
        QCOMPARE(program({"inspect"}), std::pair(0, QStringLiteral("Zolv root audio devices: 0\n")));
        // The lock beside the machine's file must be gone after the last run, and oem1.inf must
        // have left the INF folder together with the device.
        QVERIFY(!QFile::exists(rig.path("world.json.lock")));
        QVERIFY(!QFile::exists(rig.path("inf/oem1.inf")));
    }
};

} // namespace test_device_control_changes

// A main function without a GUI application, which is enough for QProcess and the temporary
// folders used here. The moc include after it is needed because the Q_OBJECT class is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(test_device_control_changes::TestDeviceControlChanges)
#include "test_device_control_changes.moc"
