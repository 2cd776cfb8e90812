/*
 * Scans plug-ins and compares the JSON report with what a table row or the gain fixture leads to.
 * For a scripted plug-in, scanScripted writes the row's script to a temporary folder, runs the
 * scan and returns the report with the plug-in's call log and whether its library was unmapped, so
 * that a test can check all three. Reports also go through reportFault, which ties the scanner to
 * the model of the engine's rules; one test breaks a good report to see that model refuse it. The
 * crash test scans in a forked child, as the fault would otherwise end the test itself.
 */
#include "apps/plugin-worker/scan/scan_module.h"
#include "engine_scan_reading.h"
#include "scripted_scan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace test_scan_module {

using fixture::ScriptedScan;
using fixture::scanScripted;
using fixture::scanScriptedIn;
using fixture::scan_reading::reportFault;

namespace {

const QString kScriptedBundle = QStringLiteral(ZOLV_TEST_SCRIPTED_BUNDLE);
// Passed to dlopen with RTLD_NOLOAD after a scan, to find out whether the module is still mapped;
// the scan itself is given the bundle path.
const QString kScriptedLibrary = QStringLiteral(ZOLV_TEST_SCRIPTED_BINARY);
const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);

// The members a class object carries when it could not be set up or has no audio processor.
const QStringList kHeaderMembers = {"architecture", "category", "error", "format", "id",
                                    "name",         "usable",   "vendor", "version"};

// An absent or empty class list gives an empty object, because first() on an empty QJsonArray is
// an undefined value. The comparisons that follow then fail instead of the test crashing.
QJsonObject firstClass(const QJsonObject &report)
{
    return report.value(QLatin1String("classes")).toArray().first().toObject();
}

// Adds the newline itself, so `line` must come without one: repeated("input In 2", 65) gives 65
// directives, each on its own line.
QByteArray repeated(const QByteArray &line, int count)
{
    QByteArray lines;
    for (int index = 0; index < count; ++index)
        lines += line + '\n';
    return lines;
}

} // namespace

// The scan of one module and its report: the outcomes of a whole module, one class object's members
// for each edge a plug-in can take it to, and the report as the engine's reading takes it.
class ScanModuleTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus `_data` and runs it once for each
    // row. QFETCH finds columns by name and type, so a column renamed or retyped in one must
    // change in the other too.
    void moduleOutcomes_data();
    void moduleOutcomes();
    void classObjects_data();
    void classObjects();
    void loadFailures_data();
    void loadFailures();
    void gainReport();
    void classesInFactoryOrder();
    void engineReadingRefusesBrokenReports_data();
    void engineReadingRefusesBrokenReports();
    void crashEndsOnlyTheScanProcess();
};

// `classes` is the length of the reported list, and -1 means that the report must have no such
// member. `instances` is the number of components created, which must equal the number terminated.
void ScanModuleTest::moduleOutcomes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("classes");
    QTest::addColumn<int>("instances");

    QTest::newRow("one effect") << QByteArray() << QString() << QString() << 1 << 1;
    // The two rows sit on either side of the limit. At 512 each class is created and reported; at
    // 513 the scan gives up on the count alone, so no instance may appear in the log.
    QTest::newRow("512 classes are scanned") << QByteArray("classes 512\n") << QString() << QString() << 512 << 512;
    QTest::newRow("513 classes: limits before any is created")
        << QByteArray("classes 513\n") << "limits" << "too many factory classes" << -1 << 0;
    // A module without an audio effect is a failure with a reason, yet it still carries its class
    // list, empty. That is why these two rows expect 0 and not -1.
    QTest::newRow("instrument only") << QByteArray("classes 1 Instrument|Synth\n") << "no-audio-class" << QString()
                                     << 0 << 0;
    QTest::newRow("controller category only") << QByteArray("category \"Component Controller Class\"\nclasses 2\n")
                                              << "no-audio-class" << QString() << 0 << 0;
    // One more than the 16384 that a later row accepts. The component exists by the time the count
    // is read, so one instance is expected, and its termination with it.
    QTest::newRow("16385 parameters") << QByteArray("parameter-count 16385\n") << "exception"
                                      << "invalid parameter count" << -1 << 1;
    QTest::newRow("negative parameter count") << QByteArray("parameter-count -1\n") << "exception"
                                              << "invalid parameter count" << -1 << 1;
    QTest::newRow("16384 parameters") << QByteArray("parameters 16384\n") << QString() << QString() << 1 << 1;
    // One unreadable parameter out of three costs the whole report: no class list remains, rather
    // than a list with a shorter class.
    QTest::newRow("parameter information unreadable")
        << QByteArray("at getParameterInfo#2 result 1\nparameters 3\n") << "exception"
        << "invalid parameter information" << -1 << 1;
    // The three default rows leave the range 0 to 1 in each possible way: not a number, above and
    // below. They clear the default parameter first, so that parameter 7 is the one judged.
    QTest::newRow("default not a number") << QByteArray("parameters none\nparameter 7 Odd default=nan\n")
                                          << "exception" << "invalid default parameter value" << -1 << 1;
    QTest::newRow("default above 1") << QByteArray("parameters none\nparameter 7 Odd default=1.5\n") << "exception"
                                     << "invalid default parameter value" << -1 << 1;
    QTest::newRow("default below 0") << QByteArray("parameters none\nparameter 7 Odd default=-0.25\n") << "exception"
                                     << "invalid default parameter value" << -1 << 1;
    // "inputs none" removes the input bus that the plug-in has by default. Without it the 64-bus
    // row below would offer 65 buses and be refused as well.
    QTest::newRow("65 input buses") << "inputs none\n" + repeated("input In 2", 65) << "exception"
                                    << "invalid audio bus count" << -1 << 1;
    QTest::newRow("64 input buses") << "inputs none\n" + repeated("input In 2", 64) << QString() << QString() << 1
                                    << 1;
    // 64 channels is also the most that busListFault accepts, so a wider bus has to stop the scan
    // before it reaches a report.
    QTest::newRow("65 output channels") << QByteArray("outputs none\noutput Wide 65\n") << "exception"
                                        << "invalid audio bus information" << -1 << 1;
    QTest::newRow("bus information unreadable") << QByteArray("at getBusInfo result 1\n") << "exception"
                                                << "invalid audio bus information" << -1 << 1;
    // The text of the thrown exception becomes the report's error. The component must still be
    // terminated and the module unloaded while the exception is handled.
    QTest::newRow("plug-in exception") << QByteArray("at getTailSamples throw \"tail exploded\"\n") << "exception"
                                       << "tail exploded" << -1 << 1;
    QTest::newRow("exception in the controller's set-up")
        << QByteArray("at controllerInitialize throw \"no controller today\"\n") << "exception"
        << "no controller today" << -1 << 1;
    // An entry that throws is reported as "exception", while one that refuses is reported as
    // "load" (see loadFailures). Nothing was created yet, hence 0 instances.
    QTest::newRow("exception in ModuleEntry") << QByteArray("at ModuleEntry throw \"entry exploded\"\n")
                                              << "exception" << "entry exploded" << -1 << 0;
}

void ScanModuleTest::moduleOutcomes()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, reason);
    QFETCH(QString, error);
    QFETCH(int, classes);
    QFETCH(int, instances);

    const ScriptedScan scan = scanScripted(kScriptedBundle, kScriptedLibrary, script);
    // Fails as well when the scan could not be run at all, for instance because the script file
    // did not open: a ScriptedScan starts with `unloaded` false.
    QVERIFY2(scan.unloaded, "the module stayed mapped after the scan");
    const QJsonObject &report = scan.report;
    QCOMPARE(report.value(QLatin1String("protocol")), QJsonValue(1));
    // An empty `reason` in the row stands for success, so the one column decides both the flag and
    // the text.
    QCOMPARE(report.value(QLatin1String("ok")).toBool(), reason.isEmpty());
    QCOMPARE(report.value(QLatin1String("reason")).toString(), reason);
    // Checked apart from the text because toString() gives an empty string for a missing member
    // too; an empty error must not be in the report at all.
    QCOMPARE(report.contains(QLatin1String("error")), !error.isEmpty());
    QCOMPARE(report.value(QLatin1String("error")).toString(), error);
    QCOMPARE(report.contains(QLatin1String("classes")), classes >= 0);
    if (classes >= 0)
        QCOMPARE(report.value(QLatin1String("classes")).toArray().size(), classes);
    // Every component the scan created was terminated again before the module went.
    QCOMPARE(scan.count("createInstance", "component"), instances);
    QCOMPARE(scan.count("terminate"), instances);
    // ModuleExit follows a ModuleEntry that succeeded, and only that.
    QCOMPARE(scan.count("ModuleExit"), script.contains("at ModuleEntry") ? 0 : 1);
    // Failed reports are held to the engine's rules too, so a new reason or error text has to stay
    // within the limits in reportFault.
    QCOMPARE(reportFault(report), QString());
}

void ScanModuleTest::classObjects_data()
{
    QTest::addColumn<QByteArray>("script");
    // Members the class object must hold with these values (a JSON object's text).
    QTest::addColumn<QByteArray>("members");
    // The class object's whole key set, when the row fixes it.
    QTest::addColumn<QStringList>("keys");
    // Whether the 48 kHz setup was offered.
    QTest::addColumn<bool>("setupOffered");

    // An empty list makes classObjects skip the key check, for rows that fix only some members.
    const QStringList any;
    // An empty script shows the plug-in's defaults: one stereo bus each way and one parameter,
    // "Value". Other rows build on these unless they clear them with "none". The key list has no
    // "error", which a usable class must not carry.
    QTest::newRow("usable stereo effect")
        << QByteArray()
        << QByteArray(R"({"usable":true,"float32":true,"float64":false,"format":"VST3","architecture":"x64",
            "category":"Fx","name":"Scripted 0","id":"5A4F4C56544553545343525000000000",
            "inputs":[{"index":0,"name":"Input","channels":2,"main":true,"defaultActive":true}],
            "outputs":[{"index":0,"name":"Output","channels":2,"main":true,"defaultActive":true}],
            "parameters":[{"id":0,"title":"Value","shortTitle":"","unit":"","steps":0,"default":0,
                           "automatable":true,"readOnly":false,"bypass":false}],
            "nativeEditor":false,"latencyFrames":0,"tailFrames":0})")
        << QStringList{"architecture", "category", "float32", "float64", "format", "id", "inputs",
                       "latencyFrames", "name", "nativeEditor", "outputs", "parameters", "tailFrames",
                       "usable", "vendor", "version"}
        << true;
    // A rejected setup makes the class unusable but does not discard what was already learnt:
    // buses, parameters and float32 stay in the report. The read-only parameter 9 is expected as
    // not automatable.
    QTest::newRow("setup rejected keeps buses and parameters")
        << QByteArray("at setupProcessing result 1\nparameter 9 Mix steps=3 default=0.5 unit=% short=M readonly\n")
        << QByteArray(R"({"usable":false,"error":"48 kHz Float32 processing setup rejected","float32":true,
            "inputs":[{"index":0,"name":"Input","channels":2,"main":true,"defaultActive":true}],
            "parameters":[{"id":0,"title":"Value","shortTitle":"","unit":"","steps":0,"default":0,
                           "automatable":true,"readOnly":false,"bypass":false},
                          {"id":9,"title":"Mix","shortTitle":"M","unit":"%","steps":3,"default":0.5,
                           "automatable":false,"readOnly":true,"bypass":false}]})")
        << any << true;
    // Gives the same error text as a rejected setup although setupProcessing is not called;
    // `setupOffered` false is what tells the two cases apart.
    QTest::newRow("64-bit only: setup not tried")
        << QByteArray("samples 64\n")
        << QByteArray(R"({"usable":false,"float32":false,"float64":true,
            "error":"48 kHz Float32 processing setup rejected"})")
        << any << false;
    QTest::newRow("both sample sizes") << QByteArray("samples 32 64\n")
                                       << QByteArray(R"({"usable":true,"float32":true,"float64":true})") << any
                                       << true;
    QTest::newRow("component initialization fails")
        << QByteArray("at initialize result 1\n")
        << QByteArray(R"({"usable":false,"error":"component/controller initialization failed"})") << kHeaderMembers
        << false;
    // A controller that returns a failure costs just its class: the report stays ok and the class
    // keeps its header members. A controller that throws at this point fails the whole module, as
    // a row of moduleOutcomes shows.
    QTest::newRow("controller initialization fails")
        << QByteArray("at controllerInitialize result 1\n")
        << QByteArray(R"({"usable":false,"error":"component/controller initialization failed"})") << kHeaderMembers
        << false;
    QTest::newRow("no audio processor") << QByteArray("processor no\n")
                                        << QByteArray(R"({"usable":false,"error":"IAudioProcessor missing"})")
                                        << kHeaderMembers << false;
    // The script asks for an X11 editor as well, to show that without a controller no editor is
    // reported. The effect is still usable.
    QTest::newRow("no controller: no parameters, no editor")
        << QByteArray("controller no\neditor x11\n")
        << QByteArray(R"({"usable":true,"parameters":[],"nativeEditor":false})") << any << true;
    QTest::newRow("X11 editor") << QByteArray("editor x11\n") << QByteArray(R"({"nativeEditor":true})") << any
                                << true;
    QTest::newRow("editor of another platform") << QByteArray("editor other\n")
                                                << QByteArray(R"({"nativeEditor":false})") << any << true;
    // 4294967295 does not fit a signed 32-bit integer, where it would typically turn into -1 and
    // break the rule that tailFrames is not negative. It is also the highest value that classFault
    // accepts.
    QTest::newRow("largest tail stays unsigned")
        << QByteArray("tail 4294967295\nlatency 4294967294\n")
        << QByteArray(R"({"tailFrames":4294967295,"latencyFrames":4294967294})") << any << true;
    // Both values change from their default of 0 during the setupProcessing call, so a scan that
    // read them before the setup would report 0 and fail here.
    QTest::newRow("latency after the setup attempt")
        << QByteArray("at setupProcessing latency 480\nat setupProcessing tail 96000\n")
        << QByteArray(R"({"latencyFrames":480,"tailFrames":96000})") << any << true;
    // The auxiliary flag and the activation flag are independent: Sidechain is neither main nor
    // active by default, while Extra is auxiliary and still active.
    QTest::newRow("sidechain and inactive buses")
        << QByteArray("input Sidechain 1 aux inactive\noutput Extra 6 aux\n")
        << QByteArray(R"({"inputs":[{"index":0,"name":"Input","channels":2,"main":true,"defaultActive":true},
                                    {"index":1,"name":"Sidechain","channels":1,"main":false,"defaultActive":false}],
                          "outputs":[{"index":0,"name":"Output","channels":2,"main":true,"defaultActive":true},
                                     {"index":1,"name":"Extra","channels":6,"main":false,"defaultActive":true}]})")
        << any << true;
    // An effect without any bus counts as usable, with both lists present and empty.
    QTest::newRow("no buses") << QByteArray("inputs none\noutputs none\n")
                              << QByteArray(R"({"inputs":[],"outputs":[],"usable":true})") << any << true;
    // 128 units is also the longest title that parameterListFault allows, so losing or adding a
    // unit shows. The letter T needs no JSON escape, which lets the expected text be joined from
    // plain pieces.
    const QByteArray title128(128, 'T');
    QTest::newRow("128-unit title without its zero is taken whole")
        << "parameters none\nparameter 3 " + title128 + " short=" + title128 + "\n"
        << R"({"parameters":[{"id":3,"title":")" + title128 + R"(","shortTitle":")" + title128
               + R"(","unit":"","steps":0,"default":0,"automatable":false,"readOnly":false,"bypass":false}]})"
        << any << true;
    // The id uses all 32 bits, so it must be carried as unsigned: as a signed number it would come
    // out negative.
    QTest::newRow("bypass and the largest id")
        << QByteArray("parameters none\nparameter 4294967295 Bypass steps=1 default=1 bypass automatable\n")
        << QByteArray(R"({"parameters":[{"id":4294967295,"title":"Bypass","shortTitle":"","unit":"","steps":1,
            "default":1,"automatable":true,"readOnly":false,"bypass":true}]})")
        << any << true;
    // The category must come through unchanged, with the blanks around the second bar, and still
    // be taken as an effect. The id is given with a lower-case "abc" and expected as "ABC".
    QTest::newRow("sub-categories as the factory reports them")
        << QByteArray("class 5A4F4C56544553545343525000000abc \"Fx|Delay | Stereo\" \"Echo Box\"\n")
        << QByteArray(R"({"category":"Fx|Delay | Stereo","name":"Echo Box","id":"5A4F4C56544553545343525000000ABC"})")
        << any << true;
}

void ScanModuleTest::classObjects()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, members);
    QFETCH(QStringList, keys);
    QFETCH(bool, setupOffered);

    const ScriptedScan scan = scanScripted(kScriptedBundle, kScriptedLibrary, script);
    QVERIFY2(scan.unloaded, "the module stayed mapped after the scan");
    QCOMPARE(scan.report.value(QLatin1String("ok")), QJsonValue(true));
    const QJsonObject object = firstClass(scan.report);
    QJsonParseError parseError{};
    const QJsonObject expected = QJsonDocument::fromJson(members, &parseError).object();
    // A typing error in a row's JSON would leave `expected` empty, and the loop below would then
    // compare nothing and pass.
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    // Compares just the members that the row names. A member missing from the report yields an
    // undefined value and fails, and nested lists such as "inputs" are compared whole, order
    // included.
    for (auto member = expected.begin(); member != expected.end(); ++member)
        QCOMPARE(object.value(member.key()), member.value());
    // The keys are compared in sorted order, so the lists in the table must be written in
    // alphabetical order.
    if (!keys.isEmpty()) {
        QStringList actual = object.keys();
        actual.sort();
        QCOMPARE(actual, keys);
    }
    // Holds for each row, whatever members it names: an unusable class has an error text, a usable
    // one has no error member, not even an empty one.
    if (!object.value(QLatin1String("usable")).toBool())
        QVERIFY(object.value(QLatin1String("error")).toString().size() > 0);
    else
        QVERIFY(!object.contains(QLatin1String("error")));
    QCOMPARE(scan.count("setupProcessing"), setupOffered ? 1 : 0);
    if (setupOffered)
        QCOMPARE(scan.count("setupProcessing", "48000 128 0"), 1); // 0: 32-bit samples
    // Offered only: a scanned class is never activated and never processes.
    QCOMPARE(scan.count("setActive"), 0);
    QCOMPARE(scan.count("setProcessing"), 0);
    // count() matches the whole name of a call, so the logged "setupProcessing" is not mistaken
    // for "process".
    QCOMPARE(scan.count("process"), 0);
    QCOMPARE(reportFault(scan.report), QString());
}

// An empty `errorPart` is contained in every text, so the second row asks just for some
// description and leaves its wording open. The first row expects the library name derived from the
// bundle's: Missing.vst3 gives Missing.so.
void ScanModuleTest::loadFailures_data()
{
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("errorPart");

    QTest::newRow("no such bundle") << QStringLiteral("/nonexistent/Missing.vst3") << QByteArray()
                                    << QStringLiteral("Missing.so");
    QTest::newRow("ModuleEntry refuses") << kScriptedBundle << QByteArray("no-such-directive 1\n") << QString();
}

void ScanModuleTest::loadFailures()
{
    QFETCH(QString, bundle);
    QFETCH(QByteArray, script);
    QFETCH(QString, errorPart);

    // For the missing bundle the plug-in does not run and writes no log, so the call list is empty
    // and the count of created instances below is 0.
    const ScriptedScan scan = scanScripted(bundle, kScriptedLibrary, script);
    QVERIFY(scan.unloaded);
    const QJsonObject &report = scan.report;
    QCOMPARE(report.value(QLatin1String("ok")), QJsonValue(false));
    QCOMPARE(report.value(QLatin1String("reason")), QJsonValue(QStringLiteral("load")));
    const QString error = report.value(QLatin1String("error")).toString();
    // The engine's rules allow a failed report without an error text; for a failed load the scan
    // is held to more than that.
    QVERIFY2(!error.trimmed().isEmpty(), "a failed load carries the loader's description");
    QVERIFY2(error.contains(errorPart), qPrintable(error));
    QVERIFY(!report.contains(QLatin1String("classes")));
    QCOMPARE(scan.count("createInstance"), 0);
    QCOMPARE(reportFault(report), QString());
}

// The gain fixture, as the engine will read its report: every member it relies on, with the class
// id in this platform's order, and a bundle path given with a trailing "/".
void ScanModuleTest::gainReport()
{
    const QJsonObject report = zolv::plugin::scan::scanReport(kGainBundle + QLatin1Char('/'));
    QCOMPARE(reportFault(report), QString());
    QCOMPARE(report.value(QLatin1String("ok")), QJsonValue(true));
    // On success the reason is present and empty. A missing member would be undefined, which is
    // not equal to an empty string.
    QCOMPARE(report.value(QLatin1String("reason")), QJsonValue(QString()));
    const QJsonArray classes = report.value(QLatin1String("classes")).toArray();
    QCOMPARE(classes.size(), 1);
    const QJsonObject gain = classes.first().toObject();
    QCOMPARE(gain.value(QLatin1String("id")).toString(), QStringLiteral("5A4F4C56544553544741494E00000001"));
    QCOMPARE(gain.value(QLatin1String("name")).toString(), QStringLiteral("Zolv Test Gain"));
    QCOMPARE(gain.value(QLatin1String("vendor")).toString(), QStringLiteral("Zolv Tests"));
    QCOMPARE(gain.value(QLatin1String("category")).toString(), QStringLiteral("Fx|Dynamics"));
    QCOMPARE(gain.value(QLatin1String("usable")), QJsonValue(true));
    QCOMPARE(gain.value(QLatin1String("float32")), QJsonValue(true));
    QCOMPARE(gain.value(QLatin1String("float64")), QJsonValue(false));
    QCOMPARE(gain.value(QLatin1String("nativeEditor")), QJsonValue(false));
    const QJsonArray parameters = gain.value(QLatin1String("parameters")).toArray();
    QCOMPARE(parameters.size(), 4);
    // Both lists go by position in the report, and the loop expects each parameter's id to equal
    // that position. A change to the fixture's parameters has to be made in both lists.
    const QStringList titles = {"Gain", "Character", "Output level", "Bypass"};
    const QList<int> steps = {0, 4, 0, 1};
    for (int index = 0; index < 4; ++index) {
        const QJsonObject parameter = parameters.at(index).toObject();
        QCOMPARE(parameter.value(QLatin1String("id")).toInt(), index);
        QCOMPARE(parameter.value(QLatin1String("title")).toString(), titles.at(index));
        QCOMPARE(parameter.value(QLatin1String("steps")).toInt(), steps.at(index));
    }
    QCOMPARE(parameters.at(0).toObject().value(QLatin1String("default")).toDouble(), 1.0);
    QCOMPARE(parameters.at(2).toObject().value(QLatin1String("readOnly")), QJsonValue(true));
    QCOMPARE(parameters.at(3).toObject().value(QLatin1String("bypass")), QJsonValue(true));
    // The report the engine reads is compact JSON far below its 16 MiB bound.
    QVERIFY(QJsonDocument(report).toJson(QJsonDocument::Compact).size() < 16 * 1024 * 1024);
}

// Only audio effects are listed, in factory order; an instrument, a controller class or a class
// without sub-categories between them is passed over without being created.
void ScanModuleTest::classesInFactoryOrder()
{
    // "Instrument|Fx" is passed over although it contains Fx, while "Reverb|fx" is listed although
    // its fx is in lower case and not first.
    const ScriptedScan scan = scanScripted(kScriptedBundle, kScriptedLibrary,
                                           "class 5A4F4C56544553545343525000000010 \"Fx|Delay\" First\n"
                                           "class 5A4F4C56544553545343525000000011 \"Instrument|Fx\" Synth\n"
                                           "class 5A4F4C56544553545343525000000012 Fx Controller\n"
                                           "category \"Component Controller Class\"\n"
                                           "class 5A4F4C56544553545343525000000013 Reverb Third\n"
                                           "class 5A4F4C56544553545343525000000014 \"Reverb|fx\" Second\n");
    const QJsonArray classes = scan.report.value(QLatin1String("classes")).toArray();
    QStringList names;
    for (const QJsonValue &object : classes)
        names.append(object.toObject().value(QLatin1String("name")).toString());
    // Comparing the whole list fixes both the number of classes and their order.
    QCOMPARE(names, (QStringList{"First", "Second"}));
    QCOMPARE(scan.count("createInstance", "component"), 2);
    QCOMPARE(reportFault(scan.report), QString());
}

// The model of the engine's reading, which every report above passes, does refuse what the engine
// refuses: the gain's real report, broken in one member at a time.
void ScanModuleTest::engineReadingRefusesBrokenReports_data()
{
    QTest::addColumn<QString>("path"); // "" for the report, "class" for its class, "class.<key>[.0]" below
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed

    // Has to be Undefined explicitly: a default-constructed QJsonValue is null, which would be
    // inserted as a member instead of removing one.
    const QJsonValue removed(QJsonValue::Undefined);
    QTest::newRow("protocol as text") << QString() << "protocol" << QJsonValue(QStringLiteral("1"));
    QTest::newRow("no protocol") << QString() << "protocol" << removed;
    QTest::newRow("ok as a number") << QString() << "ok" << QJsonValue(1);
    // The empty array is not used, and would be accepted as a class list; the test recognises the
    // key "classes" and builds the 513 entries itself.
    QTest::newRow("513 classes") << QString() << "classes" << QJsonValue(QJsonArray());
    QTest::newRow("another architecture") << "class" << "architecture" << QJsonValue(QStringLiteral("ARM64"));
    QTest::newRow("31-digit id") << "class" << "id" << QJsonValue(QStringLiteral("5A4F4C56544553544741494E0000001"));
    QTest::newRow("id with G") << "class" << "id" << QJsonValue(QStringLiteral("5A4F4C56544553544741494E0000000G"));
    QTest::newRow("blank name") << "class" << "name" << QJsonValue(QStringLiteral("  "));
    QTest::newRow("usable without float32") << "class" << "float32" << QJsonValue(false);
    QTest::newRow("negative tail") << "class" << "tailFrames" << QJsonValue(-1);
    // The numeric rows here and below mostly go just past a limit, so a bound that is off by one
    // shows: 4294967296 against 4294967295, index 64 against 63, 65 channels against 64.
    QTest::newRow("tail above 32 bits") << "class" << "tailFrames" << QJsonValue(4294967296.0);
    QTest::newRow("fractional latency") << "class" << "latencyFrames" << QJsonValue(0.5);
    QTest::newRow("bus index 64") << "class.inputs.0" << "index" << QJsonValue(64);
    QTest::newRow("65 channels") << "class.outputs.0" << "channels" << QJsonValue(65);
    QTest::newRow("default above 1") << "class.parameters.0" << "default" << QJsonValue(1.5);
    QTest::newRow("title of 129") << "class.parameters.0" << "title" << QJsonValue(QString(129, QLatin1Char('T')));
    // A missing flag is refused, not read as false.
    QTest::newRow("no bypass flag") << "class.parameters.0" << "bypass" << removed;
}

void ScanModuleTest::engineReadingRefusesBrokenReports()
{
    QFETCH(QString, path);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);

    QJsonObject report = zolv::plugin::scan::scanReport(kGainBundle);
    // The unbroken report must pass first; otherwise the fault found at the end would prove
    // nothing about the member changed in between.
    QCOMPARE(reportFault(report), QString());
    const auto change = [&](QJsonObject &object) {
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
    };
    if (path.isEmpty() && key == QLatin1String("classes")) {
        QJsonArray classes;
        for (int index = 0; index < 513; ++index) {
            QJsonObject copy = firstClass(report);
            // Gives each copy its own valid id, the index as 32 upper-case hexadecimal digits: 255
            // becomes thirty zeros and FF. With no repeated or malformed id, the number of classes
            // is the one rule broken.
            copy.insert(QStringLiteral("id"), QStringLiteral("%1").arg(index, 32, 16, QLatin1Char('0')).toUpper());
            classes.append(copy);
        }
        report.insert(QStringLiteral("classes"), classes);
    } else if (path.isEmpty()) {
        change(report);
    } else {
        // QJsonObject and QJsonArray hand out copies, so a change deep down has to be put back
        // level by level: the element into its list, the list into the class, the class into the
        // report.
        QJsonObject object = firstClass(report);
        const QStringList steps = path.split(QLatin1Char('.'));
        if (steps.size() == 1) {
            change(object);
        } else {
            // For "class.inputs.0" the second part names the list. The third part is not read: the
            // first element is the one changed, so a path ending in another number would still
            // change element 0.
            QJsonArray list = object.value(steps.at(1)).toArray();
            QJsonObject element = list.first().toObject();
            change(element);
            list.replace(0, element);
            object.insert(steps.at(1), list);
        }
        report.insert(QStringLiteral("classes"), QJsonArray{object});
    }
    // Asks for some fault and not for a particular text, so the wording in the model may change
    // without touching the table.
    QVERIFY(!reportFault(report).isEmpty());
}

// A plug-in that crashes inside the scan ends the scan's process and nothing else (a forked child
// stands in for the scan process).
void ScanModuleTest::crashEndsOnlyTheScanProcess()
{
    // Created before the fork, so that both processes know the path and the parent can read the
    // log that the child's plug-in leaves behind.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The plain end of a crashing process, without the test framework's crash report.
        std::signal(SIGSEGV, SIG_DFL);
        scanScriptedIn(folder.path(), kScriptedBundle, kScriptedLibrary, "at setupProcessing crash\n");
        // Reached if the scan survives, and the exit status 0 then fails the check below. _exit
        // skips destructors and exit handlers, so the child neither removes the shared folder nor
        // goes on to run the rest of the tests.
        _exit(0);
    }
    int status = 0;
    // Blocks until the child has ended, so the log is complete when it is read below.
    QCOMPARE(waitpid(child, &status, 0), child);
    // The AddressSanitizer turns the fault into an exit of its own.
    QVERIFY2((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0),
             "the child survived its crash");
    const QList<QByteArray> calls = fixture::loggedCalls(folder.path());
    QVERIFY(!calls.isEmpty());
    // Shows that the child died where the script put the crash: the setup call was logged and
    // nothing came after it, whereas an earlier failure would leave another last line.
    QCOMPARE(calls.last(), QByteArray("setupProcessing 48000 128 0"));
}

} // namespace test_scan_module

// The guiless main sets up a QCoreApplication, so the tests need no display. The test class is
// declared in a source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(test_scan_module::ScanModuleTest)
#include "test_scan_module.moc"
