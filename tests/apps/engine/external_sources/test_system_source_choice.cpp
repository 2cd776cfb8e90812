// The automatic system source's device choice over fixture inventories (the three classes, the
// outputs never captured, the consistent id), its change key, and the check and repair of the
// system source's wiring in the session document.

#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace test_system_source_choice {

using namespace zolv::engine;

namespace {

// Gives the id that belongs to a native id: the Base64 of its UTF-8 bytes. Base64 text is plain
// ASCII, so fromLatin1 loses nothing. An id and a native id count as one device only when both
// come from the same string.
QString idOf(const QString &nativeId)
{
    return QString::fromLatin1(nativeId.toUtf8().toBase64());
}

// A usable stereo physical output.
QJsonObject output(const QString &nativeId, const QString &name, bool isDefault = false)
{
    // Every field that a row flips starts here in its harmless state, so a row that changes one
    // field shows the effect of that field alone. The jack is unconnected but also unknown, and an
    // unknown jack does not rule the output out.
    return {{"id", idOf(nativeId)},
            {"nativeId", nativeId},
            {"name", name},
            {"isDefault", isDefault},
            {"virtual", false},
            {"recordingEndpointNativeId", ""},
            {"routingBlocked", false},
            {"supportsEngineFormat", true},
            {"preferredFormat", QJsonObject{{"channels", 2}}},
            {"engineFormat", QJsonObject{{"channels", 2}}},
            {"jackKnown", false},
            {"jackConnected", false},
            {"roleKnown", false},
            {"deviceRole", ""}};
}

// Takes the record by value, so a record shared by several rows stays as it was. Calls can be
// nested to change several fields, and an existing key is replaced.
QJsonObject with(QJsonObject record, const QString &key, const QJsonValue &value)
{
    record.insert(key, value);
    return record;
}

const QString kHeadphones = QStringLiteral("{0.0.0.00000000}.{headphones}");
const QString kSpeakersOutputId = QStringLiteral("{0.0.0.00000000}.{speakers}");
// The rows give this device different names and roles, so its id cannot be what makes it
// speaker-like.
const QString kDesk = QStringLiteral("{0.0.0.00000000}.{desk}");

QJsonObject systemSource(const QJsonObject &session)
{
    return findJsonObjectById(session.value("sources").toArray(), "source-system");
}

// Returns a changed copy, so all rows can start from the same base document. An id that is not
// found leaves the array as it was.
QJsonObject replaceById(QJsonObject session, const QString &array, const QString &id, const QJsonObject &record)
{
    QJsonArray items = session.value(array).toArray();
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items.at(i).toObject().value("id").toString() == id) {
            // An empty record stands for removal, which is what the rows passing {} ask for.
            if (record.isEmpty())
                items.removeAt(i);
            else
                items.replace(i, record);
            // Stops at the first match, so the indexes that removeAt shifts are not read again.
            break;
        }
    // The array taken out above is a copy, so the change reaches the session only by writing it
    // back.
    session.insert(array, items);
    return session;
}

} // namespace

// Qt Test runs each test body once for every row of the function with the same name and the suffix
// _data. QFETCH finds a column by name and type, so a renamed column has to change in both places.
class TestSystemSourceChoice : public QObject
{
    Q_OBJECT

private slots:
    void choosesTheClass_data();
    void choosesTheClass();
    void neverChoosesAnOutputAnInputRecords_data();
    void neverChoosesAnOutputAnInputRecords();
    void checksTheIdAgainstTheNativeId_data();
    void checksTheIdAgainstTheNativeId();
    void changeKeyFollowsEveryPart();
    void patchesOrRefusesTheWiring_data();
    void patchesOrRefusesTheWiring();
};

void TestSystemSourceChoice::choosesTheClass_data()
{
    QTest::addColumn<QJsonArray>("outputs");
    // Holds the engine's own outputs as Base64 ids, not native ids. An empty "chosen" means that
    // no output may be taken.
    QTest::addColumn<QStringList>("own");
    QTest::addColumn<QString>("chosen");

    const QJsonObject headphones = output(kHeadphones, "Headphones");
    const QJsonObject speakersDefault = output(kSpeakersOutputId, "Speakers (Realtek)", true);
    // The headphones come first in the list, so a choice by position would fail here.
    QTest::newRow("the default, not the engine's") << QJsonArray{headphones, speakersDefault} << QStringList{idOf(kHeadphones)}
                                                   << idOf(kSpeakersOutputId);
    QTest::newRow("the default is the engine's own: still the default")
        << QJsonArray{headphones, speakersDefault} << QStringList{idOf(kSpeakersOutputId)} << idOf(kSpeakersOutputId);
    QTest::newRow("no default: the first speaker-like output")
        << QJsonArray{headphones, output(kDesk, "Speakers (USB)")} << QStringList{} << idOf(kDesk);
    // The name "Desk" gives no hint, so only the known role can make this output win over the
    // headphones.
    QTest::newRow("no default: a speaker role")
        << QJsonArray{headphones, with(with(output(kDesk, "Desk"), "roleKnown", true), "deviceRole", "speakers")}
        << QStringList{} << idOf(kDesk);
    QTest::newRow("no default: named speakers in Chinese")
        << QJsonArray{headphones, output(kDesk, "扬声器 (USB)")} << QStringList{} << idOf(kDesk);
    // Differs from the USB row above only in the device named in the brackets, yet nothing is
    // chosen: the word "Speakers" alone is not enough.
    QTest::newRow("no default, only a mixer console named as speakers")
        << QJsonArray{headphones, output(kDesk, "Speakers (AG03)")} << QStringList{} << QString();
    // The default drops out for its single channel and the choice goes on to the next class, where
    // the desk is found by its name.
    QTest::newRow("a mono default is never chosen")
        << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "preferredFormat", QJsonObject{{"channels", 1}}),
                      output(kDesk, "Speakers (USB)")}
        << QStringList{} << idOf(kDesk);
    // A preferred count of 0 says nothing, so the engine format's count of 1 decides. The output
    // still claims to support the engine format, which does not save it.
    QTest::newRow("mono by the engine format when the preferred count is unknown")
        << QJsonArray{with(with(output(kSpeakersOutputId, "Speakers", true), "preferredFormat", QJsonObject{{"channels", 0}}),
                           "engineFormat", QJsonObject{{"channels", 1}})}
        << QStringList{} << QString();
    // From here on the list holds only the default with one field changed, so the empty answer can
    // come from nothing but that field.
    QTest::newRow("a virtual default") << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "virtual", true)}
                                       << QStringList{} << QString();
    QTest::newRow("a default with a recording side")
        << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "recordingEndpointNativeId", "{rec}")} << QStringList{}
        << QString();
    // The connected flag is already false in the base record. Setting the known flag is what turns
    // it into an unplugged jack.
    QTest::newRow("a default with its jack unplugged")
        << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "jackKnown", true)} << QStringList{} << QString();
    QTest::newRow("a blocked default") << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "routingBlocked", true)}
                                       << QStringList{} << QString();
    QTest::newRow("a default whose id does not name it")
        << QJsonArray{with(output(kSpeakersOutputId, "Speakers", true), "id", idOf(kDesk))} << QStringList{} << QString();
}

void TestSystemSourceChoice::choosesTheClass()
{
    QFETCH(QJsonArray, outputs);
    QFETCH(QStringList, own);
    QFETCH(QString, chosen);
    QCOMPARE(chooseSystemSourceCandidates(outputs, own).chosen(), chosen);
}

void TestSystemSourceChoice::neverChoosesAnOutputAnInputRecords_data()
{
    // Maps an input to the native ids of the outputs it records, while the expected choice is a
    // Base64 id.
    QTest::addColumn<QJsonObject>("recordings"); // the inventory's "serverRecordings"
    QTest::addColumn<QString>("chosen");
    QTest::newRow("nothing recorded: the default") << QJsonObject{} << idOf(kSpeakersOutputId);
    // The recorded default is out, the headphones are not speaker-like, and so the desk is taken
    // by its name.
    QTest::newRow("a remap microphone records the default: the next speaker-like output")
        << QJsonObject{{"microphone", QJsonArray{kSpeakersOutputId}}} << idOf(kDesk);
    QTest::newRow("one input records both through a loopback: none")
        << QJsonObject{{"microphone", QJsonArray{kHeadphones, kSpeakersOutputId, kDesk}}} << QString();
    // The lists of all inputs count together: speakers and desk are both out. The headphones
    // remain, but they are neither the default nor speaker-like.
    QTest::newRow("two inputs record one each: none")
        << QJsonObject{{"microphone", QJsonArray{kSpeakersOutputId}}, {"line", QJsonArray{kDesk}}} << QString();
    QTest::newRow("another output recorded: the default")
        << QJsonObject{{"microphone", QJsonArray{kHeadphones}}} << idOf(kSpeakersOutputId);
}

// The monitor of an output that an input records through the server carries that input's sound
// again: the system source never takes it, whatever class would choose it.
void TestSystemSourceChoice::neverChoosesAnOutputAnInputRecords()
{
    QFETCH(QJsonObject, recordings);
    QFETCH(QString, chosen);
    const QJsonArray outputs{output(kHeadphones, "Headphones"), output(kSpeakersOutputId, "Speakers (Realtek)", true),
                             output(kDesk, "Speakers (USB)")};
    // The recorded outputs are read from the whole inventory and handed to the choice as a
    // separate argument, because an output's own record does not tell that an input records it.
    const QJsonObject inventory{{"outputs", outputs}, {"serverRecordings", recordings}};
    QCOMPARE(chooseSystemSourceCandidates(outputs, {}, recordedOutputNativeIds(inventory)).chosen(), chosen);
}

void TestSystemSourceChoice::checksTheIdAgainstTheNativeId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("nativeId");
    QTest::addColumn<bool>("consistent");

    // The native id holds Chinese characters, so an id built from any encoding other than UTF-8
    // would not match.
    QTest::newRow("Base64 of the UTF-8 native id") << idOf("{0}.{扬声器}") << "{0}.{扬声器}" << true;
    QTest::newRow("another device's id") << idOf(kDesk) << kSpeakersOutputId << false;
    // The asterisk is outside the Base64 alphabet. A lenient decoder skips it and gets the right
    // native id back, so this row needs strict decoding.
    QTest::newRow("an invalid character") << idOf(kSpeakersOutputId).insert(4, '*') << kSpeakersOutputId << false;
    // Two empty strings are equal, yet they name no device and must be refused.
    QTest::newRow("empty") << "" << "" << false;
    // The explicit length 5 keeps the bytes after the zero. A comparison that ended at the zero
    // byte would see "ab" on both sides and accept the id.
    QTest::newRow("a zero byte") << QString::fromLatin1(QByteArray("ab\0cd", 5).toBase64()) << QString::fromLatin1("ab") << false;
    // Decoding these bytes puts replacement characters in both strings, so comparing the decoded
    // text alone would find them equal.
    QTest::newRow("bytes that are not UTF-8") << QString::fromLatin1(QByteArray("\xff\xfe").toBase64())
                                             << QString::fromUtf8(QByteArray("\xff\xfe")) << false;
}

void TestSystemSourceChoice::checksTheIdAgainstTheNativeId()
{
    QFETCH(QString, id);
    QFETCH(QString, nativeId);
    QFETCH(bool, consistent);
    QCOMPARE(hasConsistentEndpointId(QJsonObject{{"id", id}, {"nativeId", nativeId}}), consistent);
}

void TestSystemSourceChoice::changeKeyFollowsEveryPart()
{
    const QJsonArray outputs{output(kSpeakersOutputId, "Speakers", true)};
    const QString key = systemSourceSelectionKey(3, 7, idOf(kSpeakersOutputId), outputs);
    QCOMPARE(systemSourceSelectionKey(3, 7, idOf(kSpeakersOutputId), outputs), key);
    // The first three arguments stand readable at the front. Base64 never contains the separator,
    // so the key can be split at it without ambiguity.
    QVERIFY(key.startsWith(QStringLiteral("3|7|") + idOf(kSpeakersOutputId) + QLatin1Char('|')));
    // Section 3 is the fourth field, the digest: 32 bytes written as 64 hexadecimal digits.
    QCOMPARE(key.section(QLatin1Char('|'), 3).size(), 64); // hexadecimal SHA-256
    QVERIFY(systemSourceSelectionKey(4, 7, idOf(kSpeakersOutputId), outputs) != key);
    QVERIFY(systemSourceSelectionKey(3, 8, idOf(kSpeakersOutputId), outputs) != key);
    QVERIFY(systemSourceSelectionKey(3, 7, idOf(kDesk), outputs) != key);
    // The first three fields are the same here, so the difference has to come from the digest. A
    // new name is enough, even when the id stays.
    QVERIFY(systemSourceSelectionKey(3, 7, idOf(kSpeakersOutputId), QJsonArray{with(outputs.at(0).toObject(), "name", "B")})
            != key);
}

void TestSystemSourceChoice::patchesOrRefusesTheWiring_data()
{
    QTest::addColumn<QJsonObject>("session");
    // An empty error means that the patch has to succeed. "kindAfter" is compared only in that
    // case, so the refused rows leave it empty.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("kindAfter");

    const QJsonObject base = zolv::session::defaultSessionDocument();
    QTest::newRow("the default wiring") << base << QString() << "virtual";
    // With a blank identity the entry belongs to no program and can be repaired. The next row
    // differs only in its identity and is refused, so that another input's source is not
    // overwritten.
    QTest::newRow("an application without identity is turned back")
        << replaceById(base, "sources", "source-system",
                       with(with(systemSource(base), "kind", "application"), "identity", ""))
        << QString() << "virtual";
    QTest::newRow("an application with identity is another input's")
        << replaceById(base, "sources", "source-system",
                       with(with(systemSource(base), "kind", "application"), "identity", "/opt/player/player"))
        << "系统音源标识已由其他输入使用，请先处理重复的系统音源" << "";
    QTest::newRow("a microphone") << replaceById(base, "sources", "source-system",
                                                 with(systemSource(base), "microphone", true))
                                  << "系统音源标识已由其他输入使用，请先处理重复的系统音源" << "";
    QTest::newRow("the monitor mix removed") << replaceById(base, "mixes", "mix-monitor", {})
                                             << "耳机输出组已移除，保留现有配置等待音频输出" << "";
    QTest::newRow("the system source removed") << replaceById(base, "sources", "source-system", {})
                                               << "系统音源已移除，保留现有配置" << "";
    QTest::newRow("no channel carries it") << replaceById(base, "channels", "channel-system", {})
                                           << "系统音源通道已移除，保留现有配置" << "";
    const QJsonObject musicChannel = findJsonObjectById(base.value("channels").toArray(), "channel-music");
    QTest::newRow("a mixed channel")
        << replaceById(base, "channels", "channel-music",
                       with(musicChannel, "sourceIds", QJsonArray{"source-music", "source-system"}))
        << "系统音源已进入多个或混合输入通道，请先保留一个独立系统通道" << "";
    QJsonObject twice = base;
    QJsonArray channels = twice.value("channels").toArray();
    // Neither of the two channels is mixed here, so the count alone leads to the refusal. The copy
    // needs its own id to stand as a second channel.
    channels.append(with(with(musicChannel, "id", "channel-system-2"), "sourceIds", QJsonArray{"source-system"}));
    twice.insert("channels", channels);
    QTest::newRow("two channels") << twice << "系统音源已进入多个或混合输入通道，请先保留一个独立系统通道" << "";
    QJsonObject doubled = base;
    QJsonArray sends = doubled.value("sends").toArray();
    // The copy has a new id but joins the same channel and mix. The duplicate is therefore
    // recognised by what the send connects, not by its id.
    sends.append(with(findJsonObjectById(sends, "send-system-live"), "id", "send-system-live-2"));
    doubled.insert("sends", sends);
    QTest::newRow("two sends to the live mix") << doubled << "系统通道存在重复发送，请先移除重复连接" << "";
}

void TestSystemSourceChoice::patchesOrRefusesTheWiring()
{
    QFETCH(QJsonObject, session);
    QFETCH(QString, error);
    QFETCH(QString, kindAfter);
    QJsonObject patched;
    QString text;
    // The result is true exactly for the rows without an error. After a refusal only the text is
    // compared, and the patched document is not looked at.
    QCOMPARE(patchSystemSourceSession(session, patched, text), error.isEmpty());
    if (!error.isEmpty()) {
        QCOMPARE(text, error);
        return;
    }
    QVERIFY2(text.isEmpty(), qPrintable(text));
    const QJsonObject source = systemSource(patched);
    QCOMPARE(source.value("kind").toString(), kindAfter);
    // Also holds for the row that starts with a blank identity, so the repair restores the
    // identity along with the kind.
    QCOMPARE(source.value("identity").toString(), QStringLiteral("builtin:system"));
    QCOMPARE(source.value("microphone").toBool(), false);
}

} // namespace test_system_source_choice

QTEST_GUILESS_MAIN(test_system_source_choice::TestSystemSourceChoice)
#include "test_system_source_choice.moc"
