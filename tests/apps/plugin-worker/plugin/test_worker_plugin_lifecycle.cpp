// The hosted plug-in's preparation, edits, state and information document on the gain bundle:
// the initialisation limits and class choice, the module unloaded after a refusal, host edits and
// their refusals, the state round trip's bookkeeping and the document's shape.
#include "worker_plugin_runs.h"

#include <QTest>

#include <dlfcn.h>

#include <cmath>
#include <limits>

namespace test_worker_plugin_lifecycle {

using namespace zolv::testing;
using zolv::plugin::ActiveStateRecord;
using zolv::plugin::WorkerPlugin;
namespace gain = zolv::vst3fixture::gain;

namespace {

// The "lower case" row derives from this spelling with toLower(), so it tests something only while
// the constant holds upper-case letters.
const QString kGainId = QLatin1String(gain::kGainClassId);

// Tells whether the gain module is loaded in this process, without loading it. The tests use it to
// tie the module's lifetime to the outcome of initialize() and to the life of the WorkerPlugin
// object.
bool gainIsMapped()
{
    // RTLD_NOLOAD returns a handle only for a library that is already resident. Without it the
    // probe would map the module itself and answer true every time.
    void *handle = dlopen(ZOLV_TEST_GAIN_BINARY, RTLD_NOW | RTLD_NOLOAD);
    // A handle from RTLD_NOLOAD still counts as a reference. If it were kept, the module would
    // stay mapped after the plug-in is gone and the later "not mapped" checks would fail.
    if (handle)
        dlclose(handle);
    // After dlclose the pointer serves just as a yes or no and is never used as a handle again.
    return handle != nullptr;
}

} // namespace

// QTest runs the private slots as tests and calls a slot with the _data suffix first to fill the
// rows of its namesake. Every test builds its own plug-in, so no state passes from one test or row
// to the next.
class TestWorkerPluginLifecycle : public QObject {
    Q_OBJECT

private slots:
    void initializeChecksItsLimits_data();
    void initializeChecksItsLimits();
    void initializeChoosesTheClass_data();
    void initializeChoosesTheClass();
    void secondInitializeIsRefused();
    void informationDocumentDescribesThePlugin();
    void hostEditsAreChecked_data();
    void hostEditsAreChecked();
    void editIsPendingUntilABlockTakesIt();
    void statesNeedThePluginPausedOrHealthy();
    void restoreStartsTheEditBookkeepingOver();
};

void TestWorkerPluginLifecycle::initializeChecksItsLimits_data()
{
    QTest::addColumn<int>("maxFrames");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<bool>("accepted");
    // Each limit is tried on both sides: 0 and 1, 512 and 513, 7999 and 8000, 96000 and 96001.
    // Frame rows keep 48000 Hz and rate rows keep 128 frames, so a refused row has one bad value.
    QTest::newRow("0 frames") << 0 << 48000 << false;
    QTest::newRow("513 frames") << 513 << 48000 << false;
    QTest::newRow("1 frame") << 1 << 48000 << true;
    QTest::newRow("512 frames") << 512 << 48000 << true;
    QTest::newRow("7999 Hz") << 128 << 7999 << false;
    QTest::newRow("96001 Hz") << 128 << 96001 << false;
    QTest::newRow("8000 Hz") << 128 << 8000 << true;
    QTest::newRow("96000 Hz") << 128 << 96000 << true;
}

void TestWorkerPluginLifecycle::initializeChecksItsLimits()
{
    QFETCH(int, maxFrames);
    QFETCH(int, sampleRate);
    QFETCH(bool, accepted);
    {
        // The inner block ends the plug-in's life before the check that the module is no longer
        // mapped.
        WorkerPlugin plugin;
        // The old text shows that initialize() writes the error on success too: accepted rows
        // expect it to be empty afterwards.
        QString error = QStringLiteral("stale");
        QCOMPARE(plugin.initialize(kGainBundle, kGainId, sampleRate, maxFrames, false, error), accepted);
        QCOMPARE(error, accepted ? QString() : QString::fromUtf8("插件初始化参数无效，已拒绝启动"));
        // A refused value must not leak into the document. After 513 frames it still says 128, and
        // after 96001 Hz it still says 48000, the values of a plug-in that was never prepared.
        QCOMPARE(plugin.info().value(QStringLiteral("maxFrames")).toInt(), accepted ? maxFrames : 128);
        QCOMPARE(plugin.info().value(QStringLiteral("sampleRate")).toInt(), accepted ? sampleRate : 48000);
    }
    // Holds for accepted rows as well: destroying the plug-in is enough to unload the module.
    QVERIFY(!gainIsMapped());
}

void TestWorkerPluginLifecycle::initializeChoosesTheClass_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("classId");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("upper case") << kGainBundle << kGainId << QString();
    // The same class in another spelling. The test later compares the document's classId with the
    // row's own text, so the caller's spelling has to come back unchanged.
    QTest::newRow("lower case") << kGainBundle << kGainId.toLower() << QString();
    QTest::newRow("the controller class is no effect")
        << kGainBundle << QString::fromLatin1(gain::kGainControllerClassId)
        << QString::fromUtf8("插件类型不可用或初始化失败，已拒绝启动");
    QTest::newRow("another module's class")
        << kGainBundle << QString::fromLatin1(gain::kCrashClassId) << QString::fromUtf8("插件类型不可用或初始化失败，已拒绝启动");
    // "dlerror" is a marker, not the expected message. The loader's wording differs between
    // systems, so the test looks just for the missing library's file name in it.
    QTest::newRow("no module") << kGainBundle + QStringLiteral("/../ZolvTestMissing.vst3") << kGainId
                               << QStringLiteral("dlerror");
}

void TestWorkerPluginLifecycle::initializeChoosesTheClass()
{
    QFETCH(QString, module);
    QFETCH(QString, classId);
    QFETCH(QString, expectedError);
    {
        WorkerPlugin plugin;
        QString error;
        const bool initialized = plugin.initialize(module, classId, 48000, 128, false, error);
        QCOMPARE(initialized, expectedError.isEmpty());
        if (expectedError == QLatin1String("dlerror"))
            QVERIFY2(error.contains(QStringLiteral("ZolvTestMissing.so")), qPrintable(error));
        else
            QCOMPARE(error, expectedError);
        // The plug-in is still alive here, so a refused initialize() must have unloaded the module
        // by itself, without waiting for the destructor.
        QCOMPARE(gainIsMapped(), initialized);
        QCOMPARE(plugin.info().value(QStringLiteral("classId")).toString(), initialized ? classId : QString());
    }
    QVERIFY(!gainIsMapped());
}

void TestWorkerPluginLifecycle::secondInitializeIsRefused()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    // These arguments would be accepted on a fresh plug-in. The refusal therefore comes from the
    // plug-in being initialised already, though the message is the one for invalid arguments.
    QVERIFY(!run.plugin->initialize(kGainBundle, kGainId, 48000, 128, false, run.error));
    QCOMPARE(run.error, QString::fromUtf8("插件初始化参数无效，已拒绝启动"));
    // 256 is the size from the first start. The 128 asked for in the refused call must leave no
    // trace.
    QCOMPARE(run.plugin->info().value(QStringLiteral("maxFrames")).toInt(), 256);
}

void TestWorkerPluginLifecycle::informationDocumentDescribesThePlugin()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const QJsonObject info = run.plugin->info();
    // The full set of members: adding one to the document or dropping one fails the test until
    // this list is changed too.
    const QStringList members = {"classId", "path", "sampleRate", "maxFrames", "channels", "sidechain",
                                 "nativeEditor", "initialState", "editorGeneration", "editorOpen",
                                 "activeStateSnapshot", "audioBuses", "stateDirty", "returnedRevision",
                                 "parameters", "parameterRevision", "latencyFrames", "tailFrames",
                                 "restartFlags", "fault"};
    // QJsonObject returns its keys sorted, while the list above is in reading order, hence the
    // sort before comparing.
    QStringList keys = info.keys();
    QStringList sortedMembers = members;
    sortedMembers.sort();
    QCOMPARE(keys, sortedMembers);
    QVERIFY(compactText(info).contains("\"activeStateSnapshot\":true"));
    QVERIFY(!compactText(info).contains('\n'));
    QCOMPARE(info.value("channels").toInt(), 2);
    QCOMPARE(info.value("nativeEditor").toBool(), false);
    // Generations and revisions are decimal strings in the document, since a JSON number read as a
    // double is exact only up to 2^53. A number here would make toString() return an empty string
    // and fail.
    QCOMPARE(info.value("editorGeneration").toString(), QStringLiteral("0"));
    QCOMPARE(info.value("parameterRevision").toString(), QStringLiteral("1"));
    QCOMPARE(info.value("returnedRevision").toString(), QStringLiteral("0"));
    const QJsonObject initial = info.value("initialState").toObject();
    QCOMPARE(initial.value("componentCapture").toString(), QStringLiteral("available"));
    QCOMPARE(initial.value("controllerSync").toString(), QStringLiteral("synchronized"));
    QCOMPARE(initial.value("capturedBytes").toInt(), gain::kStateBytes);
    // The default of -1 matters: a missing member would otherwise read as 0 and pass for a success
    // result.
    QCOMPARE(initial.value("componentResult").toInt(-1), 0);
    QCOMPARE(initial.value("controllerResult").toInt(-1), 0);

    const QJsonArray parameters = info.value("parameters").toArray();
    QCOMPARE(parameters.size(), 4);
    // The ids of the four parameters are 0 to 3 and match their places in the array, so the order
    // is checked along with the ids.
    for (qsizetype index = 0; index < parameters.size(); ++index)
        QCOMPARE(parameters[index].toObject().value("id").toInt(), int(index));
    const QJsonObject gainObject = parameterObject(info, gain::kGain);
    // Without a host edit a parameter has 13 members. The 14th, requestedValue, comes with the
    // first edit.
    QCOMPARE(gainObject.size(), 13);
    QCOMPARE(gainObject.value("title").toString(), QStringLiteral("Gain"));
    QCOMPARE(gainObject.value("value").toDouble(), 1.0);
    QCOMPARE(gainObject.value("valueValid").toBool(), true);
    QCOMPARE(gainObject.value("valueSource").toString(), QStringLiteral("controller"));
    QCOMPARE(gainObject.value("pending").toBool(), false);
    QCOMPARE(gainObject.value("automatable").toBool(), true);
    QCOMPARE(parameterObject(info, gain::kCharacter).value("steps").toInt(), gain::kCharacterSteps);
    QCOMPARE(parameterObject(info, gain::kOutputLevel).value("readOnly").toBool(), true);
    QCOMPARE(parameterObject(info, gain::kBypass).value("bypass").toBool(), true);

    const QJsonArray buses = info.value("audioBuses").toArray();
    QCOMPARE(buses.size(), 2);
    // Comparing the compact text covers the whole object, so an extra member would fail too. The
    // keys stand in sorted order, and direction 0 is the input, 1 the output.
    QCOMPARE(compactText(buses[0].toObject()), QByteArray(R"({"channels":2,"direction":0,"index":0,"title":"Input"})"));
    QCOMPARE(compactText(buses[1].toObject()), QByteArray(R"({"channels":2,"direction":1,"index":0,"title":"Output"})"));
}

void TestWorkerPluginLifecycle::hostEditsAreChecked_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("accepted");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The run is prepared for 256 frames, so offsets 0 to 255 lie inside a block and 256 is the
    // first one past it.
    QTest::newRow("last offset") << gain::kGain << 0.5 << 255 << true;
    // Negative zero compares equal to zero and so lies in the range 0 to 1. It is accepted, but
    // its sign must be dropped.
    QTest::newRow("negative zero") << gain::kGain << -0.0 << 0 << true;
    QTest::newRow("one") << gain::kGain << 1.0 << 0 << true;
    QTest::newRow("offset maxFrames") << gain::kGain << 0.5 << 256 << false;
    QTest::newRow("negative offset") << gain::kGain << 0.5 << -1 << false;
    QTest::newRow("NaN") << gain::kGain << nan << 0 << false;
    QTest::newRow("infinity") << gain::kGain << infinity << 0 << false;
    QTest::newRow("above one") << gain::kGain << 1.0000001 << 0 << false;
    QTest::newRow("read-only") << gain::kOutputLevel << 0.5 << 0 << false;
    // The cast is needed because QTest requires the type streamed into a row to match the column's
    // type exactly. The bundle's ids end at 3, so 77 names no parameter.
    QTest::newRow("unknown id") << quint32(77) << 0.5 << 0 << false;
}

void TestWorkerPluginLifecycle::hostEditsAreChecked()
{
    QFETCH(quint32, id);
    QFETCH(double, value);
    QFETCH(int, offset);
    QFETCH(bool, accepted);
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const quint64 revision = run.plugin->parameterRevision();
    QCOMPARE(run.plugin->setParameter(id, value, offset, run.error), accepted);
    QCOMPARE(run.error, accepted ? QString() : QString::fromUtf8("插件参数值或采样偏移无效，未应用更改"));
    // An accepted edit moves the revision by exactly one, and a refused edit leaves it alone.
    QCOMPARE(run.plugin->parameterRevision(), revision + (accepted ? 1 : 0));
    if (accepted) {
        // No block has run yet: the new value shows in the document as soon as the edit is
        // accepted.
        const QJsonObject parameter = parameterObject(run.plugin->info(), id);
        QCOMPARE(parameter.value("value").toDouble(), value);
        // The comparison above can't tell -0.0 from 0.0, so the sign bit is looked at separately.
        // This bites in the "negative zero" row.
        QVERIFY(!std::signbit(parameter.value("requestedValue").toDouble()));
    }
}

void TestWorkerPluginLifecycle::editIsPendingUntilABlockTakesIt()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 0, run.error));
    QJsonObject gainObject = parameterObject(run.plugin->info(), gain::kGain);
    QCOMPARE(gainObject.value("pending").toBool(), true);
    QCOMPARE(gainObject.value("requestedValue").toDouble(), 0.5);
    // The 13 members of an untouched parameter plus requestedValue.
    QCOMPARE(gainObject.size(), 14);
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    // One block consumes the edit. The null pointer stands for the sidechain input, which this run
    // doesn't have.
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    gainObject = parameterObject(run.plugin->info(), gain::kGain);
    QCOMPARE(gainObject.value("pending").toBool(), false);
    // Consuming the edit clears the pending mark but keeps the requested value on record.
    QCOMPARE(gainObject.value("requestedValue").toDouble(), 0.5);
}

void TestWorkerPluginLifecycle::statesNeedThePluginPausedOrHealthy()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    // The run is active after start(). captureState() needs a paused plug-in, so it returns an
    // empty object and the reason in the error.
    QCOMPARE(run.plugin->captureState(run.error), QJsonObject());
    QCOMPARE(run.error, QString::fromUtf8("捕获状态前请先暂停插件，未保存过期状态"));
    // The message names the running plug-in, not the empty document, so that condition is the one
    // reported when both are wrong.
    QVERIFY(!run.plugin->restoreState(QJsonObject(), run.error));
    QCOMPARE(run.error, QString::fromUtf8("插件尚未初始化或仍在处理音频，已拒绝恢复状态"));

    // An edit that no block has taken yet holds the active capture up, as the captured state could
    // miss it.
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 0, run.error));
    ActiveStateRecord record;
    QCOMPARE(run.plugin->captureActiveState(record, run.error), QJsonObject());
    QCOMPARE(run.error, QString::fromUtf8("插件状态快照需要健康的处理状态及已消费的参数，未保存过期状态"));

    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    run.plugin->idle(); // takes over the output level the block returned
    const QJsonObject document = run.plugin->captureActiveState(record, run.error);
    QVERIFY2(!document.isEmpty(), qPrintable(run.error));
    // One edit was submitted and the block consumed it, so both marks stand at 1 and nothing is
    // outstanding.
    QCOMPARE(record.consumedSequence, quint64(1));
    QCOMPARE(record.submittedSequence, quint64(1));
    QCOMPARE(record.parameterRevision, run.plugin->parameterRevision());
    // The output level the block returned is no change of the plug-in's state.
    QCOMPARE(record.returnedRevision, quint64(0));
    QCOMPARE(run.plugin->outputParameterSequence(), quint64(1));
    QCOMPARE(document.keys(), QStringList({"component", "controller"}));

    // A level returned since, not yet taken over, neither holds the capture up nor moves its marks.
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // A fresh record, so the marks compared below can't be left over from the first capture.
    ActiveStateRecord again;
    QCOMPARE(run.plugin->captureActiveState(again, run.error), document);
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    QCOMPARE(again.parameterRevision, record.parameterRevision);
    QCOMPARE(again.returnedRevision, record.returnedRevision);
    QCOMPARE(again.consumedSequence, record.consumedSequence);
}

void TestWorkerPluginLifecycle::restoreStartsTheEditBookkeepingOver()
{
    HostedRun run;
    QVERIFY2(run.start(), qPrintable(run.error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    // The state to be saved has gain 0.5. The later edit to 0.25 gives the restore something
    // visible to undo.
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.5, 0, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    QVERIFY(run.plugin->setActive(false, run.error));
    const QJsonObject saved = run.plugin->captureState(run.error);
    QVERIFY2(!saved.isEmpty(), qPrintable(run.error));
    QVERIFY(run.plugin->setActive(true, run.error));
    QVERIFY(run.plugin->setParameter(gain::kGain, 0.25, 0, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // The edit sits at offset 0, so the first frame is already scaled. Index 1 is that frame's
    // second channel.
    QCOMPARE(output[1], input[1] * 0.25f);
    // The sequence must have moved before the restore, or the later check for 0 would prove
    // nothing.
    QVERIFY(run.plugin->outputParameterSequence() != 0);
    QVERIFY(run.plugin->setActive(false, run.error));

    const quint64 revision = run.plugin->parameterRevision();
    QVERIFY2(run.plugin->restoreState(saved, run.error), qPrintable(run.error));
    // The parameter revision counts on by one, while the returned revision and the output sequence
    // start again at 0. A reader that watches the revision therefore sees the restore as a change.
    QCOMPARE(run.plugin->parameterRevision(), revision + 1);
    const QJsonObject info = run.plugin->info();
    QCOMPARE(info.value("returnedRevision").toString(), QStringLiteral("0"));
    QCOMPARE(run.plugin->outputParameterSequence(), quint64(0));
    QCOMPARE(parameterObject(info, gain::kGain).value("value").toDouble(), 0.5);
    // The restore drops the record of the old request altogether instead of just marking it as
    // consumed.
    QCOMPARE(parameterObject(info, gain::kGain).contains("requestedValue"), false);
    QCOMPARE(parameterObject(info, gain::kGain).value("pending").toBool(), false);
    // Capturing right after the restore must give the same text as the saved document, so the
    // round trip loses nothing.
    QCOMPARE(compactText(run.plugin->captureState(run.error)), compactText(saved));
    QVERIFY(run.plugin->setActive(true, run.error));
    QVERIFY(run.plugin->process(input.data(), nullptr, output.data(), 256));
    // No edit is sent after the restore, so the 0.5 heard in every sample comes from the restored
    // state itself.
    for (std::size_t sample = 0; sample < output.size(); ++sample)
        QCOMPARE(output[sample], input[sample] * 0.5f);
    // Restoring needs a paused plug-in. Without this step the two refusals below would be about
    // the running plug-in and not about the documents.
    QVERIFY(run.plugin->setActive(false, run.error));

    QJsonObject broken = saved;
    // Blanks and an exclamation mark lie outside the Base64 alphabet, so the document fails on its
    // encoding. The component part is still the good one.
    broken.insert("controller", QStringLiteral("not base64!"));
    QVERIFY(!run.plugin->restoreState(broken, run.error));
    QCOMPARE(run.error, QString::fromUtf8("原生插件状态数据流必须是规范的 Base64 编码且不超过 16 MiB"));
    QJsonObject junk = saved;
    // Well-formed Base64, so it passes the encoding check and the refusal comes from restoring the
    // component.
    junk.insert("component", QStringLiteral("AAAA"));
    QVERIFY(!run.plugin->restoreState(junk, run.error));
    QCOMPARE(run.error, QString::fromUtf8("插件组件状态恢复失败，已保持停止"));
}

} // namespace test_worker_plugin_lifecycle

// Supplies main() and runs the class's slots. The .moc include after it has to stay, because a
// Q_OBJECT class defined in a .cpp file needs its generated code in the same translation unit.
QTEST_MAIN(test_worker_plugin_lifecycle::TestWorkerPluginLifecycle)
#include "test_worker_plugin_lifecycle.moc"
