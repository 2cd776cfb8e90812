// What a scan starts from: the folder list and its walk over temporary trees, the bundle check over
// synthetic binaries, and the reading and normalising of worker results.
#include "plugins/scan/bundle_inspection.h"
#include "plugins/scan/plugin_folders.h"
#include "plugins/scan/scan_result.h"
#include "plugins/scan/scan_test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zolv::engine;
using namespace scan_test_files;

namespace test_scan_inputs {

// The test rows fill %1 with the architectures found, joined by a slash when there are several.
const QString kArmText = QStringLiteral("此 Linux VST3 插件为 %1，当前 Zolv 为 x64。请安装匹配架构的 VST3，或使用匹配的 Zolv "
                                        "版本；当前未提供跨架构插件桥接。");
const QString kWindowsText = QStringLiteral("这是 Windows VST3 插件包，Linux 需要厂商提供的 Linux VST3 版本");
const QString kMacBundleText = QStringLiteral("这是 macOS VST3 插件包，Linux 需要厂商提供的 Linux VST3 版本");

// Resolves links, as the temporary folder may itself lie behind one. It returns an empty string
// for a path that does not exist, so create the file before asking for its expected path.
QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

QStringList canonicalAll(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths)
        out << canonical(path);
    return out;
}

// The object is taken by value, so the base object of the caller stays unchanged and can serve the
// next row. An existing member is replaced.
QJsonObject withMember(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// Replaces the whole input list with this one bus; the outputs stay as they were.
QJsonObject withBus(const QJsonObject &entry, const QJsonObject &bus)
{
    return withMember(entry, "inputs", QJsonArray{bus});
}

// A slot ending in _data fills the table for the slot of the same name, which QTest then runs once
// per row.
class TestScanInputs : public QObject
{
    Q_OBJECT

private slots:
    void folderListInOrder()
    {
        QTemporaryDir home;
        // HOME belongs to the whole process. It is put back before the comparison because a
        // failing QCOMPARE returns at once and would leave the temporary value to later tests.
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        PluginFolderSource source;
        source.engineDirectory = QStringLiteral("/opt/zolv");
        const QStringList folders = pluginFolderList({"/u1", "/u2"}, source);
        qputenv("HOME", savedHome);
        // The order matters: the home folder, the system folders, the engine's own VST3 folder,
        // then the user's folders as given.
        QCOMPARE(folders, QStringList({home.path() + "/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "/opt/zolv/VST3",
                                       "/u1", "/u2"}));
    }

    void seventeenUserFoldersWalkSixteen()
    {
        QTemporaryDir dir;
        QStringList users;
        // Folder u0 holds m0.vst3 and so on to u16 with m16.vst3, so each module name tells which
        // folder was walked.
        for (int i = 0; i < 17; ++i) {
            const QString folder = dir.path() + QStringLiteral("/u%1").arg(i);
            QVERIFY(writeFile(folder + QStringLiteral("/m%1.vst3").arg(i), "x"));
            users << folder;
        }
        PluginFolderSource source;
        // Replaces the standard folders with an empty list; plug-ins installed on the test machine
        // would otherwise change the count.
        source.standardFolders = [] { return QStringList(); };
        source.engineDirectory = dir.path() + "/engine";
        const QStringList modules = discoverPluginModules(users, nullptr, source);
        QCOMPARE(modules.size(), 16);
        // The limit keeps the first sixteen user folders, u0 to u15, and drops the last one.
        QVERIFY(!modules.contains(canonical(dir.path() + "/u16/m16.vst3")));
        QCOMPARE(modules.first(), canonical(dir.path() + "/u0/m0.vst3"));
    }

    void walkRules()
    {
        QTemporaryDir dir;
        const QString t = dir.path();
        // Names the walk reports and ignores side by side.
        QVERIFY(writeFile(t + "/root/X.VST3", "x"));
        // Foo.vst3 and foo.vst3 are two modules, so this test needs a file system that respects
        // case.
        QVERIFY(writeFile(t + "/root/Foo.vst3", "a"));
        QVERIFY(writeFile(t + "/root/foo.vst3", "b"));
        QVERIFY(writeFile(t + "/root/lib.so", "c"));
        QVERIFY(writeFile(t + "/root/.hidden.vst3", "d"));
        QVERIFY(writeFile(t + "/root/.hidden/h.vst3", "e"));
        // A folder with the .vst3 suffix is reported as one module and not entered, so the
        // Bundle.so inside does not appear.
        QVERIFY(writeFile(t + "/root/Bundle.vst3/Contents/x86_64-linux/Bundle.so", "f"));
        QVERIFY(writeFile(t + "/root/sub/deep.vst3", "g"));
        // The same folder directly and through a link; a loop of links; a link to the root itself.
        QVERIFY(QFile::link(t + "/root/sub", t + "/root/alias"));
        // loopA/toB leads to loopB and loopB/toA leads back. The walk only ends if a folder
        // already visited is recognised by its canonical path.
        QDir().mkpath(t + "/root/loopA");
        QDir().mkpath(t + "/root/loopB");
        QVERIFY(QFile::link(t + "/root/loopB", t + "/root/loopA/toB"));
        QVERIFY(QFile::link(t + "/root/loopA", t + "/root/loopB/toA"));
        // This link is met when walking from root, where it leads to a folder already seen, and
        // again below when starting from sub, where it leads out to a parent.
        QVERIFY(QFile::link(t + "/root", t + "/root/sub/up"));
        QVERIFY(QFile::link("/", t + "/root/sub/system"));
        QVERIFY(QFile::link("/proc", t + "/root/sub/mounted"));

        const PluginFolderWalk walk = walkPluginFolderTree({t + "/root"}, nullptr);
        // Compared as sets, so the order of the modules is not fixed here. The .so file and the
        // hidden entries must be missing.
        QCOMPARE(QSet<QString>(walk.modules.begin(), walk.modules.end()),
                 QSet<QString>({canonical(t + "/root/X.VST3"), canonical(t + "/root/Foo.vst3"),
                                canonical(t + "/root/foo.vst3"), canonical(t + "/root/Bundle.vst3"),
                                canonical(t + "/root/sub/deep.vst3")}));
        // sub is reached directly and through alias but may be listed only once.
        QCOMPARE(walk.folders.count(canonical(t + "/root/sub")), 1);
        QCOMPARE(walk.folders.size(), 4); // root, sub, loopA, loopB
        QVERIFY(!walk.folders.contains("/"));
        // Confirms first that /proc counts as a mount point, so that its absence from the list
        // says something about the walk.
        QVERIFY(isMountPoint("/proc"));
        QVERIFY(!walk.folders.contains("/proc"));
        QVERIFY(!walk.folders.contains(canonical(t + "/root/Bundle.vst3")));

        // A bundle given as a root is a module; a link to an ancestor given as a root is followed.
        QCOMPARE(walkPluginFolders({t + "/root/Bundle.vst3"}, nullptr), QStringList({canonical(t + "/root/Bundle.vst3")}));
        // Starting at sub, the links up, system and mounted lead to a parent, to / and to /proc.
        // Only deep.vst3 is found, so none of them was followed.
        const PluginFolderWalk fromSub = walkPluginFolderTree({t + "/root/sub"}, nullptr);
        QCOMPARE(fromSub.modules, QStringList({canonical(t + "/root/sub/deep.vst3")}));
        // The same link is followed when it is given as the starting folder itself, which makes
        // X.VST3 appear.
        const PluginFolderWalk fromLink = walkPluginFolderTree({t + "/root/sub/up"}, nullptr);
        QVERIFY(fromLink.modules.contains(canonical(t + "/root/X.VST3")));
        // The per-user folder "$HOME/.vst3" is a folder to walk, not a module.
        QVERIFY(writeFile(t + "/home/.vst3/Own.vst3", "h"));
        // The name .vst3 consists of the suffix alone; treating it as a bundle would hide all the
        // modules in it.
        QCOMPARE(walkPluginFolders({t + "/home/.vst3"}, nullptr), QStringList({canonical(t + "/home/.vst3/Own.vst3")}));
    }

    void scanPathRule_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("absolute") << "/home/u/.vst3" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("relative") << "plugins" << false;
        QTest::newRow("resource") << ":/vst3" << false;
        // The NUL is appended as a QChar because a plain string literal would end at it and the
        // row would test "/a".
        QTest::newRow("nul") << QString("/a") + QChar(u'\0') << false;
        // The slash counts too: 1 + 32766 = 32767 units is the longest path accepted, and the next
        // row is one unit longer.
        QTest::newRow("32767 units") << "/" + QString(32766, 'a') << true;
        QTest::newRow("32768 units") << "/" + QString(32767, 'a') << false;
    }
    void scanPathRule()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        QCOMPARE(isPluginScanPath(path), accepted);
    }

    // An empty reason means that the inspection has to return an empty object, so it raises no
    // objection to the module.
    void inspection_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("error");
        QTest::newRow("x86_64-linux ELF x64") << "linux-x64" << "" << "";
        QTest::newRow("only aarch64-linux") << "linux-arm64" << "architecture" << kArmText.arg("arm64");
        // Both foreign architectures are named, in the order x86 then arm64.
        QTest::newRow("i386 and aarch64") << "linux-x86-arm64" << "architecture" << kArmText.arg("x86/arm64");
        // The folder name promises x64, but the machine field of the ELF file inside decides.
        QTest::newRow("x86_64-linux ELF arm64") << "preferred-arm64" << "architecture" << kArmText.arg("arm64");
        QTest::newRow("only -win folders") << "windows" << "unsupported-platform" << kWindowsText;
        QTest::newRow("single PE file") << "pe-file" << "unsupported-platform" << kWindowsText;
        QTest::newRow("MacOS Mach-O bundle") << "macos" << "unsupported-platform" << kMacBundleText;
        // With 33 slices the file is no longer taken for a macOS binary, so no platform failure is
        // reported; the row with two slices shows the accepted case.
        QTest::newRow("fat Mach-O of 33 slices") << "fat33" << "" << "";
        QTest::newRow("fat Mach-O of 2 slices") << "fat2" << "unsupported-platform" << kMacBundleText;
        // File type 2 is an executable, not a bundle or library, so it is no evidence of a macOS
        // plug-in.
        QTest::newRow("Mach-O executable") << "macho-exec" << "" << "";
        QTest::newRow("unreadable binary") << "unreadable" << "" << "";
        QTest::newRow("empty linux folder") << "empty-linux" << "" << "";
    }
    void inspection()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        QFETCH(QString, error);
        QTemporaryDir dir;
        // Not const, because the single-file layout points it at another path.
        QString module = dir.path() + "/Plug.vst3";
        const QString contents = module + "/Contents/";
        if (layout == "linux-x64")
            writeFile(contents + "x86_64-linux/Plug.so", elfSharedObject(62));
        else if (layout == "linux-arm64")
            writeFile(contents + "aarch64-linux/Plug.so", elfSharedObject(183));
        else if (layout == "linux-x86-arm64") {
            // i386 gets the 32-bit class byte through wide = false.
            writeFile(contents + "i386-linux/Plug.so", elfSharedObject(3, false));
            writeFile(contents + "aarch64-linux/Plug.so", elfSharedObject(183));
        } else if (layout == "preferred-arm64")
            writeFile(contents + "x86_64-linux/Plug.so", elfSharedObject(183));
        else if (layout == "windows")
            writeFile(contents + "x86_64-win/Plug.vst3", peImage(0x8664));
        else if (layout == "pe-file") {
            // Here the module path is itself a PE file, not a bundle folder.
            module = dir.path() + "/Single.vst3";
            writeFile(module, peImage(0x8664));
        } else if (layout == "macos")
            writeFile(contents + "MacOS/Plug", machOThin(0x01000007));
        else if (layout == "fat33")
            writeFile(contents + "MacOS/Plug", machOFat(33));
        else if (layout == "fat2")
            writeFile(contents + "MacOS/Plug", machOFat(2));
        else if (layout == "macho-exec")
            writeFile(contents + "MacOS/Plug", machOThin(0x01000007, 2));
        else if (layout == "unreadable") {
            // The content is not ELF either, so the row also holds when the test runs as root, for
            // whom cleared permission bits do not prevent reading.
            writeFile(contents + "x86_64-linux/Plug.so", "not a binary");
            ::chmod(QFile::encodeName(contents + "x86_64-linux/Plug.so").constData(), 0);
        } else if (layout == "empty-linux")
            QDir().mkpath(contents + "x86_64-linux");
        // The host architecture is passed in, so the expected texts do not depend on the machine
        // running the test.
        const QJsonObject result = inspectPluginBundle(module, "x64");
        if (reason.isEmpty()) {
            // Prints the unexpected object on failure, which shows which rule objected.
            QVERIFY2(result.isEmpty(), QJsonDocument(result).toJson().constData());
            return;
        }
        // Compares the complete object, so an additional or missing member fails as well.
        QCOMPARE(result, scanFailure(reason, error));
    }

    void machineNames()
    {
        QTemporaryDir dir;
        // A machine number without a known name gives an empty string, as the last pair checks.
        // Each pass overwrites the same file.
        const QList<std::pair<std::uint16_t, QString>> elf{{62, "x64"}, {3, "x86"}, {183, "arm64"}, {40, "ARM"}, {8, ""}};
        for (const auto &[machine, name] : elf) {
            writeFile(dir.path() + "/e.so", elfSharedObject(machine));
            QCOMPARE(elfArchitecture(dir.path() + "/e.so"), name);
        }
        // The machine is x64, but type 2 makes it an executable rather than a shared object, so no
        // architecture is returned.
        writeFile(dir.path() + "/exec", elfSharedObject(62, true, 2));
        QCOMPARE(elfArchitecture(dir.path() + "/exec"), QString());
        const QList<std::pair<std::uint16_t, QString>> pe{
            {0x014C, "x86"}, {0x8664, "x64"}, {0xA641, "ARM64EC"}, {0xAA64, "arm64"}, {0x0200, ""}};
        for (const auto &[machine, name] : pe) {
            writeFile(dir.path() + "/p.dll", peImage(machine));
            QCOMPARE(peMachineArchitecture(dir.path() + "/p.dll"), name);
        }
        writeFile(dir.path() + "/fat", machOFat(2));
        // One name per slice, in table order; equal names are not merged.
        QCOMPARE(machOArchitectures(dir.path() + "/fat"), QStringList({"x64", "x64"}));
    }

    void normalisation_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QString>("reason"); // empty: success
        QTest::addColumn<int>("classes");
        const QJsonObject usable = usableClass();
        // The ids must be unique, or the duplicate rule would reject the list before its length
        // matters. Sixteen fixed digits are followed by the index as sixteen hex digits: 512 ends
        // in 0200.
        QJsonArray many;
        for (int i = 0; i < 513; ++i)
            many.append(usableClass(QStringLiteral("5A4F4C5654455354%1").arg(i, 16, 16, QChar('0')).toUpper()));
        // A copy without its last entry holds 512 classes, the largest list accepted.
        QJsonArray allowed = many;
        allowed.removeLast();
        // The empty name is deliberate input: a bus may be unnamed.
        const QJsonObject bus{{"index", 0}, {"name", ""}, {"channels", 2}, {"main", true}, {"defaultActive", true}};
        QJsonObject parameter = usable.value("parameters").toArray().first().toObject();

        QTest::newRow("valid") << resultWith({usable}) << "" << 1;
        // The text "1" is not the number 1; the protocol member must have the right JSON type.
        QTest::newRow("protocol as text") << withMember(resultWith({usable}), "protocol", "1") << "protocol" << 0;
        QTest::newRow("protocol missing") << QJsonObject{{"ok", true}, {"classes", QJsonArray{usable}}} << "protocol" << 0;
        QTest::newRow("513 classes") << resultWith(many) << "protocol" << 0;
        QTest::newRow("512 classes") << resultWith(allowed) << "" << 512;
        QTest::newRow("ids differing in case")
            << resultWith({usable, usableClass("5a4f4c56544553544741494e00000001")}) << "protocol" << 0;
        // An id is exactly 32 hex digits: G is not a hex digit, and the next row is one character
        // short.
        QTest::newRow("id with G") << resultWith({usableClass("5A4F4C56544553544741494E0000000G")}) << "protocol" << 0;
        QTest::newRow("id of 31") << resultWith({usableClass("5A4F4C56544553544741494E0000000")}) << "protocol" << 0;
        // An Instrument piece excludes a class wherever it stands in the category, even beside Fx.
        QTest::newRow("Fx|Instrument") << resultWith({withMember(usable, "category", "Fx|Instrument")}) << "no-effect-class" << 0;
        QTest::newRow("Instrument|Fx") << resultWith({withMember(usable, "category", "Instrument|Fx")}) << "no-effect-class" << 0;
        // The category is split at the bars, and an empty piece spoils it. The next row shows that
        // a piece holding only a space counts as empty.
        QTest::newRow("ends with |") << resultWith({withMember(usable, "category", "Fx|")}) << "no-effect-class" << 0;
        QTest::newRow("piece of one space") << resultWith({withMember(usable, "category", " |Fx")}) << "no-effect-class" << 0;
        // Pieces are trimmed and compared without regard to case, so " Delay" and "fx" pass.
        QTest::newRow("fx | Delay") << resultWith({withMember(usable, "category", "fx | Delay")}) << "" << 1;
        QTest::newRow("Delay|FX") << resultWith({withMember(usable, "category", "Delay|FX")}) << "" << 1;
        // The instrument is dropped without failing the result, so one of the two classes remains.
        QTest::newRow("instrument only beside an effect")
            << resultWith({withMember(usableClass("5A4F4C56544553544741494E00000009"), "category", "Instrument"), usable})
            << "" << 1;
        QTest::newRow("float32 false") << resultWith({withMember(usable, "float32", false)}) << "protocol" << 0;
        // The largest unsigned 32-bit value, written as a double because it does not fit an int.
        // One more is refused, and so is a fraction.
        QTest::newRow("latency 4294967295") << resultWith({withMember(usable, "latencyFrames", 4294967295.0)}) << "" << 1;
        QTest::newRow("latency 4294967296") << resultWith({withMember(usable, "latencyFrames", 4294967296.0)}) << "protocol" << 0;
        QTest::newRow("latency 1.5") << resultWith({withMember(usable, "latencyFrames", 1.5)}) << "protocol" << 0;
        QTest::newRow("default 1.0") << resultWith({withMember(usable, "parameters", QJsonArray{withMember(parameter, "default", 1.0)})}) << "" << 1;
        // The range of a default value is exactly 0 to 1 without tolerance; an excess of 0.0000001
        // is already refused.
        QTest::newRow("default 1.0000001") << resultWith({withMember(usable, "parameters", QJsonArray{withMember(parameter, "default", 1.0000001)})}) << "protocol" << 0;
        QTest::newRow("default -0.1") << resultWith({withMember(usable, "parameters", QJsonArray{withMember(parameter, "default", -0.1)})}) << "protocol" << 0;
        QTest::newRow("duplicate parameter") << resultWith({withMember(usable, "parameters", QJsonArray{parameter, parameter})}) << "protocol" << 0;
        // 64 is past the highest bus index allowed, and an index may occur only once in a list.
        QTest::newRow("bus index 64") << resultWith({withBus(usable, withMember(bus, "index", 64))}) << "protocol" << 0;
        QTest::newRow("bus index twice") << resultWith({withMember(usable, "inputs", QJsonArray{bus, bus})}) << "protocol" << 0;
        QTest::newRow("empty bus list") << resultWith({withMember(usable, "inputs", QJsonArray{})}) << "" << 1;
        // A class marked unusable has to say why: a missing error or one made only of spaces
        // breaks the protocol.
        QJsonObject unusable = withMember(usable, "usable", false);
        QTest::newRow("unusable without error") << resultWith({unusable}) << "protocol" << 0;
        QTest::newRow("unusable with blank error") << resultWith({withMember(unusable, "error", "   ")}) << "protocol" << 0;
        // The entry is well formed, so this is not a protocol failure; there is just no effect
        // left that can be used.
        QTest::newRow("only unusable effects") << resultWith({withMember(unusable, "error", "init failed")}) << "no-usable-effect" << 0;
        QTest::newRow("name with NUL") << resultWith({withMember(usable, "name", QString("G") + QChar(u'\0'))}) << "protocol" << 0;
        // A reported failure needs a reason that is not empty.
        QTest::newRow("ok false, empty reason") << QJsonObject{{"protocol", 1}, {"ok", false}, {"reason", ""}} << "protocol" << 0;
        // A well-formed failure keeps its own reason, but the classes sent with it are removed.
        QTest::newRow("ok false, load") << QJsonObject{{"protocol", 1}, {"ok", false}, {"reason", "load"}, {"classes", QJsonArray{usable}}}
                                        << "load" << 0;
        QJsonObject carrying = resultWith({usable});
        // These two members are set in the runner's records. A worker result that carries them
        // still succeeds, but they must be stripped.
        carrying.insert("disabled", true);
        carrying.insert("quarantined", true);
        QTest::newRow("disabled removed") << carrying << "" << 1;
    }
    void normalisation()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QString, reason);
        QFETCH(int, classes);
        const QJsonObject result = normalizeScanResult(input);
        // An empty reason in the row stands for success; only then is the class count compared.
        if (reason.isEmpty()) {
            QCOMPARE(result.value("ok"), QJsonValue(true));
            QCOMPARE(result.value("classes").toArray().size(), classes);
            QVERIFY(!result.contains("disabled") && !result.contains("quarantined"));
            QCOMPARE(result.value("protocol"), QJsonValue(1));
            return;
        }
        QCOMPARE(result.value("ok"), QJsonValue(false));
        QCOMPARE(result.value("reason").toString(), reason);
        QVERIFY(!result.contains("classes"));
        // Protocol failures share one fixed result, whichever member was malformed, so the whole
        // object can be compared.
        if (reason == "protocol")
            QCOMPARE(result, invalidScanResult());
        if (reason == "no-effect-class")
            QCOMPARE(result.value("error").toString(), QStringLiteral("未找到支持的 VST3 音频效果器"));
        if (reason == "no-usable-effect")
            QCOMPARE(result.value("error").toString(), QStringLiteral("VST3 音频效果器初始化失败，请明确重新扫描"));
    }

    void readsSixteenMebibytesAndNoMore()
    {
        QTemporaryDir dir;
        const QByteArray head = "{\"a\":\"";
        const QByteArray tail = "\"}";
        // The wrapper takes 6 + 2 = 8 bytes, leaving 16777208 letters to reach the limit exactly.
        QByteArray exact = head + QByteArray(int(kScanRecordLimit) - head.size() - tail.size(), 'x') + tail;
        QCOMPARE(exact.size(), qsizetype(16777216));
        QVERIFY(writeFile(dir.path() + "/exact.json", exact));
        // Receives the bytes of the file as read, in addition to the parsed object.
        std::optional<QByteArray> raw;
        const QJsonObject read = readJsonObjectFile(dir.path() + "/exact.json", QDeadlineTimer(30000), nullptr, &raw);
        QCOMPARE(read.value("a").toString().size(), exact.size() - head.size() - tail.size());
        QVERIFY(raw && *raw == exact);
        // A trailing space keeps the JSON valid, so the size alone can cause the refusal.
        QVERIFY(writeFile(dir.path() + "/over.json", exact + ' '));
        QVERIFY(readJsonObjectFile(dir.path() + "/over.json", QDeadlineTimer(30000), nullptr, &raw).isEmpty());
        // The bytes of the earlier successful read must be cleared, or a caller could take them
        // for this file's content.
        QVERIFY(!raw);
        // A cancel or an expired deadline reads nothing.
        QVERIFY(writeFile(dir.path() + "/small.json", "{\"b\":1}"));
        // Set before the call, so the read is already cancelled when it begins. A deadline of 0
        // below has likewise expired at the start.
        const std::atomic<bool> cancel{true};
        QVERIFY(readJsonObjectFile(dir.path() + "/small.json", QDeadlineTimer(30000), &cancel).isEmpty());
        QVERIFY(readJsonObjectFile(dir.path() + "/small.json", QDeadlineTimer(0), nullptr).isEmpty());
        // Valid JSON, but an array at the top level is not an object and gives an empty result.
        QVERIFY(writeFile(dir.path() + "/array.json", "[1]"));
        QVERIFY(readJsonObjectFile(dir.path() + "/array.json", QDeadlineTimer(30000), nullptr).isEmpty());
    }
};

} // namespace test_scan_inputs

// The tests need files and the environment but no window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(test_scan_inputs::TestScanInputs)
#include "test_scan_inputs.moc"
