// The plug-in part of the state: the session's effects without instances, the instances with their
// jobs and statistics, the fault texts and the marks of sound-effect copies that cannot play.
#include "apps/engine/plugin_control/plugin_instance_status.h"
#include "fixtures/fake_plugin_hosting.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_plugin_instance_status {

using namespace zolv::engine;
using zolv::plugins::IsolatedPlugin;

namespace {

// Also the tail of longer expected texts: in faultTexts a worker message follows it after a
// full-width colon, and in copiesMarkTheirEffect it follows the copy's own sentence. A change of
// wording therefore has to be made here once, but shows up in both tests.
const QString kCrashText = QStringLiteral("插件进程异常退出；当前路径保持静音，保留完整状态，请点击“恢复插件”重试");
const QString kUnresponsiveText = QStringLiteral("插件控制操作未完成；控制通道已停用，保留完整状态，请点击“恢复插件”重建");

// One channel with one effect. The effect id "fx" matters, because it is the key under which the
// report files the entry and under which the tests put their instance.
QJsonObject documentWith(const QString &modulePath)
{
    const QJsonObject effect{{"id", "fx"}, {"type", "vst3"}, {"parameters", QJsonObject{{"modulePath", modulePath}}}};
    return QJsonObject{{"channels", QJsonArray{QJsonObject{{"id", "ch"}, {"effects", QJsonArray{effect}}}}}};
}

// The defaults describe a healthy plug-in: status 1 with reason 1 and a working control gives
// "ready" and an empty error in the last row of faultTexts. The whole instance is returned new, so
// assigning it to a map slot also discards the error, flags and origin set there before.
PluginInstance withPlugin(int status, int faultReason = 1, bool control = true)
{
    auto plugin = std::make_shared<fixture::FakeIsolatedPlugin>();
    plugin->state = status;
    plugin->faultReason = faultReason;
    plugin->control = control;
    PluginInstance instance;
    instance.plugin = plugin;
    return instance;
}

// A missing key gives an empty object rather than a failure here, so an absent entry shows up in
// the tests as an empty status or error text.
QJsonObject entryOf(const QJsonObject &report, const QString &key)
{
    return report.value("instances").toObject().value(key).toObject();
}

} // namespace

class TestPluginInstanceStatus : public QObject
{
    Q_OBJECT

private slots:
    void sessionEffectsWithoutInstances()
    {
        QTemporaryDir folder;
        const QString present = folder.filePath("Gain.vst3");
        // The file is created empty, so "stopped" rests on the path existing and not on a module
        // that could be loaded.
        QFile(present).open(QIODevice::WriteOnly);
        for (const auto &[path, status, error] :
             {std::tuple{present, "stopped", "随音频启动或明确恢复时加载"},
              std::tuple{folder.filePath("Gone.vst3"), "missing", "插件文件缺失；保留原始状态"}}) {
            // The inputs hold a pointer to the document, which is why it is a named local that
            // outlives the call.
            const QJsonObject document = documentWith(path);
            PluginStatusInputs inputs;
            inputs.document = &document;
            const QJsonObject entry = entryOf(pluginInstanceStatus(inputs), "fx");
            QCOMPARE(entry.value("status").toString(), QString::fromLatin1(status));
            QCOMPARE(entry.value("error").toString(), QString::fromUtf8(error));
        }
    }

    // An instance replaces the effect's entry: its own message, "starting" while it prepares.
    void instancesWithoutPlugin()
    {
        // This path does not exist, and without an instance the entry would read "missing". Seeing
        // "disabled" below proves that the instance's own state took over.
        const QJsonObject document = documentWith("/nowhere/Gain.vst3");
        PluginInstanceMap instances;
        instances["fx"].error = QStringLiteral("own message");
        instances["fx"].disabled = true;
        PluginStatusInputs inputs;
        inputs.document = &document;
        inputs.instances = &instances;
        inputs.sessionGeneration = 3;
        // Set after the inputs were filled in: they point at the map, so later changes are seen by
        // the next report. The target joins session generation 3 and instance number 9 to "3/9".
        instances["fx"].instanceNumber = 9;
        QJsonObject entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QCOMPARE(entry.value("status").toString(), QStringLiteral("disabled"));
        QCOMPARE(entry.value("error").toString(), QStringLiteral("own message"));
        QCOMPARE(entry.value("parameterTarget").toString(), QStringLiteral("3/9"));
        QVERIFY(!entry.value("controlBusy").toBool());

        instances["fx"].disabled = false;
        // A control with a current job is enough to turn the entry busy; neither a worker nor a
        // plug-in is needed. The job's kind is passed on as the operation's name.
        instances["fx"].control = std::make_shared<PluginControl>();
        instances["fx"].control->currentJob = std::make_shared<PluginJob>();
        instances["fx"].control->currentJob->kind = QStringLiteral("prepare");
        entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QCOMPARE(entry.value("status").toString(), QStringLiteral("starting"));
        QCOMPARE(entry.value("controlOperation").toString(), QStringLiteral("prepare"));
        QVERIFY(entry.value("controlBusy").toBool());
    }

    // The fault text is chosen by the fault reason, else by the status, and written last.
    void faultTexts()
    {
        struct Row
        {
            int status;
            int faultReason;
            bool control;
            QString message;
            QString statusName;
            QString error;
        };
        // Status 1 with reason 4 is still named "ready" but carries the crash text, so the reason
        // outranks the status for the text alone. With reason 1 and no control, status 13 and
        // status 1 give different texts, so there the status decides. A message without a fault
        // stands by itself, as in "kept".
        const Row rows[] = {
            {4, 4, true, QString(), "crashed", kCrashText},
            {4, 4, true, "worker gone", "crashed", kCrashText + QStringLiteral("：worker gone")},
            {1, 4, true, QString(), "ready", kCrashText},
            {13, 1, false, QString(), "control-unresponsive", kUnresponsiveText},
            {1, 1, false, QString(), "ready", "插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件"},
            {14, 1, true, "kept", "history-invalidated", "kept"},
            {1, 1, true, QString(), "ready", QString()},
        };
        for (const Row &row : rows) {
            PluginInstanceMap instances;
            // The assignment replaces the whole instance, so the message has to be set after it or
            // it would be lost.
            instances["fx"] = withPlugin(row.status, row.faultReason, row.control);
            instances["fx"].error = row.message;
            PluginStatusInputs inputs;
            // No document is given here; the entry comes from the instance map alone.
            inputs.instances = &instances;
            const QJsonObject entry = entryOf(pluginInstanceStatus(inputs), "fx");
            QCOMPARE(entry.value("status").toString(), row.statusName);
            QCOMPARE(entry.value("error").toString(), row.error);
        }
    }

    void countersStayExact()
    {
        PluginInstanceMap instances;
        instances["fx"] = withPlugin(1);
        // 2^53 + 1 is the first whole number a double cannot hold: as a JSON number it would come
        // back as 9007199254740992. The counters are therefore expected as decimal strings.
        constexpr std::uint64_t kBeyond = (std::uint64_t(1) << 53) + 1;
        PluginStatusInputs inputs;
        inputs.instances = &instances;
        // The hook supplies the numbers in place of the fake plug-in, so the test controls the
        // exact values. The fault reason is left at its default, which has to read "none".
        inputs.statisticsOf = [](const HostedPlugin &) {
            IsolatedPlugin::Statistics statistics;
            statistics.status = 1;
            statistics.workerPid = 4321;
            statistics.lateBlocks = kBeyond;
            statistics.processedBlocks = kBeyond;
            statistics.streamGeneration = kBeyond;
            return statistics;
        };
        const QJsonObject entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QCOMPARE(entry.value("lateBlocksExact").toString(), QStringLiteral("9007199254740993"));
        QCOMPARE(entry.value("processedBlocks").toString(), QStringLiteral("9007199254740993"));
        QCOMPARE(entry.value("streamGeneration").toString(), QStringLiteral("9007199254740993"));
        QCOMPARE(entry.value("workerPid").toDouble(), 4321.0);
        QCOMPARE(entry.value("faultReason").toString(), QStringLiteral("none"));
    }

    // A sound-effect copy that cannot play marks its effect's entry.
    void copiesMarkTheirEffect()
    {
        const QJsonObject document = documentWith("/nowhere/Gain.vst3");
        PluginInstanceMap instances;
        instances["fx"] = withPlugin(1);
        instances["runtime:7"] = withPlugin(4, 4);
        // This field ties the copy to the effect; the entry of "fx" is marked although the copy
        // has a map key of its own.
        instances["runtime:7"].originEffectId = QStringLiteral("fx");
        PluginStatusInputs inputs;
        inputs.document = &document;
        inputs.instances = &instances;
        QJsonObject entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QVERIFY(entry.value("recoveryRequired").toBool());
        QCOMPARE(entry.value("error").toString(),
                 QStringLiteral("此效果器的音效播放路径已停止；请恢复插件后重新播放音效。") + kCrashText);
        // The effect's own instance is still healthy, so the copy's crash changes the error and
        // the mark but not the status.
        QCOMPARE(entry.value("status").toString(), QStringLiteral("ready"));

        // The copy is still crashed, yet the two marks exclude each other: a required replay takes
        // the place of the required recovery.
        instances["runtime:7"].replayRequired = true;
        entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QVERIFY(entry.value("replayRequired").toBool());
        QVERIFY(!entry.contains("recoveryRequired"));

        // A healthy copy with the same origin leaves no mark. The new instance also drops the
        // replay flag set above.
        instances["runtime:7"] = withPlugin(1);
        instances["runtime:7"].originEffectId = QStringLiteral("fx");
        entry = entryOf(pluginInstanceStatus(inputs), "fx");
        QVERIFY(!entry.contains("recoveryRequired"));
        QVERIFY(!entry.contains("replayRequired"));
    }
};

} // namespace test_plugin_instance_status

QTEST_GUILESS_MAIN(test_plugin_instance_status::TestPluginInstanceStatus)
#include "test_plugin_instance_status.moc"
