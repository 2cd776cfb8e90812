// The predicates every automatic device choice rests on: which entries the engine may route,
// which names mean loopback, microphone, headphones or line, how an input is ranked, and what
// counts as a speaker.

#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/classification/inventory_json.h"
#include "fixtures/inventory_entries.h"

#include <QTest>

namespace test_device_classification {

using namespace zolv::engine;
using namespace zolv::testing;

} // namespace test_device_classification

// Lets InputClass serve as a test column. The macro specialises a Qt template and so must stand at
// global scope, which is why the namespace is closed before it and reopened after it.
Q_DECLARE_METATYPE(zolv::engine::InputClass)

namespace test_device_classification {

namespace {

// A name carrying the first configured desktop mixer model token.
QString withModelToken(const QString &pattern)
{
    // Reads the token from the configured list so that no model name is fixed here. The list must
    // not be empty, as first() requires an element. The pattern "Line In (%1)" puts the token in
    // brackets, as a device name would.
    return pattern.arg(desktopMixerModelTokens().first());
}

} // namespace

// The tables change one property of a plain endpoint at a time, so a failing row points to the
// rule that moved. Values of the wrong JSON type and missing keys have rows of their own, because
// the predicates must not convert or assume them.
class TestDeviceClassification : public QObject
{
    Q_OBJECT

private slots:
    // "changes" is JSON laid over a plain endpoint and "removed" lists keys taken out of it, which
    // tells a missing key from a false one. The minimum is 1 channel for an input and 2 for an
    // output.
    void usableEndpoint_data()
    {
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<int>("minimumChannels");
        QTest::addColumn<bool>("usable");
        const QStringList none;
        // The unchanged endpoint passes at the stricter minimum, so a refusal further down comes
        // from the change in its own row.
        QTest::newRow("plain stereo output") << "{}" << none << 2 << true;
        QTest::newRow("empty id") << R"({"id": ""})" << none << 1 << false;
        // The id must be text: the number 7 is refused, not turned into "7".
        QTest::newRow("number id") << R"({"id": 7})" << none << 1 << false;
        QTest::newRow("format unconfirmed") << R"({"supportsEngineFormat": false})" << none << 1 << false;
        QTest::newRow("format as text") << R"({"supportsEngineFormat": "true"})" << none << 1 << false;
        // A missing confirmation counts the same as a refused one.
        QTest::newRow("format key missing") << "{}" << QStringList{"supportsEngineFormat"} << 1 << false;
        // Once the jack is known, the entry needs a connection that is definitely true. The next
        // row shows that a missing value does not pass either.
        QTest::newRow("known jack unplugged") << R"({"jackKnown": true})" << none << 1 << false;
        QTest::newRow("known jack, connection missing")
            << R"({"jackKnown": true})" << QStringList{"jackConnected"} << 1 << false;
        QTest::newRow("known jack plugged") << R"({"jackKnown": true, "jackConnected": true})" << none << 1 << true;
        // Without "jackKnown" the connection state has no meaning, so the entry stays usable.
        QTest::newRow("jack unknown, connection false ignored")
            << "{}" << QStringList{"jackKnown"} << 1 << true;
        QTest::newRow("virtual") << R"({"virtual": true})" << none << 1 << false;
        // The link alone is enough to refuse the entry, even though it is not marked virtual.
        QTest::newRow("linked recording endpoint") << R"({"recordingEndpointNativeId": "cable"})" << none << 1 << false;
        QTest::newRow("routing blocked") << R"({"routingBlocked": true})" << none << 1 << false;
        // A fraction is refused rather than cut down to 2.
        QTest::newRow("2.5 channels") << R"({"engineFormat": {"channels": 2.5}})" << none << 1 << false;
        QTest::newRow("channels as text") << R"({"engineFormat": {"channels": "2"}})" << none << 1 << false;
        // Together with the next two rows this fixes the range: 0 and 33 are refused, while 32 is
        // accepted.
        QTest::newRow("no channels") << R"({"engineFormat": {"channels": 0}})" << none << 1 << false;
        QTest::newRow("33 channels") << R"({"engineFormat": {"channels": 33}})" << none << 1 << false;
        QTest::newRow("32 channels") << R"({"engineFormat": {"channels": 32}})" << none << 2 << true;
        QTest::newRow("2.0 channels") << R"({"engineFormat": {"channels": 2.0}})" << none << 2 << true;
        // One channel meets the minimum of 1 but not that of 2, so the same mono device can be an
        // input and not an output.
        QTest::newRow("mono as input") << R"({"engineFormat": {"channels": 1}})" << none << 1 << true;
        QTest::newRow("mono as output") << R"({"engineFormat": {"channels": 1}})" << none << 2 << false;
    }

    void usableEndpoint()
    {
        QFETCH(QString, changes);
        QFETCH(QStringList, removed);
        QFETCH(int, minimumChannels);
        QFETCH(bool, usable);
        QCOMPARE(isEngineUsableEndpoint(with(endpoint("a", "Device"), changes, removed), minimumChannels), usable);
    }

    // One row per name, every name rule at once, so each name shows what it is and is not.
    void nameRules_data()
    {
        // The rules are not exclusive: a name may satisfy two of them or none. A change to one
        // rule therefore needs a look at its whole column.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("headphones");
        QTest::addColumn<bool>("lineInput");
        QTest::addColumn<bool>("lineOutput");
        //                                                         loop   mic    head   lineIn lineOut
        QTest::newRow("stereo mix, any case") << "STEREO mix (HD Audio)" << true << false << false << false << false;
        QTest::newRow("stereo mix in Chinese") << "立体声混音" << true << false << false << false << false;
        QTest::newRow("what u hear") << "what u hear" << true << false << false << false << false;
        QTest::newRow("wave out") << "Wave Out Mix" << true << false << false << false << false;
        QTest::newRow("loopback") << "Audio LOOPBACK" << true << false << false << false << false;
        // A loopback label anywhere in the name outranks the word microphone, so a recording of
        // the output is not taken for a voice input.
        QTest::newRow("microphone with loopback label") << "Microphone (Stereo Mix)" << true << false << false << false << false;
        QTest::newRow("microphone") << "Microphone (USB Audio)" << false << true << false << false << false;
        QTest::newRow("microphone in Chinese") << "麦克风阵列" << false << true << false << false << false;
        // "Mic" counts only together with "USB". The next two rows show that either word alone
        // suggests nothing.
        QTest::newRow("usb and mic") << "USB PnP Sound Device Mic" << false << true << false << false << false;
        QTest::newRow("usb without mic") << "USB Audio Device" << false << false << false << false << false;
        QTest::newRow("mic without usb") << "Inline Mic" << false << false << false << false << false;
        // Both a microphone and headphones by name, yet not a line output, unlike the plain
        // headphones in the next row.
        QTest::newRow("headset is both") << "Headset Earphone" << false << true << true << false << false;
        QTest::newRow("headphones") << "Headphones (HD Audio)" << false << false << true << false << true;
        QTest::newRow("headphones in Chinese") << "耳机" << false << false << true << false << true;
        // The token blocks the microphone reading but leaves the line reading alone, as the next
        // row shows.
        QTest::newRow("model token stops microphone") << withModelToken("Microphone (%1)") << false << false << false << false << false;
        QTest::newRow("model token line in") << withModelToken("Line In (%1)") << false << false << false << true << false;
        // The token is matched with its case. In lower case it is no longer recognised, and the
        // name counts as an ordinary microphone again.
        QTest::newRow("model token lower case") << withModelToken("Microphone (%1)").toLower() << false << true << false << false << false;
        // Starting with "Line In" rules out a microphone, while the trailing word rules out a line
        // input, so neither applies.
        QTest::newRow("line in starts no microphone") << "Line In Microphone" << false << false << false << false << false;
        // The Chinese word for line says nothing about direction, so both line rules accept it. It
        // also overrules the word for microphone at the end.
        QTest::newRow("线路 stops microphone") << "线路 2 麦克风" << false << false << false << true << true;
        QTest::newRow("line in 2") << "Line In 2" << false << false << false << true << false;
        QTest::newRow("line-in hyphen") << "Line-In" << false << false << false << true << false;
        // After the line words a number or a bracketed part may follow, but not another word.
        QTest::newRow("line in mixer") << "Line In Mixer" << false << false << false << false << false;
        QTest::newRow("input pair") << "Input 1/2 (USB Interface)" << false << false << false << true << false;
        QTest::newRow("input monitor") << "Input Monitor" << false << false << false << false << false;
        // The "In" at the start is only part of a longer word and must not match the line input
        // rule.
        QTest::newRow("internal microphone") << "Internal Microphone" << false << true << false << false << false;
        QTest::newRow("analog in 1") << "Analog In 1" << false << false << false << true << false;
        QTest::newRow("in 2") << "In 2" << false << false << false << true << false;
        QTest::newRow("analog output") << "Analog Output" << false << false << false << false << false;
        QTest::newRow("线路输入") << "线路输入 (2- USB)" << false << false << false << true << false;
        QTest::newRow("arabic-indic digit") << QStringLiteral("Line In \u0663") << false << false << false << true << false;
        // This digit lies outside the 16-bit range and takes two QChar units, so the check has to
        // read whole code points.
        QTest::newRow("digit beyond the BMP") << QStringLiteral("Line In \U0001D7D9") << false << false << false << true << false;
        // Only decimal digits count. A superscript two and the roman numeral in the next row are
        // numeric characters but not decimal digits.
        QTest::newRow("superscript is no digit") << QStringLiteral("Line In \u00B2") << false << false << false << false << false;
        QTest::newRow("roman numeral is no digit") << QStringLiteral("Input \u2163") << false << false << false << false << false;
        QTest::newRow("line out pair") << "Line Out 1/2" << false << false << false << false << true;
        // The output rule does not accept the hyphen, although the input rule takes "Line-In".
        QTest::newRow("line-out keeps its hyphen") << "Line-Out" << false << false << false << false << false;
        QTest::newRow("digital output") << "Digital Output" << false << false << false << false << false;
        QTest::newRow("speakers") << "Speakers (HD Audio)" << false << false << false << false << true;
        QTest::newRow("扬声器 2") << "扬声器 2" << false << false << false << false << true;
        QTest::newRow("output 3") << "OUTPUT 3" << false << false << false << false << true;
        QTest::newRow("empty") << "" << false << false << false << false << false;
    }

    void nameRules()
    {
        QFETCH(QString, name);
        QFETCH(bool, loopback);
        QFETCH(bool, microphone);
        QFETCH(bool, headphones);
        QFETCH(bool, lineInput);
        QFETCH(bool, lineOutput);
        QCOMPARE(isLoopbackDeviceName(name), loopback);
        QCOMPARE(nameSuggestsRole(name, "microphone"), microphone);
        QCOMPARE(nameSuggestsRole(name, "headphones"), headphones);
        // Fixed at false for each name, "Speakers (HD Audio)" included: this function does not
        // suggest the speaker role. Speakers are recognised by name in isSpeakerOutput.
        QCOMPARE(nameSuggestsRole(name, "speakers"), false);
        QCOMPARE(isLineLevelInputName(name), lineInput);
        QCOMPARE(isLineOutputName(name), lineOutput);
    }

    void classifyInput_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<InputClass>("expected");
        // The name "Device" fits no rule, so the rows built on this entry depend on its role and
        // on what they change.
        const QJsonObject mic = withRole(endpoint("m", "Device", 1), "microphone");
        QTest::newRow("known microphone") << mic << InputClass::Microphone;
        // A known role wins over a name that says otherwise.
        QTest::newRow("known line-level") << withRole(endpoint("l", "Microphone"), "line-level") << InputClass::LineLevel;
        // An input counts only when it is definitely not software. Null, a missing key and true
        // all end in None.
        QTest::newRow("software enumeration unknown")
            << with(mic, R"({"softwareEnumerated": null})") << InputClass::None;
        QTest::newRow("software enumeration missing")
            << with(mic, "{}", {"softwareEnumerated"}) << InputClass::None;
        QTest::newRow("software enumerated") << with(mic, R"({"softwareEnumerated": true})") << InputClass::None;
        // The one case where the name overrules a known microphone role: a loopback name is
        // refused.
        QTest::newRow("known microphone named stereo mix")
            << with(mic, R"({"name": "Stereo Mix"})") << InputClass::None;
        // The headset name would suggest a microphone, but with a known role the name is not used
        // as a fallback.
        QTest::newRow("known headphones named headset")
            << withRole(endpoint("h", "Headset Microphone"), "headphones") << InputClass::None;
        // The capital letter makes the role an unknown word. As the role is still marked known,
        // the fitting name does not rescue it.
        QTest::newRow("role word compared exactly") << withRole(endpoint("c", "Microphone"), "Microphone")
                                                   << InputClass::None;
        QTest::newRow("role-less microphone name") << endpoint("n", "USB PnP Sound Device Mic") << InputClass::Microphone;
        QTest::newRow("role-less line name with model token")
            << endpoint("t", withModelToken("Line In (%1)")) << InputClass::LineLevel;
        QTest::newRow("role-less neither") << endpoint("u", "USB Audio Device") << InputClass::None;
        QTest::newRow("role known as text reads the name")
            << with(endpoint("s", "Line 1"), R"({"roleKnown": "true", "deviceRole": "microphone"})")
            << InputClass::LineLevel;
        QTest::newRow("unusable microphone") << with(mic, R"({"jackKnown": true})") << InputClass::None;
        QTest::newRow("virtual microphone") << with(mic, R"({"virtual": true})") << InputClass::None;
    }

    void classifyInput()
    {
        QFETCH(QJsonObject, input);
        QFETCH(InputClass, expected);
        // Qualified because the plain name would find this test slot instead of the engine
        // function.
        QCOMPARE(zolv::engine::classifyInput(input), expected);
    }

    void speakerOutput_data()
    {
        QTest::addColumn<QJsonObject>("output");
        QTest::addColumn<bool>("speaker");
        QTest::newRow("known speakers") << withRole(endpoint("a", "Output"), "speakers") << true;
        QTest::newRow("speakers by name, any case") << endpoint("b", "SPEAKERS (HD Audio)") << true;
        QTest::newRow("扬声器 in the name") << endpoint("c", "外接扬声器") << true;
        // The English word must begin the name, while the Chinese one in the row above is found
        // anywhere in it.
        QTest::newRow("speakers not at the start") << endpoint("d", "My Speakers") << false;
        QTest::newRow("speakers of a mixer interface") << endpoint("e", withModelToken("Speakers (%1)")) << false;
        // The model token overrules even a known speaker role, not just a name.
        QTest::newRow("known speakers of a mixer interface")
            << withRole(endpoint("f", withModelToken("Output (%1)")), "speakers") << false;
        // A role word without "roleKnown" is ignored, and the name "Output" does not suggest
        // speakers.
        QTest::newRow("role word without roleKnown")
            << with(endpoint("g", "Output"), R"({"deviceRole": "speakers"})") << false;
    }

    void speakerOutput()
    {
        QFETCH(QJsonObject, output);
        QFETCH(bool, speaker);
        QCOMPARE(isSpeakerOutput(output), speaker);
    }

    // A single id wins without being the default. Among several, exactly one default is needed:
    // none or two give an empty string, so that callers can move on to another rule.
    void pickSingleOrDefault_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("defaults");
        QTest::addColumn<QString>("picked");
        QTest::newRow("only id") << QStringList{"a"} << QStringList{} << "a";
        QTest::newRow("only default of two") << QStringList{"a", "b"} << QStringList{"b"} << "b";
        QTest::newRow("two defaults") << QStringList{"a", "b"} << QStringList{"a", "b"} << "";
        QTest::newRow("two, no default") << QStringList{"a", "b"} << QStringList{} << "";
        QTest::newRow("none") << QStringList{} << QStringList{} << "";
    }

    void pickSingleOrDefault()
    {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, defaults);
        QFETCH(QString, picked);
        QCOMPARE(zolv::engine::pickSingleOrDefault(ids, defaults), picked);
    }

    void findInventoryEntryComparesJsonValues()
    {
        // The first entry has the number 1 as its id and must not match the text "1". The other
        // two share that text, and the earlier one in the list is returned.
        const QJsonObject devices = inventory({with(endpoint("x", "First"), R"({"id": 1})"), endpoint("1", "Second"),
                                               endpoint("1", "Third")});
        QCOMPARE(entryName(findInventoryEntry(devices, kInventoryInputs, "1")), QString("Second"));
        // The same id exists among the inputs, so this shows that only the named list is searched.
        // An empty object stands for not found.
        QVERIFY(findInventoryEntry(devices, kInventoryOutputs, "1").isEmpty());
        QVERIFY(findInventoryEntry(devices, kInventoryInputs, "2").isEmpty());
    }
};

} // namespace test_device_classification

// Runs without a GUI, since the tests work on JSON and strings alone. The .moc include has to
// follow the class it was generated from.
QTEST_GUILESS_MAIN(test_device_classification::TestDeviceClassification)
#include "test_device_classification.moc"
