// The server facts read where the two servers differ: which server a name is, and a value of a
// module's argument line as pipewire-pulse and PulseAudio list it (quotes, nested properties,
// keys that only end like the one asked for).
#include "platform/host/pulse/connection/pulse_server_facts.h"

#include <QTest>

namespace test_pulse_server_facts {

using zolv::platform::host::isPipeWirePulseServer;
using zolv::platform::host::moduleArgumentValue;

class TestPulseServerFacts : public QObject
{
    Q_OBJECT

private slots:
    // The server name has to carry the form pipewire-pulse reports, with its version in brackets;
    // the bare word PipeWire is not enough.
    void serverNames()
    {
        QVERIFY(isPipeWirePulseServer("PulseAudio (on PipeWire 0.3.65)"));
        QVERIFY(isPipeWirePulseServer("PulseAudio (on PipeWire 1.2.7)"));
        QVERIFY(!isPipeWirePulseServer("pulseaudio"));
        QVERIFY(!isPipeWirePulseServer("PipeWire"));
        QVERIFY(!isPipeWirePulseServer(""));
    }

    void argumentValues_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Single quotes are nested inside the double quotes. Only the outer pair is taken off, so
        // the expected value keeps the inner ones.
        const QString remap = QStringLiteral(
            "master=zolv_live_sink.monitor source_name=zolv_live channels=2 remix=no "
            "source_properties=\"device.description='Zolv Live · 通用录音端点' zolv.endpoint.slot=live\"");
        QTest::newRow("first") << remap << "master" << "zolv_live_sink.monitor";
        QTest::newRow("middle") << remap << "source_name" << "zolv_live";
        QTest::newRow("double quotes keep their blanks") << remap << "source_properties"
                                                         << "device.description='Zolv Live · 通用录音端点' zolv.endpoint.slot=live";
        QTest::newRow("a key inside a quoted value is no key") << remap << "zolv.endpoint.slot" << "";
        // The whole key has to match: source_master ends in master, but its value a must be passed
        // over for b.
        QTest::newRow("a key that ends like it") << "source_master=a master=b" << "master" << "b";
        QTest::newRow("single quotes") << "master='my sink.monitor' rate=48000" << "master" << "my sink.monitor";
        // After C++ unescaping the argument reads it\'s inside single quotes. The backslash is
        // dropped and the quote after it doesn't end the value.
        QTest::newRow("a backslash keeps a quote") << "name='it\\'s' master=x" << "name" << "it's";
        // An empty value and an absent key both give an empty string, so a caller can't tell the
        // two apart.
        QTest::newRow("empty value") << "master= rate=1" << "master" << "";
        QTest::newRow("absent") << "sink_name=x rate=48000" << "master" << "";
        QTest::newRow("no argument") << "" << "master" << "";
        QTest::newRow("extra blanks") << "  rate=1   master=m  " << "master" << "m";
    }
    void argumentValues()
    {
        QFETCH(QString, argument);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // Both conversions go through UTF-8, so the row with Chinese text also checks that
        // multibyte characters survive the parsing.
        QCOMPARE(QString::fromStdString(moduleArgumentValue(argument.toStdString(), key.toStdString())), value);
    }
};

} // namespace test_pulse_server_facts

QTEST_GUILESS_MAIN(test_pulse_server_facts::TestPulseServerFacts)
#include "test_pulse_server_facts.moc"
