/*
 * Checks how pluginPrepareOptions turns an effect's JSON parameters, a worker path, a state and
 * two flags into PrepareOptions. Two table-driven tests cover the initial parameters and the
 * sidechain switch, passing empty or null for the other arguments. The last test fills every
 * argument and also runs the result through checkPrepareOptions.
 */
#include "apps/engine/plugin_control/jobs/plugin_prepare_options.h"

#include <QTest>

namespace test_plugin_prepare_options {

using zolv::engine::pluginPrepareOptions;
using zolv::plugins::InitialParameter;

// What a prepare asks of its isolated plug-in, read from the effect's parameters.
class PluginPrepareOptionsTest : public QObject
{
    Q_OBJECT

private slots:
    // One initial parameter per member of "values", in key order; keys that are no 32-bit id and
    // values that are no number read as 0.
    void initialParameters_data()
    {
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QList<quint32>>("ids");
        QTest::addColumn<QList<double>>("numbers");
        QTest::newRow("none") << QJsonObject{} << QList<quint32>{} << QList<double>{};
        // Keys sort as text, not as numbers: "12" comes before "3" and "3" before "7", whatever
        // order they are written in.
        QTest::newRow("in key order") << QJsonObject{{"7", 0.25}, {"12", 1.0}, {"3", 0.0}}
                                      << QList<quint32>{12, 3, 7} << QList<double>{1.0, 0.0, 0.25};
        QTest::newRow("largest id") << QJsonObject{{"4294967295", 0.5}} << QList<quint32>{4294967295u} << QList<double>{0.5};
        // One more than 2^32, so cutting it to 32 bits would give id 1; the expected 0 shows that
        // an id out of range isn't wrapped.
        QTest::newRow("id beyond 32 bits") << QJsonObject{{"4294967297", 0.5}} << QList<quint32>{0} << QList<double>{0.5};
        QTest::newRow("id not a number") << QJsonObject{{"gain", 0.5}} << QList<quint32>{0} << QList<double>{0.5};
        // Likewise not wrapped to 4294967294.
        QTest::newRow("negative id") << QJsonObject{{"-2", 0.5}} << QList<quint32>{0} << QList<double>{0.5};
        // Numeric text isn't converted: the value reads as 0.0 while its id 5 is kept.
        QTest::newRow("value not a number") << QJsonObject{{"5", "0.5"}} << QList<quint32>{5} << QList<double>{0.0};
    }
    void initialParameters()
    {
        QFETCH(QJsonObject, values);
        QFETCH(QList<quint32>, ids);
        QFETCH(QList<double>, numbers);
        const zolv::plugins::PrepareOptions options =
            pluginPrepareOptions(QJsonObject{{"values", values}}, QString(), QByteArray(), nullptr, nullptr);
        // QCOMPARE leaves the test on a mismatch, so the loop below indexes both lists within
        // their bounds.
        QCOMPARE(options.initialParameters.size(), ids.size());
        for (qsizetype i = 0; i < ids.size(); ++i) {
            QCOMPARE(options.initialParameters.at(i).id, ids.at(i));
            QCOMPARE(options.initialParameters.at(i).value, numbers.at(i));
        }
    }

    void sidechain_data()
    {
        QTest::addColumn<QJsonValue>("channel");
        QTest::addColumn<bool>("sidechain");
        // Undefined marks the row in which the test leaves the key out of the parameters
        // altogether.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("empty text") << QJsonValue("") << false;
        // Only non-empty text switches the sidechain on; the number 3 isn't taken as a channel id.
        QTest::newRow("a number") << QJsonValue(3) << false;
        QTest::newRow("a channel id") << QJsonValue("voice") << true;
    }
    void sidechain()
    {
        QFETCH(QJsonValue, channel);
        QFETCH(bool, sidechain);
        QJsonObject parameters;
        if (!channel.isUndefined())
            parameters.insert("sidechainChannelId", channel);
        QCOMPARE(pluginPrepareOptions(parameters, QString(), QByteArray(), nullptr, nullptr).sidechain, sidechain);
    }

    // The paths as UTF-8, the state unchanged, the fixed format and the two flags.
    void fixedFields()
    {
        // Both flags are compared by pointer below, so the options must carry these very objects
        // and not copies of their values. The local one has to outlive the options that point to
        // it.
        const std::uint8_t cancel = 0;
        auto fault = std::make_shared<std::uint8_t>(0);
        const QJsonObject parameters{{"modulePath", "/usr/lib/vst3/Gäin.vst3"}, {"classId", "0123456789ABCDEF0123456789ABCDEF"}};
        const zolv::plugins::PrepareOptions options =
            pluginPrepareOptions(parameters, QStringLiteral("/opt/zolv/ZolvPluginWorker"), "{\"component\":\"AA==\"}", &cancel, fault);
        QCOMPARE(options.workerPath, QByteArray("/opt/zolv/ZolvPluginWorker"));
        // The two escaped bytes are the UTF-8 form of "ä". The second escape ends at "i", which is
        // no hex digit.
        QCOMPARE(options.modulePath, QByteArray("/usr/lib/vst3/G\xc3\xa4in.vst3"));
        QCOMPARE(options.classId, QByteArray("0123456789ABCDEF0123456789ABCDEF"));
        QCOMPARE(options.state, QByteArray("{\"component\":\"AA==\"}"));
        // None of the arguments supplies these four numbers, so they come from the function
        // itself. The burst is a whole number of quanta: 256 = 4 * 64.
        QCOMPARE(options.sampleRate, 48000u);
        QCOMPARE(options.maxBurstFrames, 256u);
        QCOMPARE(options.quantumFrames, 64u);
        QCOMPARE(options.controlTimeoutMs, 15000u);
        QCOMPARE(options.cancelFlag, &cancel);
        QCOMPARE(options.faultFlag, fault);
        // An empty result means that the check has nothing to object to in the options built
        // above.
        QVERIFY(zolv::plugins::checkPrepareOptions(options).isEmpty());
    }
};

} // namespace test_plugin_prepare_options

QTEST_MAIN(test_plugin_prepare_options::PluginPrepareOptionsTest)
#include "test_plugin_prepare_options.moc"
