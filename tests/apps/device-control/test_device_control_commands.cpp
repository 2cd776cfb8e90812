// The device-control program's command layer and driver package checks, run in process over a
// simulated machine: the option pass, the dispatch with its shape refusals, the shared text
// helpers, and the four package checks over INF files and catalogs the test writes.
#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_kind.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/endpoint_slots.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/sound_server/endpoint_persistence.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_control_commands {

using namespace zolv::devicecontrol;

namespace {

// Section names carry the decoration that ownInf and cableInf spell in their INF text, so the two
// must agree letter for letter, dots included.
const QString kOwnModels = QStringLiteral("Zolv.NTamd64.10.0...22000");
const QString kCableModels = QStringLiteral("VBAudioVACWDM.NTamd64.10.0...16299");

// Gives the digest as 64 lowercase hex characters. The same form serves for the INF hash written
// into a catalog and for the catalog hash put in the trusted list, so both sides of a comparison
// are spelled alike.
QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// An own-kind package as its vendor ships it: tokens, a comment, a continuation and quotes.
QByteArray ownInf()
{
    // The awkward parts are deliberate test input. The catalog name is reached through a token
    // followed by a comment, and the hardware ID sits on a continued line. commands_data derives
    // its broken packages by replacing exact pieces of this text, such as "Class = MEDIA" and
    // "[Install]". QByteArray::replace does nothing when a piece is not found, so respelling one
    // here would quietly turn a broken package into a good one.
    return "; Zolv virtual audio\r\n"
           "[Version]\r\n"
           "Signature = \"$Windows NT$\"\r\n"
           "Class = MEDIA\r\n"
           "ClassGUID = {4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
           "CatalogFile = %CatalogName% ; signed\r\n"
           "[Manufacturer]\r\n"
           "%Maker% = Zolv, NTamd64.10.0...22000\r\n"
           "[Zolv.NTamd64.10.0...22000]\r\n"
           "%DeviceDescription% = Install, \\\r\n"
           "    Root\\ZolvVirtualAudioV1\r\n"
           "[Install]\r\n"
           "[Strings]\r\n"
           "CatalogName = \"ZolvVirtualAudio.cat\"\r\n"
           "Maker = \"Zolv\"\r\n"
           "DeviceDescription = \"Zolv Virtual Audio\"\r\n";
}

// The plain counterpart of ownInf: bare LF line ends, no blanks around most equals signs, no
// [Strings] section, and a literal quoted model name. Together the two make the INF reading cope
// with both styles.
QByteArray cableInf()
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGUID={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
           "CatalogFile=vbaudio_cable64_win10.cat\n"
           "[VBAudioVACWDM.NTamd64.10.0...16299]\n\"VB-Audio Virtual Cable\"=VBCableInst.NTamd64, VBAudioVACWDM\n";
}

// Produces the two BOM bytes FF FE followed by the UTF-16 code units without a closing zero, so
// "[V" becomes FF FE 5B 00 56 00. The units are copied in the machine's own byte order, which
// agrees with this BOM on a little-endian host.
QByteArray utf16WithBom(const QByteArray &utf8)
{
    const QString text = QString::fromUtf8(utf8);
    QByteArray bytes("\xFF\xFE");
    // size() counts 16-bit units while append takes bytes, hence the factor of two.
    bytes.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    return bytes;
}

// What one run of the program left behind. The code starts at -1, a value no row expects, so a run
// that never reached the program fails its comparison even when the expected texts are empty.
struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// Qt Test calls the private slots, and runs a slot once per row when a companion ending in _data
// has filled a table. Most slots describe a machine as JSON, pass it to run() and compare the exit
// code and both output texts. The folder is shared by the slots and lives as long as the object,
// so files written by one slot are still there for the next.
class TestDeviceControlCommands : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    // Joins the name to the folder without looking at the disk, which lets rows name files that
    // must be absent, such as absent.inf.
    QString path(const QString &name) const { return m_folder.filePath(name); }

    // Replaces an existing file. The parent folder has to exist already, because QFile creates no
    // folders; callers with a subfolder call mkpath first.
    void writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        // On failure QVERIFY records the error and returns from this helper alone, so the calling
        // slot carries on. It is also the reason the helper returns void.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // A package: the INF, its catalog listing the INF's hash (or another's), the catalog trusted or not.
    QString writePackage(const QString &name, const QByteArray &inf, const QString &catalogName, bool trusted,
                         bool tampered, QJsonArray &trustedCatalogs) const
    {
        // The bytes go to disk exactly as they are hashed below, so an INF in UTF-16 is listed
        // with its BOM and not by its decoded text.
        writeFile(name, inf);
        // A tampered package gets the hash of different content. Its catalog can still be trusted,
        // which separates "the catalog does not cover this file" from "the catalog is not
        // trusted".
        const QByteArray listed = tampered ? sha256Hex(inf + "changed") : sha256Hex(inf);
        // The package name in the first line keeps catalogs for identical INF text different.
        // Without it, unsigned/own.inf would get the same catalog bytes as own.inf, whose hash is
        // trusted, and the unsigned row would verify.
        const QByteArray catalog = "catalog of " + name.toUtf8() + "\n" + listed + "\n";
        writeFile(catalogName, catalog);
        // Trust is recorded as the hash of the catalog's own bytes, so this must use the same
        // bytes that were written. The array is the caller's and grows by one entry for each
        // trusted package.
        if (trusted)
            trustedCatalogs.append(QString::fromLatin1(sha256Hex(catalog)));
        return path(name);
    }

    // Runs the whole program once in this process: the description becomes world.json, the
    // simulated world is loaded from it, and the console callbacks collect the output. If the file
    // cannot be opened or the world cannot be loaded, the default Outcome with code -1 comes back.
    Outcome run(const QStringList &arguments, const QJsonObject &description) const
    {
        // The same file name serves every run. That works because the world built from it is
        // destroyed when this method returns, before the next run rewrites the file.
        QFile world(path(QStringLiteral("world.json")));
        if (!world.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        world.write(QJsonDocument(description).toJson());
        // Closing flushes the JSON to disk; the loader opens the file by name and could otherwise
        // read an incomplete description.
        world.close();
        QString error;
        const std::unique_ptr<DeviceWorld> simulated = simulatedDeviceWorld(world.fileName(), &error);
        if (!simulated)
            return {};
        Outcome outcome;
        // The callbacks append, so a message written in several pieces is compared as one text.
        // They hold a reference to outcome, which therefore has to be declared before the console.
        const DeviceConsole console{[&](const QString &text) { outcome.out += text; },
                                    [&](const QString &text) { outcome.err += text; }};
        outcome.code = deviceControlMain(arguments, *simulated, console);
        return outcome;
    }

private slots:
    // A relative diagnostic path lands in the test's folder.
    void initTestCase() { QVERIFY(QDir::setCurrent(m_folder.path())); }

    void textHelpers()
    {
        const QString text = QStringLiteral("\"\\\n") + QChar(0x8F7B) + QChar(0x7F) + QStringLiteral("a/~ ");
        QCOMPARE(jsonQuote(text), QStringLiteral("\"\\\"\\\\\\u000a\\u8f7b\\u007fa/~ \""));
        QCOMPARE(jsonQuote(QString()), QStringLiteral("\"\""));
        QCOMPARE(signedDecimal(-5), QStringLiteral("-5"));
        // The value is above 2147483647, so a conversion through a signed 32-bit integer would
        // print -2146762496. Signature failure codes of this size are printed by the command rows.
        QCOMPARE(unsignedDecimal(2148204800u), QStringLiteral("2148204800"));
    }

    // Three answers per text: whether it is an exact ID of the own kind, an exact ID of the cable
    // kind, and a well-formed root ID of any device. An exact ID ends in four hex digits and is
    // compared without regard to case.
    void instanceIdShapes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ownExact");
        QTest::addColumn<bool>("cableExact");
        QTest::addColumn<bool>("root");
        QTest::newRow("own, mixed case digits") << "root\\zolvvirtualaudiov1\\00aF" << true << false << true;
        QTest::newRow("own, upper") << "ROOT\\ZOLVVIRTUALAUDIOV1\\0000" << true << false << true;
        // Three digits are too few for an exact ID, yet the text is still a well-formed root ID.
        // This row keeps the strict check and the loose one apart.
        QTest::newRow("own, three digits") << "ROOT\\ZOLVVIRTUALAUDIOV1\\000" << false << false << true;
        // A wildcard fails even the loose check, so a pattern that could match several devices
        // never passes as an ID.
        QTest::newRow("own, wildcard") << "ROOT\\ZOLVVIRTUALAUDIOV1\\*" << false << false << false;
        QTest::newRow("own, further segment") << "ROOT\\ZOLVVIRTUALAUDIOV1\\0000\\1" << false << false << false;
        QTest::newRow("own, slash for backslash") << "ROOT/ZOLVVIRTUALAUDIOV1\\0000" << false << false << false;
        QTest::newRow("cable") << "ROOT\\VBAUDIOVACWDM\\0001" << false << true << true;
        QTest::newRow("media") << "ROOT\\MEDIA\\0001" << false << false << true;
        // In the real text two backslashes stand next to each other, leaving the middle segment
        // empty.
        QTest::newRow("empty first segment") << "ROOT\\\\0001" << false << false << false;
        QTest::newRow("empty second segment") << "ROOT\\MEDIA\\" << false << false << false;
        QTest::newRow("one segment") << "ROOT\\MEDIA0001" << false << false << false;
        QTest::newRow("other enumerator") << "SWD\\MEDIA\\0001" << false << false << false;
        // Segments may contain an ampersand, a hyphen and an underscore, and the last one need not
        // be numeric for a root ID.
        QTest::newRow("segment characters") << "Root\\a&b-c_d\\x" << false << false << true;
        QTest::newRow("too short") << "ROOT\\A\\" << false << false << false;
    }

    void instanceIdShapes()
    {
        QFETCH(QString, text);
        QFETCH(bool, ownExact);
        QFETCH(bool, cableExact);
        QFETCH(bool, root);
        // Each text is put to both kinds, so a row that is exact for one kind also proves that the
        // other refuses it.
        QCOMPARE(isExactManagedInstanceId(text, ownDeviceKind()), ownExact);
        QCOMPARE(isExactManagedInstanceId(text, vbCableDeviceKind()), cableExact);
        QCOMPARE(isRootInstanceId(text), root);
    }

    // A published name is "oem", at least one digit, then ".inf", in either case, with a limit on
    // the whole length.
    void oemInfNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("published");
        QTest::newRow("upper") << "OEM12.INF" << true;
        QTest::newRow("lower") << "oem7.inf" << true;
        QTest::newRow("no digits") << "oem.inf" << false;
        QTest::newRow("letter") << "oemx1.inf" << false;
        // The limit counts the complete name: 3 letters, 57 digits and 4 characters of extension
        // make 64. The next row has one digit more, makes 65 and is refused.
        QTest::newRow("64 characters") << QStringLiteral("oem") + QString(57, u'1') + QStringLiteral(".inf") << true;
        QTest::newRow("65 characters") << QStringLiteral("oem") + QString(58, u'1') + QStringLiteral(".inf") << false;
        QTest::newRow("other extension") << "oem12.inx" << false;
    }

    void oemInfNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, published);
        QCOMPARE(isPublishedOemInfName(name), published);
    }

    // A topology name maps to a slot number, and -1 means no slot. The kinds differ in case
    // handling: the own names must match exactly, as the lowercase row shows, while the cable name
    // is accepted in lower case.
    void endpointSlots()
    {
        QCOMPARE(endpointSlotForTopology(QStringLiteral("ZolvTopologyMix4"), 1, ownDeviceKind()), 4);
        QCOMPARE(endpointSlotForTopology(QStringLiteral("zolvtopologylive"), 1, ownDeviceKind()), -1);
        QCOMPARE(endpointSlotForTopology(QStringLiteral("ZolvTopologyMix6"), 1, ownDeviceKind()), -1);
        // The name is one that maps to a slot elsewhere in these tests; with 2 instead of 1 as the
        // second argument it must give -1.
        QCOMPARE(endpointSlotForTopology(QStringLiteral("ZolvTopologyLive"), 2, ownDeviceKind()), -1);
        QCOMPARE(endpointSlotForTopology(QStringLiteral("vbaudiovacwdm2022_in1_topo_e51a78a01fb200001"), 1, vbCableDeviceKind()), 1);
        // One digit shorter than the accepted name above, so a matching beginning is not enough.
        QCOMPARE(endpointSlotForTopology(QStringLiteral("VBAudioVACWDM2022_In1_Topo_E51A78A01FB20000"), 1, vbCableDeviceKind()), -1);
        QCOMPARE(endpointSlotSelfTest(ownDeviceKind()), QStringLiteral("Endpoint slot mapping PASS\n"));
        QCOMPARE(endpointSlotSelfTest(vbCableDeviceKind()), QStringLiteral("VB-CABLE endpoint slot mapping PASS\n"));
    }

    // The command line and the package checks, one row per run.
    void commands_data()
    {
        // Qt calls this once before the rows of commands() run, so the packages are written a
        // single time and the rows refer to them by path.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("diagnostic"); // "-": no file

        // Collects the catalog hashes from all the writePackage calls below. The two flags in
        // those calls are trusted, then tampered.
        QJsonArray trusted;
        const QString own = writePackage(QStringLiteral("own.inf"), ownInf(), QStringLiteral("ZolvVirtualAudio.cat"), true, false, trusted);
        // Packages get folders of their own because several use the same catalog file name; in one
        // folder each would overwrite the catalog of the one before.
        QDir().mkpath(path(QStringLiteral("cable")));
        const QString cable = writePackage(QStringLiteral("cable/cable.inf"), cableInf(), QStringLiteral("cable/vbaudio_cable64_win10.cat"), true, false, trusted);
        QDir().mkpath(path(QStringLiteral("wide")));
        // Lowers the whole INF, section names and hardware ID included, and then restores the
        // signature in capitals. The catalog file is named in lower case to match the name the
        // lowered INF now gives, which matters on a file system that distinguishes case.
        const QString wide = writePackage(QStringLiteral("wide/own.inf"), utf16WithBom(QByteArray(ownInf()).toLower().replace("$windows nt$", "$WINDOWS NT$")),
                                          QStringLiteral("wide/zolvvirtualaudio.cat"), true, false, trusted);
        QDir().mkpath(path(QStringLiteral("unsigned")));
        const QString unsignedInf = writePackage(QStringLiteral("unsigned/own.inf"), ownInf(), QStringLiteral("unsigned/ZolvVirtualAudio.cat"), false, false, trusted);
        QDir().mkpath(path(QStringLiteral("tampered")));
        const QString tampered = writePackage(QStringLiteral("tampered/own.inf"), ownInf(), QStringLiteral("tampered/ZolvVirtualAudio.cat"), true, true, trusted);
        QByteArray twoModels = ownInf();
        // The new line goes in front of [Install], which makes it the last line of the models
        // section. The package then has two model lines for the same hardware ID, and its catalog
        // is good, so the duplicate alone can cause the refusal.
        twoModels.replace("[Install]", "%DeviceDescription% = Install, Root\\ZolvVirtualAudioV1\r\n[Install]");
        QDir().mkpath(path(QStringLiteral("two")));
        const QString two = writePackage(QStringLiteral("two/own.inf"), twoModels, QStringLiteral("two/ZolvVirtualAudio.cat"), true, false, trusted);
        QByteArray network = ownInf();
        // Class name and class GUID change together, giving a consistent package of another device
        // class instead of one that contradicts itself.
        network.replace("Class = MEDIA", "Class = Net").replace("{4d36e96c-e325-11ce-bfc1-08002be10318}", "{4d36e972-e325-11ce-bfc1-08002be10318}");
        QDir().mkpath(path(QStringLiteral("net")));
        const QString net = writePackage(QStringLiteral("net/own.inf"), network, QStringLiteral("net/ZolvVirtualAudio.cat"), true, false, trusted);
        QByteArray otherCatalog = ownInf();
        // Only the quoted value in [Strings] changes, so the CatalogFile token now leads to
        // Other.cat. That catalog exists, lists the INF and is trusted; the row can fail on
        // nothing but its name.
        otherCatalog.replace("\"ZolvVirtualAudio.cat\"", "\"Other.cat\"");
        QDir().mkpath(path(QStringLiteral("othercat")));
        const QString otherCat = writePackage(QStringLiteral("othercat/own.inf"), otherCatalog, QStringLiteral("othercat/Other.cat"), true, false, trusted);
        // Stored after the last package so that the list is complete; commands() reads it for
        // every row.
        m_trusted = trusted;

        // Must be the same path that commands() builds, because that slot looks for it among the
        // arguments to decide what to check.
        const QString diag = path(QStringLiteral("diagnostic.txt"));
        // The program writes this at the start and replaces it when it reports a failure. A
        // successful run leaves it standing, as the "marker stays" row expects.
        const QString marker = QStringLiteral("Zolv device helper started; operation has not completed.");
        const QString usage = QStringLiteral(
            "Usage: ZolvDeviceControl inspect [--json] | endpoint-state <exact instance ID> | verify <signed INF> | install "
            "<signed INF> | create <signed INF> | ensure <signed INF> | restore <signed INF> <exact instance ID> | bind <signed "
            "INF> <exact instance ID> <current OEM INF> | remove [exact instance ID] | installer-contract; optional trailing "
            "--vb-cable\n");
        const QString verified = QStringLiteral("Windows verified the INF catalog signature.\n");
        const QString modelRefusal = QStringLiteral("INF does not describe the expected %1 root audio device and catalog.\n");

        QTest::newRow("no arguments") << QStringList{} << 2 << QString() << usage << "-";
        QTest::newRow("installer contract") << QStringList{"installer-contract"} << 0 << "1\n" << QString() << "-";
        QTest::newRow("json self-test") << QStringList{"self-test-json"} << 0 << "{\"roundTrip\":\"\\\"\\\\\\u000a\\u8f7b\"}\n" << QString() << "-";
        QTest::newRow("slot self-test") << QStringList{"self-test-endpoint-slots"} << 0 << "Endpoint slot mapping PASS\n" << QString() << "-";
        // The usage text shows the cable option at the end, but it is accepted in front of the
        // command too.
        QTest::newRow("slot self-test, cable in front") << QStringList{"--vb-cable", "self-test-endpoint-slots"} << 0
                                                        << "VB-CABLE endpoint slot mapping PASS\n" << QString() << "-";
        // A diagnostic option without a path, or with an empty one in the next row, ends with code
        // 2 and prints nothing at all, not even the usage.
        QTest::newRow("diagnostic last") << QStringList{"installer-contract", "--diagnostic"} << 2 << QString() << QString() << "-";
        QTest::newRow("diagnostic empty") << QStringList{"--diagnostic", "", "installer-contract"} << 2 << QString() << QString() << "-";
        // The second --diagnostic takes "--vb-cable" as its path, so the kind stays the own one
        // and the message has no cable prefix. The relative file of that name ends up in the test
        // folder, which is the current directory.
        QTest::newRow("diagnostic takes the option after it")
            << QStringList{"--diagnostic", diag, "--diagnostic", "--vb-cable", "self-test-endpoint-slots"} << 0
            << "Endpoint slot mapping PASS\n" << QString() << "-";
        QTest::newRow("marker stays") << QStringList{"installer-contract", "--diagnostic", diag} << 0 << "1\n" << QString() << marker;
        QTest::newRow("inspect with another word") << QStringList{"inspect", "--xml"} << 2 << QString() << usage << "-";
        QTest::newRow("remove with two more") << QStringList{"remove", "ROOT\\ZOLVVIRTUALAUDIOV1\\0000", "x"} << 2 << QString() << usage << "-";
        QTest::newRow("remove, wrong id") << QStringList{"remove", "ROOT\\ZOLVVIRTUALAUDIOV1\\*"} << 2 << QString()
                                          << "Removal requires an exact Zolv root instance ID; wildcards and unrelated devices are refused.\n" << "-";
        // The ID is exact for the cable kind, but without the cable option the own kind is asked,
        // so it is refused.
        QTest::newRow("endpoint-state, cable id under the own kind") << QStringList{"endpoint-state", "ROOT\\VBAUDIOVACWDM\\0000"} << 2 << QString()
                                                                      << "Endpoint snapshot requires an exact Zolv root instance ID.\n" << "-";
        // The INF given is the wrong one for the cable kind and would end with code 4 if it were
        // examined. Code 2 shows that the ID is checked first.
        QTest::newRow("restore, generated id") << QStringList{"restore", own, "ROOT\\MEDIA\\0000", "--vb-cable"} << 2 << QString()
                                               << "Restoration requires an exact VB-CABLE root instance ID; no generated replacement.\n" << "-";
        // "oem.inf" has no digits and so is not a published name, although the instance ID beside
        // it is exact.
        QTest::newRow("bind, not a receipt") << QStringList{"bind", own, "ROOT\\ZOLVVIRTUALAUDIOV1\\0000", "oem.inf"} << 2 << QString()
                                             << "Binding requires an exact Zolv root instance ID and published OEM INF receipt.\n" << "-";
        // The INF does not exist, which would give code 5 if the path were resolved. Code 2 shows
        // that the refusal comes earlier.
        QTest::newRow("cable install refused before the INF") << QStringList{"install", path("absent.inf"), "--vb-cable"} << 2 << QString()
                                                               << "VB-CABLE requires scoped create; global driver updates are refused.\n" << "-";
        QTest::newRow("verify") << QStringList{"verify", own} << 0 << verified << QString() << "-";
        // The path goes into the cable folder and back up to own.inf, and has to verify just as
        // the direct path does.
        QTest::newRow("verify, relative path") << QStringList{"verify", QStringLiteral("%1/../%2").arg(path("cable"), QStringLiteral("own.inf"))}
                                               << 0 << verified << QString() << "-";
        QTest::newRow("verify, UTF-16 and other case") << QStringList{"verify", wide} << 0 << verified << QString() << "-";
        QTest::newRow("verify the cable's") << QStringList{"verify", cable, "--vb-cable"} << 0 << verified << QString() << "-";
        // A missing file gives Win32 error 2, and a missing folder in the next row gives 3. The
        // diagnostic file holds the same sentence as the error output, ended by a full stop in
        // place of the newline.
        QTest::newRow("missing INF") << QStringList{"verify", path("absent.inf"), "--diagnostic", diag} << 5 << QString()
                                     << "Windows device operation failed during resolve driver INF path; Win32 error=2\n"
                                     << "Windows device operation failed during resolve driver INF path; Win32 error=2.";
        QTest::newRow("missing folder") << QStringList{"verify", path("nowhere/own.inf")} << 5 << QString()
                                        << "Windows device operation failed during resolve driver INF path; Win32 error=3\n" << "-";
        // The simulated machine grants no administrator rights, yet the answer is code 4 and not
        // 3: the package is checked before the rights. The last row is the other half, where a
        // good package gets as far as the rights check.
        QTest::newRow("other class, no rights needed") << QStringList{"create", net, "--diagnostic", diag} << 4 << QString()
                                                       << "INF is not a Windows audio device package.\n" << "INF class mismatch: expected MEDIA.";
        QTest::newRow("cable package under the own kind") << QStringList{"verify", cable} << 4 << QString() << modelRefusal.arg("Zolv") << "-";
        // The user sees which kind was expected, while the diagnostic file names the group of
        // checks that failed.
        QTest::newRow("own package under the cable kind") << QStringList{"verify", own, "--vb-cable", "--diagnostic", diag} << 4 << QString()
                                                          << modelRefusal.arg("VB-CABLE") << "INF model, install section, hardware ID, or catalog mismatch.";
        QTest::newRow("two model lines") << QStringList{"verify", two} << 4 << QString() << modelRefusal.arg("Zolv") << "-";
        QTest::newRow("other catalog") << QStringList{"verify", otherCat} << 4 << QString() << modelRefusal.arg("Zolv") << "-";
        // The catalog lists the right INF hash but is not itself in the trusted list. The tampered
        // row below has it the other way round, and the two must report different codes.
        QTest::newRow("unsigned") << QStringList{"verify", unsignedInf, "--diagnostic", diag} << 4 << QString()
                                  << "INF catalog signature verification failed: 2148204800\n" << "SetupVerifyInfFile failed; Win32 error=2148204800.";
        QTest::newRow("tampered") << QStringList{"verify", tampered} << 4 << QString() << "INF catalog signature verification failed: 2148098064\n" << "-";
        QTest::newRow("create after the checks, without rights") << QStringList{"create", own} << 3 << QString()
                                                                 << "Administrator rights are required.\n" << "-";
    }

    void commands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, diagnostic);
        const QString diagnosticPath = path(QStringLiteral("diagnostic.txt"));
        // Removes what an earlier row left; otherwise the check that no file exists would find the
        // text of another run.
        QFile::remove(diagnosticPath);
        // The description holds nothing but the trusted catalogs, so these rows run on a machine
        // with no devices described.
        const Outcome outcome = run(arguments, QJsonObject{{QStringLiteral("trustedCatalogs"), m_trusted}});
        // QCOMPARE leaves the slot at the first mismatch. With the error text compared first, an
        // unexpected failure shows its message in the log and not just a differing code.
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.out, out);
        QCOMPARE(outcome.code, code);
        QFile file(diagnosticPath);
        // There are three cases. With "-" and no diagnostic path in the arguments, no file may
        // exist. With "-" although the path was passed, as in the row with two --diagnostic
        // options, nothing is checked. Any other value must equal the whole file.
        if (diagnostic == QLatin1String("-") && !arguments.contains(diagnosticPath)) {
            QVERIFY(!file.exists());
        } else if (diagnostic != QLatin1String("-")) {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(file.readAll()), diagnostic);
        }
    }

    // A failing device step quotes the last step label set; the world's calls fail with their codes.
    void failingSignatureCallTakesTheFailurePath()
    {
        QJsonArray trusted;
        // Writes over the catalog that commands_data put beside own.inf under the same name. A
        // later slot that needs own.inf to verify has to write that package again.
        const QString own = writePackage(QStringLiteral("fail.inf"), ownInf(), QStringLiteral("ZolvVirtualAudio.cat"), true, false, trusted);
        const Outcome outcome = run({QStringLiteral("verify"), own},
                                    QJsonObject{{QStringLiteral("trustedCatalogs"), trusted},
                                                {QStringLiteral("failCalls"), QJsonObject{{QStringLiteral("verifyInfSignature"), 1168}}}});
        // A failing signature call is reported as a refused package, with code 4 and the same
        // wording as the unsigned row, and not as a failed device operation with code 5.
        QCOMPARE(outcome.code, 4);
        QCOMPARE(outcome.err, QStringLiteral("INF catalog signature verification failed: 1168\n"));
    }

    // The inventory of a simulated machine: present, phantom and failed own devices, a device of
    // another class with the own hardware id, and a cable device its vendor's setup installed.
    void deviceInventory_data()
    {
        // Each row gives a list of device nodes and the exact output for it. The plain count and
        // the JSON list deliberately disagree: a device that is not present appears in the list
        // but is not counted.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QJsonArray>("nodes");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString media = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");
        // Builds a node of the media class; rows change single fields afterwards. The hardware IDs
        // are a QJsonValue so that the malformed node can pass null and supply raw bytes instead.
        const auto node = [&](const QString &id, const QJsonValue &hardwareIds, int status, int problem) {
            return QJsonObject{{QStringLiteral("instanceId"), id}, {QStringLiteral("class"), media},
                               {QStringLiteral("hardwareIds"), hardwareIds}, {QStringLiteral("status"), status},
                               {QStringLiteral("problem"), problem}};
        };
        // The lowercase hardware ID in a list with a second entry checks that matching ignores
        // case and looks through a list. The status 0x180A appears in the JSON as decimal 6154.
        QJsonObject running = node(QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000"), QJsonArray{"root\\zolvvirtualaudiov1", "Other"}, 0x180A, 0);
        running.insert(QStringLiteral("driverInf"), QStringLiteral("oem12.inf"));
        running.insert(QStringLiteral("driverVersion"), QStringLiteral("1.0.0.") + QChar(0x7248));
        // Not present, and its status query fails with 13. The JSON then shows statusAvailable
        // false with that result, and zeros for the flags and the problem.
        QJsonObject phantom = node(QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0001"), QJsonArray{"Root\\ZolvVirtualAudioV1"}, 0, 0);
        phantom.insert(QStringLiteral("present"), false);
        phantom.insert(QStringLiteral("statusResult"), 13);
        const QJsonObject failed = node(QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0002"), QJsonArray{"Root\\ZolvVirtualAudioV1"}, 0x0C0A, 10);
        // Has the own hardware ID but another device class, so neither the count nor the list may
        // include it.
        QJsonObject network = node(QStringLiteral("ROOT\\NET\\0000"), QJsonArray{"Root\\ZolvVirtualAudioV1"}, 0x180A, 0);
        network.insert(QStringLiteral("class"), QStringLiteral("{4d36e972-e325-11ce-bfc1-08002be10318}"));
        const QJsonObject vendor = node(QStringLiteral("ROOT\\MEDIA\\0007"), QJsonArray{"VBAudioVACWDM"}, 0x180A, 0);
        const QJsonObject own = node(QStringLiteral("ROOT\\VBAUDIOVACWDM\\0000"), QJsonArray{"vbaudiovacwdm"}, 0x180A, 0);
        const QJsonArray machine{running, phantom, failed, network, vendor};
        // The eight bytes are "Root" in UTF-16LE with no closing zero. The length is given
        // explicitly because the literal contains zero bytes, at the first of which a plain
        // conversion would stop.
        QJsonObject malformed = node(QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0003"), QJsonValue(), 0, 0);
        malformed.insert(QStringLiteral("hardwareIdsBase64"), QString::fromLatin1(QByteArray("R\0o\0o\0t\0", 8).toBase64()));
        // 1100 characters take 2200 bytes in UTF-16, which is over the limit of 2048 bytes that
        // the row's name gives.
        QJsonObject longList = node(QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0004"), QJsonArray{QString(1100, u'x')}, 0, 0);

        const QString running0 = QStringLiteral("{\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"running\":true,\"statusAvailable\":true,"
                                                "\"statusResult\":0,\"statusFlags\":6154,\"problemCode\":0,\"driverVersion\":\"1.0.0.\\u7248\",\"driverInf\":\"oem12.inf\"}");
        const QString phantom1 = QStringLiteral("{\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0001\",\"running\":false,\"statusAvailable\":false,"
                                                "\"statusResult\":13,\"statusFlags\":0,\"problemCode\":0,\"driverVersion\":\"\",\"driverInf\":\"\"}");
        const QString failed2 = QStringLiteral("{\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0002\",\"running\":false,\"statusAvailable\":true,"
                                               "\"statusResult\":0,\"statusFlags\":3082,\"problemCode\":10,\"driverVersion\":\"\",\"driverInf\":\"\"}");
        // Of the five nodes, the running and the failed device count. The phantom is not present,
        // the network node has another class, and the vendor node belongs to the cable kind.
        QTest::newRow("count") << QStringList{"inspect"} << machine << 0 << "Zolv root audio devices: 2\n" << QString();
        // The phantom is included here, so deviceCount is 3 for the same machine that the plain
        // form counts as 2.
        QTest::newRow("json") << QStringList{"inspect", "--json"} << machine << 0
                              << QStringLiteral("{\"deviceCount\":3,\"devices\":[%1,%2,%3]}\n").arg(running0, phantom1, failed2) << QString();
        QTest::newRow("none") << QStringList{"inspect", "--json"} << QJsonArray{network} << 0 << "{\"deviceCount\":0,\"devices\":[]}\n" << QString();
        QTest::newRow("none counted") << QStringList{"inspect"} << QJsonArray{phantom} << 0 << "Zolv root audio devices: 0\n" << QString();
        QTest::newRow("vendor cable outside ensure") << QStringList{"inspect", "--vb-cable"} << machine << 0 << "VB-CABLE root audio devices: 0\n" << QString();
        // Only the device under the cable kind's own root ID counts; the one under ROOT\MEDIA is
        // passed over unless ensure is running.
        QTest::newRow("own cable") << QStringList{"inspect", "--vb-cable"} << (QJsonArray{vendor, own}) << 0 << "VB-CABLE root audio devices: 1\n" << QString();
        // Bad hardware IDs stop the whole command with code 5. The device is not skipped, because
        // that would report a machine as having fewer devices than it has.
        QTest::newRow("malformed hardware ids") << QStringList{"inspect"} << QJsonArray{malformed} << 5 << QString()
                                                << "Windows device operation failed during command initialization; Win32 error=13\n";
        QTest::newRow("hardware ids over 2048 bytes") << QStringList{"inspect", "--json"} << QJsonArray{longList} << 5 << QString()
                                                      << "Windows device operation failed during command initialization; Win32 error=122\n";
    }

    void deviceInventory()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QJsonArray, nodes);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Outcome outcome = run(arguments, QJsonObject{{QStringLiteral("deviceNodes"), nodes}});
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.out, out);
        QCOMPARE(outcome.code, code);
    }

    // A failing listing, and an enumeration that fails after the first device: nothing is printed.
    void failingListing_data()
    {
        // Two ways for a listing to break: the call itself fails, or it starts and then fails at
        // index 1.
        QTest::addColumn<QJsonObject>("failure");
        QTest::addColumn<QString>("err");
        QTest::newRow("list") << QJsonObject{{QStringLiteral("failCalls"), QJsonObject{{QStringLiteral("listDevices"), 8}}}}
                              << "Windows device operation failed during command initialization; Win32 error=8\n";
        QTest::newRow("enumeration") << QJsonObject{{QStringLiteral("enumerationFailure"), QJsonObject{{QStringLiteral("at"), 1}, {QStringLiteral("code"), 1359}}}}
                                     << "Windows device operation failed during command initialization; Win32 error=1359\n";
    }

    void failingListing()
    {
        QFETCH(QJsonObject, failure);
        QFETCH(QString, err);
        QJsonObject description = failure;
        const QJsonObject device{{QStringLiteral("instanceId"), QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000")},
                                 {QStringLiteral("class"), QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}")},
                                 {QStringLiteral("hardwareIds"), QJsonArray{"Root\\ZolvVirtualAudioV1"}}};
        // Two nodes put one good device ahead of the failure at index 1. The case would otherwise
        // not show that a partly read list is thrown away.
        description.insert(QStringLiteral("deviceNodes"), QJsonArray{device, device});
        // Both output forms are tried, since each must hold back its output until the whole list
        // has been read.
        for (const QStringList &arguments : {QStringList{"inspect"}, QStringList{"inspect", "--json"}}) {
            const Outcome outcome = run(arguments, description);
            QCOMPARE(outcome.out, QString());
            QCOMPARE(outcome.err, err);
            QCOMPARE(outcome.code, 5);
        }
    }

    // The cable vendor's own setup: managed only while `ensure` runs with the cable kind, and only
    // when its published INF is the verified vendor package; two present managed devices fail.
    void vendorCableAndDuplicates()
    {
        QDir().mkpath(path(QStringLiteral("inf")));
        QJsonArray trusted;
        // The folder stands in for the one where Windows keeps published INFs: windowsInfFolder
        // below points to it, and a node's driverInf is looked up there by name.
        writePackage(QStringLiteral("inf/oem5.inf"), cableInf(), QStringLiteral("inf/vbaudio_cable64_win10.cat"), true, false, trusted);
        // A copy the trusted catalog does not list.
        writeFile(QStringLiteral("inf/oem6.inf"), cableInf() + "; changed\n");
        const QString media = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");
        // The same device each time, with only the bound INF differing, so a changed result can be
        // put down to the package.
        const auto vendor = [&](const QString &inf) {
            return QJsonObject{{QStringLiteral("instanceId"), QStringLiteral("ROOT\\MEDIA\\0007")}, {QStringLiteral("class"), media},
                               {QStringLiteral("hardwareIds"), QJsonArray{"VBAudioVACWDM"}}, {QStringLiteral("status"), 0x180A},
                               {QStringLiteral("driverInf"), inf}};
        };
        // A file per world: a world holds its description's lock while it lives.
        int worlds = 0;
        // Writes the description to vendor1.json, vendor2.json and so on, and returns the loaded
        // world, or null if the file cannot be opened. The caller owns the result.
        const auto world = [&](const QJsonArray &nodes) {
            QFile file(path(QStringLiteral("vendor%1.json").arg(++worlds)));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return std::unique_ptr<DeviceWorld>();
            file.write(QJsonDocument(QJsonObject{{QStringLiteral("deviceNodes"), nodes}, {QStringLiteral("trustedCatalogs"), trusted},
                                                 {QStringLiteral("windowsInfFolder"), path(QStringLiteral("inf"))}})
                           .toJson());
            file.close();
            QString error;
            return simulatedDeviceWorld(file.fileName(), &error);
        };
        const std::unique_ptr<DeviceWorld> verified = world(QJsonArray{vendor(QStringLiteral("oem5.inf"))});
        QVERIFY(verified);
        // The run structure holds plain pointers to the kind and the world, so each world's
        // unique_ptr has to stay alive for as long as the run refers to it.
        DeviceControlRun run;
        run.kind = &vbCableDeviceKind();
        run.world = verified.get();
        // Outside ensure mode the vendor's device counts as compatible but unmanaged. Setting the
        // mode moves the same device to the other count, so the two counts add up to one both
        // times.
        QCOMPARE(countManagedDevices(run), 0u);
        QCOMPARE(countUnmanagedCompatibleDevices(run), 1u);
        run.vbCableEnsureMode = true;
        QCOMPARE(countManagedDevices(run), 1u);
        QCOMPARE(countUnmanagedCompatibleDevices(run), 0u);
        QVERIFY(isFirstManagedDeviceRunning(run));
        QVERIFY(findManagedDevice(run).has_value());
        // The same device bound to a package the catalog does not sign.
        const std::unique_ptr<DeviceWorld> untrusted = world(QJsonArray{vendor(QStringLiteral("oem6.inf"))});
        // Ensure mode is still on, which leaves the package as the one difference. The catalog
        // beside oem6.inf is trusted, but it lists the hash of oem5.inf, so the device falls back
        // to unmanaged.
        run.world = untrusted.get();
        QCOMPARE(countManagedDevices(run), 0u);
        QCOMPARE(countUnmanagedCompatibleDevices(run), 1u);
        // The own kind never counts the cable's devices; two of its own fail the search with 52.
        const QJsonObject ownDevice{{QStringLiteral("instanceId"), QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000")}, {QStringLiteral("class"), media},
                                    {QStringLiteral("hardwareIds"), QJsonArray{"Root\\ZolvVirtualAudioV1"}}, {QStringLiteral("status"), 0x0C0A},
                                    {QStringLiteral("problem"), 10}};
        // The vendor's device sits between the two own ones, so the count of 2 also proves that it
        // is skipped and does not end the search.
        const std::unique_ptr<DeviceWorld> twoOwn = world(QJsonArray{ownDevice, vendor(QStringLiteral("oem5.inf")), ownDevice});
        run.world = twoOwn.get();
        run.kind = &ownDeviceKind();
        QCOMPARE(countManagedDevices(run), 2u);
        // The first own device has problem 10, so it is counted as managed although it is not
        // running.
        QVERIFY(!isFirstManagedDeviceRunning(run));
        // Counting accepts duplicates, but finding the one managed device must throw, since there
        // is no single right answer. If nothing is thrown, QFAIL ends the slot inside the try
        // block.
        try {
            findManagedDevice(run);
            QFAIL("a second managed device was accepted");
        } catch (const DeviceOperationFailure &failure) {
            QCOMPARE(failure.code, 52u);
        }
    }

    // Endpoint snapshots and the default endpoints of a simulated machine: the own device's seven
    // slots by their topology filters, the cable vendor's two, endpoints of other devices skipped.
    void endpointSnapshots_data()
    {
        // Each row describes a machine through three linked lists: an endpoint names its topology
        // filter, the filter names the device that owns it, and the filter's reference string
        // decides the slot.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QJsonObject>("machine");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString media = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");
        // Given in lower case here and expected in capitals in the output, so the snapshot prints
        // the container ID in one fixed form.
        const QString container = QStringLiteral("{1b2c3d4e-0000-4000-8000-00000000abcd}");
        const QString own = QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000");
        const QString cable = QStringLiteral("ROOT\\VBAUDIOVACWDM\\0000");
        const auto device = [&](const QString &id, const QString &hardwareId) {
            return QJsonObject{{QStringLiteral("instanceId"), id}, {QStringLiteral("class"), media},
                               {QStringLiteral("hardwareIds"), QJsonArray{hardwareId}}, {QStringLiteral("containerId"), container},
                               {QStringLiteral("status"), 0x180A}};
        };
        const auto filter = [](const QString &id, const QString &owner, const QString &reference) {
            return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("instanceId"), owner}, {QStringLiteral("referenceString"), reference}};
        };
        // The default flag makes an endpoint the default of its flow for all three roles, as the
        // expected defaults below show.
        const auto endpoint = [](const QString &id, bool capture, const QString &topology, bool isDefault = false) {
            return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("flow"), capture ? "capture" : "render"},
                               {QStringLiteral("facts"), QJsonObject{{QStringLiteral("topologyDevice"), topology},
                                                                     {QStringLiteral("isDefault"), isDefault}}}};
        };
        // The order is the slot order: the position in this list is the slot number the snapshot
        // has to report.
        const QStringList references{"ZolvTopologyAppInput", "ZolvTopologyLive", "ZolvTopologyMix2", "ZolvTopologyMix3",
                                     "ZolvTopologyMix4", "ZolvTopologyMix5", "ZolvTopologyReturn"};
        // An endpoint of another device. It must stay out of the snapshot's endpoint list and
        // still appear among the defaults, which cover the whole machine.
        QJsonArray filters{filter(QStringLiteral("f-speakers"), QStringLiteral("PCI\\CARD\\1"), QStringLiteral("Speakers"))};
        QJsonArray endpoints{endpoint(QStringLiteral("speakers"), false, QStringLiteral("f-speakers"), true)};
        for (int slot = 0; slot < 7; ++slot) {
            filters.append(filter(QStringLiteral("f%1").arg(slot), own, references[slot]));
            // Slot 0 is the one render endpoint and the other six capture. Slot 1 is made the
            // capture default, which is why "e1" stands in the expected defaults.
            endpoints.append(endpoint(QStringLiteral("e%1").arg(slot), slot != 0, QStringLiteral("f%1").arg(slot), slot == 1));
        }
        const QJsonObject full{{QStringLiteral("deviceNodes"), QJsonArray{device(own, QStringLiteral("Root\\ZolvVirtualAudioV1"))}},
                               {QStringLiteral("filters"), filters}, {QStringLiteral("endpoints"), endpoints}};
        const QString defaults = QStringLiteral(
            "[{\"flow\":\"render\",\"role\":0,\"endpointId\":\"speakers\"},{\"flow\":\"render\",\"role\":1,\"endpointId\":\"speakers\"},"
            "{\"flow\":\"render\",\"role\":2,\"endpointId\":\"speakers\"},{\"flow\":\"capture\",\"role\":0,\"endpointId\":\"e1\"},"
            "{\"flow\":\"capture\",\"role\":1,\"endpointId\":\"e1\"},{\"flow\":\"capture\",\"role\":2,\"endpointId\":\"e1\"}]");
        // The first arg call fills both places marked %1, the slot and the filter's ID, so slot 3
        // gives "slot":3 and "topologyId":"f3". The second call fills the remaining three in one
        // pass.
        const auto entry = [&](int slot, const QString &id) {
            return QStringLiteral("{\"slot\":%1,\"flow\":\"%2\",\"endpointId\":\"%3\",\"topologyId\":\"f%1\",\"reference\":\"%4\",\"state\":1}")
                .arg(slot).arg(slot == 0 ? "render" : "capture", id, references[slot]);
        };
        QStringList entries;
        for (int slot = 0; slot < 7; ++slot)
            entries << entry(slot, QStringLiteral("e%1").arg(slot));
        const QString containerText = QStringLiteral("{1B2C3D4E-0000-4000-8000-00000000ABCD}");
        const QString head = QStringLiteral("{\"schemaVersion\":1,\"instanceId\":\"ROOT\\\\ZOLVVIRTUALAUDIOV1\\\\0000\",\"containerId\":\"%1\",").arg(containerText);
        const QString ownId = QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\0000");

        QTest::newRow("default state") << QStringList{"default-state"} << full << 0
                                       << QStringLiteral("{\"schemaVersion\":1,\"defaults\":%1}\n").arg(defaults) << QString();
        QTest::newRow("complete") << QStringList{"endpoint-state", ownId} << full << 0
                                  << head + QStringLiteral("\"complete\":true,\"duplicate\":false,\"endpoints\":[%1],\"defaults\":%2}\n")
                                                .arg(entries.join(u','), defaults)
                                  << QString();
        // The device and its filters exist but its endpoints do not. That is a successful answer
        // with complete false, and the capture default becomes an empty ID. The instance ID is
        // also passed in lower case and must be echoed as it was typed.
        QJsonObject bare = full;
        bare.insert(QStringLiteral("endpoints"), QJsonArray{endpoint(QStringLiteral("speakers"), false, QStringLiteral("f-speakers"), true)});
        QTest::newRow("no endpoints yet") << QStringList{"endpoint-state", ownId.toLower()} << bare << 0
                                          << QStringLiteral("{\"schemaVersion\":1,\"instanceId\":\"root\\\\zolvvirtualaudiov1\\\\0000\",\"containerId\":\"%1\",").arg(containerText)
                                                 + QStringLiteral("\"complete\":false,\"duplicate\":false,\"endpoints\":[],\"defaults\":%1}\n")
                                                       .arg(QString(defaults).replace(QStringLiteral("\"e1\""), QStringLiteral("\"\"")))
                                          << QString();
        // A second endpoint on f1 claims slot 1. The later one takes the slot's entry, so the list
        // still has seven entries, while duplicate becomes true and complete false.
        QJsonObject twice = full;
        QJsonArray twiceEndpoints = endpoints;
        twiceEndpoints.append(endpoint(QStringLiteral("later"), true, QStringLiteral("f1")));
        twice.insert(QStringLiteral("endpoints"), twiceEndpoints);
        QStringList laterEntries = entries;
        laterEntries[1] = entry(1, QStringLiteral("later"));
        QTest::newRow("two on one slot") << QStringList{"endpoint-state", ownId} << twice << 0
                                         << head + QStringLiteral("\"complete\":false,\"duplicate\":true,\"endpoints\":[%1],\"defaults\":%2}\n")
                                                       .arg(laterEntries.join(u','), defaults)
                                         << QString();
        QJsonObject lower = full;
        QJsonArray lowerFilters = filters;
        // Index 2 is the filter of slot 1, because the foreign speakers filter comes first in the
        // list. In lower case its reference maps to no slot, and the whole snapshot fails with 13
        // instead of leaving that endpoint out.
        lowerFilters[2] = filter(QStringLiteral("f1"), own, QStringLiteral("zolvtopologylive"));
        lower.insert(QStringLiteral("filters"), lowerFilters);
        const QString invalid = QStringLiteral("Windows device operation failed during command initialization; Win32 error=13\n");
        QTest::newRow("unmapped reference") << QStringList{"endpoint-state", ownId} << lower << 5 << QString() << invalid;
        QTest::newRow("absent device") << QStringList{"endpoint-state", "ROOT\\ZOLVVIRTUALAUDIOV1\\0009"} << full << 5 << QString()
                                       << "Windows device operation failed during command initialization; Win32 error=3758096907\n";
        // The instance ID is exact and the device exists, but its hardware ID is a different one.
        // The shape of the ID alone does not make a device one of the own kind.
        QJsonObject foreign = full;
        foreign.insert(QStringLiteral("deviceNodes"), QJsonArray{device(own, QStringLiteral("Other\\Device"))});
        QTest::newRow("not the own kind") << QStringList{"endpoint-state", ownId} << foreign << 5 << QString() << invalid;

        // The cable: render on Out1, capture on In1 (either case), one device's filters.
        const QString out1 = QStringLiteral("VBAudioVACWDM2022_Out1_Topo_E51A78A01FB100001");
        const QString in1 = QStringLiteral("vbaudiovacwdm2022_in1_topo_e51a78a01fb200001");
        // Builds a cable machine with one capture endpoint and the given number of render
        // endpoints, all of them on the same filter. The capture endpoint is listed first, while
        // the expected output puts the renders first.
        const auto cableMachine = [&](int renders) {
            QJsonArray cableFilters{filter(QStringLiteral("out1"), cable, out1), filter(QStringLiteral("in1"), cable, in1)};
            QJsonArray cableEndpoints{endpoint(QStringLiteral("cable-in"), true, QStringLiteral("in1"))};
            for (int i = 0; i < renders; ++i)
                cableEndpoints.append(endpoint(QStringLiteral("cable-out%1").arg(i), false, QStringLiteral("out1")));
            return QJsonObject{{QStringLiteral("deviceNodes"), QJsonArray{device(cable, QStringLiteral("VBAudioVACWDM"))}},
                               {QStringLiteral("filters"), cableFilters}, {QStringLiteral("endpoints"), cableEndpoints}};
        };
        // No cable endpoint is marked as default, so all six combinations of flow and role have an
        // empty ID.
        const QString none = QStringLiteral(
            "[{\"flow\":\"render\",\"role\":0,\"endpointId\":\"\"},{\"flow\":\"render\",\"role\":1,\"endpointId\":\"\"},"
            "{\"flow\":\"render\",\"role\":2,\"endpointId\":\"\"},{\"flow\":\"capture\",\"role\":0,\"endpointId\":\"\"},"
            "{\"flow\":\"capture\",\"role\":1,\"endpointId\":\"\"},{\"flow\":\"capture\",\"role\":2,\"endpointId\":\"\"}]");
        // Cable entries name the owning device and the interface class as well, under schema
        // version 2. The reference is printed in the case the filter gave, although slot matching
        // ignores case.
        const auto cableEntry = [&](int slot, const QString &id) {
            return QStringLiteral("{\"slot\":%1,\"flow\":\"%2\",\"endpointId\":\"%3\",\"topologyId\":\"%4\",\"instanceId\":\"ROOT\\\\VBAUDIOVACWDM\\\\0000\","
                                  "\"interfaceClassGuid\":\"{6994AD04-93EF-11D0-A3CC-00A0C9223196}\",\"reference\":\"%5\",\"state\":1}")
                .arg(slot).arg(slot == 0 ? "render" : "capture", id, slot == 0 ? "out1" : "in1", slot == 0 ? out1 : in1);
        };
        const QString cableHead = QStringLiteral("{\"schemaVersion\":2,\"instanceId\":\"ROOT\\\\VBAUDIOVACWDM\\\\0000\",\"containerId\":\"%1\",").arg(containerText);
        // Two render endpoints are a complete cable and not a duplicate, and both are listed under
        // slot 0. With the own kind a second endpoint on a slot would replace the first.
        QTest::newRow("cable, two renders") << QStringList{"endpoint-state", "ROOT\\VBAUDIOVACWDM\\0000", "--vb-cable"} << cableMachine(2) << 0
                                            << cableHead + QStringLiteral("\"complete\":true,\"duplicate\":false,\"renderCount\":2,\"captureCount\":1,\"endpoints\":[%1,%2,%3],\"defaults\":%4}\n")
                                                               .arg(cableEntry(0, "cable-out0"), cableEntry(0, "cable-out1"), cableEntry(1, "cable-in"), none)
                                            << QString();
        // The third render endpoint is one too many: duplicate is true and complete false, but all
        // three stay in the list so that the caller can see them.
        const QJsonObject three = cableMachine(3);
        QTest::newRow("cable, three renders") << QStringList{"endpoint-state", "ROOT\\VBAUDIOVACWDM\\0000", "--vb-cable"} << three << 0
                                              << cableHead + QStringLiteral("\"complete\":false,\"duplicate\":true,\"renderCount\":3,\"captureCount\":1,\"endpoints\":[%1,%2,%3,%4],\"defaults\":%5}\n")
                                                                 .arg(cableEntry(0, "cable-out0"), cableEntry(0, "cable-out1"), cableEntry(0, "cable-out2"), cableEntry(1, "cable-in"), none)
                                              << QString();
        QJsonObject empty = cableMachine(0);
        // cableMachine(0) still contains the capture endpoint, so the list is replaced to get a
        // machine with none.
        empty.insert(QStringLiteral("endpoints"), QJsonArray());
        QTest::newRow("cable, none yet") << QStringList{"endpoint-state", "ROOT\\VBAUDIOVACWDM\\0000", "--vb-cable"} << empty << 0
                                         << cableHead + QStringLiteral("\"complete\":false,\"duplicate\":false,\"renderCount\":0,\"captureCount\":0,\"endpoints\":[],\"defaults\":%1}\n").arg(none)
                                         << QString();
    }

    // These machines run through the same program entry as the other commands, so the rows also
    // cover how the endpoint commands are dispatched.
    void endpointSnapshots()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QJsonObject, machine);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const Outcome outcome = run(arguments, machine);
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.out, out);
        QCOMPARE(outcome.code, code);
    }

    // PipeWire's pulse server reads the drop-in's pulse.cmd entries: ten load-module commands that
    // may fail without stopping the server, their quotes escaped for its JSON-like syntax.
    void pipeWireDropIn()
    {
        const QString text = EndpointPersistence::pipeWireDropIn();
        // The text has to open the pulse.cmd list on a line of its own and end with its closing
        // bracket, as the configuration syntax needs a balanced list.
        QVERIFY(text.contains(QStringLiteral("\npulse.cmd = [\n")));
        QVERIFY(text.endsWith(QStringLiteral("]\n")));
        // Five null sinks and five remapped sources make the ten commands, and the count of nofail
        // flags two lines down confirms that none is missing its flag.
        QCOMPARE(text.count(QStringLiteral("{ cmd = \"load-module\" args = \"module-null-sink sink_name=zolv_")), 5);
        QCOMPARE(text.count(QStringLiteral("{ cmd = \"load-module\" args = \"module-remap-source master=zolv_")), 5);
        QCOMPARE(text.count(QStringLiteral("flags = [ \"nofail\" ] }\n")), 10);
        // The properties are a quoted value inside the already quoted args string, so their quotes
        // must carry a backslash. The description uses single quotes and needs none.
        QVERIFY(text.contains(QStringLiteral("sink_properties=\\\"device.description='Zolv Mix 3 \u00b7 \u901a\u7528\u5f55\u97f3\u7aef\u70b9' zolv.endpoint.slot=mix3\\\"")));
        // Nothing but the fixed text: no line carries an unescaped quote inside its arguments.
        for (const QString &line : text.split(u'\n'))
            if (line.contains(QStringLiteral("args = \"")))
                QCOMPARE(line.count(QRegularExpression(QStringLiteral("(?<!\\\\)\""))), 6);
    }

private:
    // Hashes of the catalogs the simulated machine trusts, filled by commands_data and read by
    // commands().
    QJsonArray m_trusted;
};

} // namespace test_device_control_commands

// Creates the test's main with a QCoreApplication, so it runs without a display. The .moc file has
// to be included after the class, because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(test_device_control_commands::TestDeviceControlCommands)
#include "test_device_control_commands.moc"
