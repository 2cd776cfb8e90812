// Preparing scripted plug-ins: one row a script, with the refusal text, the negotiated channels and
// what the plug-in was asked (its call log). After every refusal the module is unloaded.
#include "worker_plugin_runs.h"

#include <QTest>

#include <dlfcn.h>

namespace test_worker_plugin_preparation {

using namespace zolv::testing;
using zolv::plugin::WorkerPlugin;

namespace {

// The probe must neither load the scripted module nor keep it: RTLD_NOLOAD finds just a resident
// library, and the dlclose gives back the reference that a hit adds.
bool scriptedIsMapped()
{
    void *handle = dlopen(ZOLV_TEST_SCRIPTED_BINARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

// Each test hands a script to a ScriptedModule, prepares a WorkerPlugin on the scripted bundle and
// then compares the plug-in's answers with the calls the module logged.
class TestWorkerPluginPreparation : public QObject {
    Q_OBJECT

private slots:
    void initializeNegotiates_data();
    void initializeNegotiates();
    void initialStateProbe_data();
    void initialStateProbe();
    void activationCallsThePluginOnce();
    void latencyChangeHoldsBlocksUntilReconfigured();
    void monoBusAveragesAndDuplicates();
};

void TestWorkerPluginPreparation::initializeNegotiates_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("sidechain");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("expectedCall");
    // Turns a UTF-8 literal into the QString that the error column holds. An empty expected error
    // marks a row that must be accepted.
    const auto text = [](const char *utf8) { return QString::fromUtf8(utf8); };
    // A layout is written as a speaker mask with one bit a channel: 0x3 has two bits set and means
    // stereo, 0x80000 has one and means mono. Inputs come first, then outputs.
    QTest::newRow("stereo") << "" << false << QString() << 2 << "setBusArrangements 0x3 0x3";
    QTest::newRow("mono when stereo is refused") << "accept mono" << false << QString() << 1
                                                  << "setBusArrangements 0x80000 0x80000";
    // In refused rows the 0 for channels is a filler, since the test reads the channel count only
    // after a success. An empty last column likewise means that no call is looked for.
    QTest::newRow("neither layout") << "accept none" << false << text("VST3 插件拒绝单声道或双声道布局，已拒绝启动") << 0 << "";
    QTest::newRow("17 output buses") << "bus-count output 17" << false << text("VST3 插件音频总线数量不受支持") << 0 << "";
    QTest::newRow("no input bus") << "inputs none" << false << text("VST3 插件音频总线数量不受支持") << 0 << "";
    // "inputs none" clears the script's usual input first, so the 65-channel bus becomes the main
    // input instead of a second one.
    QTest::newRow("65-channel input") << "inputs none\ninput Wide 65" << false << text("插件输入总线布局无效，已拒绝启动")
                                       << 0 << "";
    QTest::newRow("sidechain without an aux bus") << "" << true << text("所需的插件主总线或侧链总线不存在，已拒绝启动") << 0 << "";
    // The main pair stays 0x3 and the side bus keeps its own 0x80000 in the same input list. The
    // channel count of 2 speaks of the main bus alone.
    QTest::newRow("mono sidechain kept as reported")
        << "input Side 1 aux inactive" << true << QString() << 2 << "setBusArrangements 0x3,0x80000 0x3";
    // Input bus 1 is the side bus, and the last figure switches it on. The next row expects a 0
    // there: a side bus nobody asked for is switched off by an explicit call.
    QTest::newRow("sidechain enabled") << "input Side 2 aux inactive" << true << QString() << 2 << "activateBus input 1 1";
    QTest::newRow("sidechain left off unasked") << "input Side 2 aux" << false << QString() << 2 << "activateBus input 1 0";
    QTest::newRow("three-channel sidechain") << "input Side 3 aux" << true << text("插件侧链布局不受支持，已拒绝启动") << 0 << "";
    QTest::newRow("64-bit only") << "samples 64" << false << text("VST3 插件不支持 Float32 音频处理") << 0 << "";
    // The logged call carries the 48000 Hz and 256 frames given to initialize(), which shows the
    // plug-in was asked and refused, rather than being turned away earlier.
    QTest::newRow("setup refused") << "at setupProcessing result false" << false << text("VST3 插件处理配置失败，已拒绝启动") << 0
                                   << "setupProcessing 48000 256 0";
    QTest::newRow("bus activation refused") << "at activateBus result false" << false << text("插件输入总线启用失败，已拒绝启动")
                                            << 0 << "";
    QTest::newRow("no audio processor") << "processor no" << false << text("插件未提供音频处理器，已拒绝启动") << 0 << "";
    QTest::newRow("an instrument") << "class 5A4F4C56544553545343525000000000 \"Fx|Instrument\"" << false
                                   << text("插件类型不可用或初始化失败，已拒绝启动") << 0 << "";
    QTest::newRow("component initialisation refused") << "at initialize result false" << false
                                                      << text("插件类型不可用或初始化失败，已拒绝启动") << 0 << "";
    QTest::newRow("16385 parameters") << "parameter-count 16385" << false << text("插件参数数量无效，已拒绝读取") << 0 << "";
    // The usual parameters already include id 0, so this line declares it a second time.
    QTest::newRow("a repeated parameter id") << "parameter 0 Again" << false << text("插件参数标识或元数据无效，已拒绝读取")
                                             << 0 << "";
    // The usual parameters are removed so that the refusal rests on this one. Normalised values
    // run from 0 to 1, and 1.5 lies outside.
    QTest::newRow("a default out of range") << "parameters none\nparameter 4 Odd default=1.5" << false
                                            << text("插件参数标识或元数据无效，已拒绝读取") << 0 << "";
}

void TestWorkerPluginPreparation::initializeNegotiates()
{
    QFETCH(QString, script);
    QFETCH(bool, sidechain);
    QFETCH(QString, expectedError);
    QFETCH(int, channels);
    QFETCH(QString, expectedCall);
    {
        // Declared before the plug-in and so destroyed after it: the script and its call log
        // outlive every call the plug-in makes, including those during its own teardown.
        ScriptedModule module(script);
        WorkerPlugin plugin;
        QString error;
        const bool initialized = plugin.initialize(kScriptedBundle, kScriptedClassId, 48000, 256, sidechain, error);
        QCOMPARE(error, expectedError);
        QCOMPARE(initialized, expectedError.isEmpty());
        // Checked while the plug-in object still exists, so a refusal has to unload the module
        // within initialize() itself.
        QCOMPARE(scriptedIsMapped(), initialized);
        if (initialized) {
            QCOMPARE(plugin.info().value("channels").toInt(), channels);
            QCOMPARE(plugin.info().value("sidechain").toBool(), sidechain);
        }
        // The match is on a whole log entry, not on part of one, so "activateBus input 1 1" can't
        // be met by a longer call. Refused rows are checked as well.
        if (!expectedCall.isEmpty())
            QVERIFY2(module.calls().contains(expectedCall), qPrintable(module.calls().join(" / ")));
        if (!initialized) {
            // The process is refused even once active.
            QVERIFY(!plugin.setActive(true, error));
            QCOMPARE(error, QString::fromUtf8("插件尚未初始化，已拒绝该操作"));
        }
    }
    // Both objects are gone here, so accepted rows must have released the module too.
    QVERIFY(!scriptedIsMapped());
}

void TestWorkerPluginPreparation::initialStateProbe_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("sync");
    QTest::addColumn<int>("capturedBytes");
    const auto text = [](const char *utf8) { return QString::fromUtf8(utf8); };
    QTest::newRow("available") << "state 40" << QString() << "available" << "synchronized" << 40;
    // 16 × 1024 × 1024 = 16777216 bytes is the largest state accepted. The next row adds one byte
    // and is refused.
    QTest::newRow("exactly 16 MiB") << "state 16777216" << QString() << "available" << "synchronized" << 16777216;
    QTest::newRow("16 MiB and a byte") << "state 16777217" << text("插件初始组件状态超出受限数据流约定，已拒绝启动") << "" << ""
                                       << 0;
    // A controller that doesn't implement the call is tolerated, while one that answers false
    // stops the start. The 16 bytes are the state captured when the script sets no size.
    QTest::newRow("controller not implemented") << "at setComponentState result notImplemented" << QString() << "available"
                                                << "notImplemented" << 16;
    QTest::newRow("controller refuses") << "at setComponentState result false" << text("插件控制器拒绝初始组件状态，已拒绝启动")
                                        << "" << "" << 0;
    // For getState, false and notImplemented let the plug-in start without a captured state, under
    // different names. Another failure, as in the row after next, is an error with its result
    // number in the text.
    QTest::newRow("unavailable") << "at getState result false" << QString() << "unavailable" << "notAttempted" << 0;
    QTest::newRow("unsupported") << "at getState result notImplemented" << QString() << "unsupported" << "notAttempted" << 0;
    QTest::newRow("other result") << "at getState result invalidArgument" << text("插件初始组件状态捕获失败（2）") << ""
                                  << "" << 0;
    QTest::newRow("no controller") << "controller no" << QString() << "notProbed" << "notAttempted" << 0;
}

void TestWorkerPluginPreparation::initialStateProbe()
{
    QFETCH(QString, script);
    QFETCH(QString, expectedError);
    QFETCH(QString, capture);
    QFETCH(QString, sync);
    QFETCH(int, capturedBytes);
    ScriptedModule module(script);
    WorkerPlugin plugin;
    QString error;
    const bool initialized = plugin.initialize(kScriptedBundle, kScriptedClassId, 48000, 256, false, error);
    QCOMPARE(error, expectedError);
    QCOMPARE(initialized, expectedError.isEmpty());
    // A refused row has no document to compare, and its remaining columns are fillers.
    if (!expectedError.isEmpty())
        return;
    const QJsonObject info = plugin.info();
    const QJsonObject initial = info.value("initialState").toObject();
    QCOMPARE(initial.value("componentCapture").toString(), capture);
    QCOMPARE(initial.value("controllerSync").toString(), sync);
    QCOMPARE(initial.value("capturedBytes").toInt(), capturedBytes);
    // A result is present just when its call was made. "unavailable" has a componentResult but no
    // controllerResult, since nothing was captured to hand on, and "notProbed" has neither.
    QCOMPARE(initial.contains("componentResult"), capture != QLatin1String("notProbed"));
    QCOMPARE(initial.contains("controllerResult"), sync != QLatin1String("notAttempted"));
    // Parameters and the editor come from the controller, so without one the list is empty and no
    // editor is offered.
    if (capture == QLatin1String("notProbed")) {
        QCOMPARE(info.value("parameters").toArray().size(), 0);
        QCOMPARE(info.value("nativeEditor").toBool(), false);
    }
}

void TestWorkerPluginPreparation::activationCallsThePluginOnce()
{
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value. It doesn't fit an int, so it must
    // stay unsigned all the way to the document.
    ScriptedModule module("editor x11\ntail 4294967295");
    WorkerPlugin plugin;
    QString error;
    QVERIFY2(plugin.initialize(kScriptedBundle, kScriptedClassId.toLower(), 48000, 256, false, error), qPrintable(error));
    QVERIFY(plugin.setActive(true, error));
    // Asking for the state the plug-in is already in succeeds but must not reach it again, as the
    // log counts below show.
    QVERIFY(plugin.setActive(true, error));
    QCOMPARE(module.calls("setActive").size(), 1);
    QCOMPARE(module.calls("setProcessing").size(), 1);
    QVERIFY(plugin.setActive(false, error));
    QVERIFY(plugin.setActive(false, error));
    // The exact list in its order: four requests came down to one start and one stop.
    QCOMPARE(module.calls("setActive"), QStringList({"setActive 1", "setActive 0"}));
    const QJsonObject info = plugin.info();
    QCOMPARE(info.value("nativeEditor").toBool(), true);
    // Compared as text because toInt() can't represent this number and would return its default
    // instead.
    QVERIFY(compactText(info).contains("\"tailFrames\":4294967295"));
    QCOMPARE(plugin.tailSamples(), 4294967295u);
}

void TestWorkerPluginPreparation::latencyChangeHoldsBlocksUntilReconfigured()
{
    // The script reports the new latency during a block, at a moment when the plug-in can't be
    // reconfigured.
    ScriptedModule module("at process latency 32");
    WorkerPlugin plugin;
    QString error;
    QVERIFY2(plugin.initialize(kScriptedBundle, kScriptedClassId, 48000, 256, false, error), qPrintable(error));
    QVERIFY(plugin.setActive(true, error));
    const std::vector<float> input = testBlock(256);
    std::vector<float> output(input.size());
    QVERIFY(plugin.process(input.data(), nullptr, output.data(), 256));
    // The block that brought the change still succeeds and leaves the flag unset. idle() is what
    // takes the change over.
    QCOMPARE(plugin.restartFlags(), 0u);
    plugin.idle();
    QCOMPARE(plugin.restartFlags(), WorkerPlugin::kLatencyChanged);
    // From now on blocks are refused until reconfigure() has run.
    QVERIFY(!plugin.process(input.data(), nullptr, output.data(), 256));
    QVERIFY(!plugin.reconfigure(error));
    QCOMPARE(error, QString::fromUtf8("修改插件总线或延迟前必须完成暂停，已拒绝操作"));
    // Another idle() neither clears the flag nor adds one. The way out is to pause, reconfigure
    // and activate again, in that order.
    plugin.idle();
    QCOMPARE(plugin.restartFlags(), WorkerPlugin::kLatencyChanged);
    QVERIFY(plugin.setActive(false, error));
    QVERIFY2(plugin.reconfigure(error), qPrintable(error));
    // Reconfiguring clears the flag and takes in the new latency of 32 frames, so the next
    // activation lets blocks through.
    QCOMPARE(plugin.restartFlags(), 0u);
    QCOMPARE(plugin.info().value("latencyFrames").toInt(), 32);
    QVERIFY(plugin.setActive(true, error));
    QVERIFY(plugin.process(input.data(), nullptr, output.data(), 256));
}

void TestWorkerPluginPreparation::monoBusAveragesAndDuplicates()
{
    // The plug-in takes just a mono layout while the host's blocks stay interleaved stereo, so the
    // channels have to be folded on the way in and spread on the way out.
    ScriptedModule module("accept mono");
    WorkerPlugin plugin;
    QString error;
    QVERIFY2(plugin.initialize(kScriptedBundle, kScriptedClassId, 48000, 64, false, error), qPrintable(error));
    QVERIFY(plugin.setActive(true, error));
    const std::vector<float> input = testBlock(64);
    std::vector<float> output(input.size());
    QVERIFY(plugin.process(input.data(), nullptr, output.data(), 64));
    for (int frame = 0; frame < 64; ++frame) {
        // For example, 0.2 on the left and 0.6 on the right reach the plug-in as 0.4, and both
        // output channels carry 0.4. Frame n holds its two samples at 2n and 2n + 1.
        const float average = (input[2 * frame] + input[2 * frame + 1]) * 0.5f;
        QCOMPARE(output[2 * frame], average);
        QCOMPARE(output[2 * frame + 1], average);
    }
}

} // namespace test_worker_plugin_preparation

QTEST_MAIN(test_worker_plugin_preparation::TestWorkerPluginPreparation)
#include "test_worker_plugin_preparation.moc"
