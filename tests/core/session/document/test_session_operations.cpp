/*
 * Exercises applySessionOperation, which edits a session document by a name such as "channel.add"
 * and a JSON request. A table pairs documents and requests with the exact document or message
 * expected, and covers defaults, merging of patches, cascades of removals and moves. Further tests
 * look at generated ids, the mark of a removed system source, and the rule that a refusal leaves
 * the document byte for byte as it was. A seeded random sequence then checks the same rules over
 * many edits in a row. Expected documents are built by index paths, so they depend on the order of
 * elements in the default document.
 */
#include "session_operation_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"

#include <QRandomGenerator>

#include <QTest>

namespace test_session_operations {

using namespace zolv::session;
using fixture::json;
using fixture::with;
using fixture::without;

namespace {

// The name must be one object and one action joined by one point. "sources.add" fails on the
// object, "source.copy" on the action, and "source.add.extra" or "sourceadd" on the format.
const QString kUnknownObject = QStringLiteral("未知会话对象");
const QString kUnknownAction = QStringLiteral("未知会话操作");
const QString kFormat = QStringLiteral("会话操作格式无效");

// The default document with an application source that only "channel-app" lists, a send of it
// into the monitor, and Mix-minus on the capture mix.
QJsonObject documentWithApplication()
{
    QJsonObject source = makeSourceRecord("source-app", "播放器");
    source.insert("kind", "application");
    source.insert("identity", "app:player");
    QJsonObject channel = makeChannelRecord("channel-app", "播放器");
    channel.insert("sourceIds", QJsonArray{"source-app"});
    QJsonObject send = makeSendRecord("send-app-monitor");
    send.insert("channelId", "channel-app");
    send.insert("mixId", "mix-monitor");
    QJsonObject document = defaultSessionDocument();
    // The additions go to the end and become sources/4, channels/4 and sends/8; the expected
    // documents of the cascade rows use these indexes.
    document = with(document, "sources/-", source);
    document = with(document, "channels/-", channel);
    document = with(document, "sends/-", send);
    // The exclusions sit on the capture mix while the new send goes to the monitor, so the two do
    // not conflict.
    return with(document, "mixes/1/excludedSourceIds", QJsonArray{"source-app", "source-music"});
}

// The default document without the microphone channel, its sends and the ducks' trigger.
QJsonObject documentWithoutMicrophoneChannel()
{
    // The calls run from the inside out, so sends/4 goes before sends/0. The other way round, the
    // removal of the first send would shift the second to index 3.
    QJsonObject document = without(without(without(defaultSessionDocument(), "sends/4"), "sends/0"), "channels/0");
    for (int mix = 0; mix < 3; ++mix)
        document = with(document, QStringLiteral("mixes/%1/duck/triggerChannelId").arg(mix), "");
    return document;
}

// The default document after the user removed the system source.
QJsonObject documentWithoutSystemSource()
{
    QJsonObject document = with(without(defaultSessionDocument(), "sources/2"), "channels/2/sourceIds", QJsonArray());
    // Without the mark, normalisation would see an empty system channel and give it the source
    // back.
    return with(document, "systemSourceRemoved", true);
}

QJsonObject newChannel(const QString &id, const QString &name)
{
    QJsonObject channel = makeChannelRecord(id, name);
    // The record builder writes a level of 0, but an added channel, mix or send gets the template
    // level instead, so the expected record has to be adjusted.
    channel.insert("gainDb", fixture::kExpectedTemplateGainDb);
    return channel;
}

QJsonObject newMix(const QString &id)
{
    QJsonObject mix = makeMixRecord(id, QStringLiteral("新混音"));
    mix.insert("gainDb", fixture::kExpectedTemplateGainDb);
    return mix;
}

QJsonObject newSend(const QString &id, const QString &channelId, const QString &mixId)
{
    QJsonObject send = makeSendRecord(id);
    send.insert("gainDb", fixture::kExpectedTemplateGainDb);
    send.insert("channelId", channelId);
    send.insert("mixId", mixId);
    return send;
}

QJsonObject ownedEqualizer(const QString &id)
{
    // Given to operations that take a chain from outside; the result is expected to hold the plain
    // effect record without the ownership mark.
    return makeEqOwnership(makeEffectRecord(id, "free.equalizer8"), "factory", false);
}

// Fixed seed: the sequence replays on every run.
constexpr quint32 kRandomSeed = 0x0b5e55u;
constexpr int kRandomSteps = 600;

// choices must not be empty. Naming an entry twice doubles its chance, which callers use as a
// weight.
QString pick(const QStringList &choices, QRandomGenerator &random)
{
    return choices.at(random.bounded(int(choices.size())));
}

// An id of the collection, now and then one that does not exist.
QString randomId(const QJsonObject &document, const QString &collection, QRandomGenerator &random)
{
    const QJsonArray elements = document.value(collection).toArray();
    // The test for an empty collection comes first, because the draw below needs at least one
    // element. Otherwise one call in eight returns an id that does not exist.
    if (elements.isEmpty() || random.bounded(8) == 0)
        return QStringLiteral("missing-id");
    return elements.at(random.bounded(int(elements.size()))).toObject().value("id").toString();
}

// An effect id from any chain of the document.
QString randomEffectId(const QJsonObject &document, QRandomGenerator &random)
{
    // The unknown id is in the list from the start, so pick() has something to draw even when no
    // chain holds an effect.
    QStringList ids{QStringLiteral("missing-effect")};
    for (const char *collection : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1StringView(collection)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value("effects").toArray())
                ids.append(effect.toObject().value("id").toString());
        }
    }
    return pick(ids, random);
}

QJsonValue randomIndex(QRandomGenerator &random)
{
    // Covers usable positions, ones that may lie past the end, a negative number, a fraction, a
    // text and a null, so moves and insertions meet both outcomes.
    static const QJsonValue indexes[] = {0, 1, 2, 3, 5, -1, 1.5, "0", QJsonValue::Null};
    return indexes[random.bounded(int(std::size(indexes)))];
}

QJsonObject randomPatch(const QString &object, const QJsonObject &document, QRandomGenerator &random)
{
    // Cases 0 to 4 ignore which object is being patched, so a channel can be handed a protection
    // or a source a level. Such patches supply part of the refusals.
    switch (random.bounded(6)) {
    case 0:
        return {{"name", pick({"甲", "", "b"}, random)}};
    case 1:
        return {{"gainDb", QJsonArray{-6, 0, 6, 30, QJsonValue::Null}.at(random.bounded(5))}};
    case 2:
        return {{"muted", random.bounded(2) == 0}};
    case 3:
        return {{"excludedSourceIds", QJsonArray{randomId(document, "sources", random)}}};
    case 4:
        return {{"protection", QJsonObject{{"enabled", random.bounded(2) == 0}}}};
    default:
        return object == u"channel" ? QJsonObject{{"sourceIds", QJsonArray{randomId(document, "sources", random)}}}
                                    : QJsonObject{{"enabled", random.bounded(2) == 0}};
    }
}

QJsonObject randomItem(const QString &object, const QJsonObject &document, QRandomGenerator &random)
{
    // Just four application identities are possible, so a long run meets the same one repeatedly.
    // The other half of the sources, and mixes, get an empty item and rely on the defaults.
    if (object == u"source" && random.bounded(2) == 0)
        return {{"kind", "application"}, {"identity", QStringLiteral("app:%1").arg(random.bounded(4))}};
    if (object == u"channel")
        return {{"sourceIds", QJsonArray{randomId(document, "sources", random)}}};
    if (object == u"send")
        return {{"channelId", randomId(document, "channels", random)}, {"mixId", randomId(document, "mixes", random)}};
    return {};
}

std::pair<QString, QJsonObject> randomEffectOperation(const QJsonObject &document, QRandomGenerator &random)
{
    const QString ownerType = pick({"channel", "send", "mix", "source"}, random);
    // Collection names are the object name plus s, except for mix, which becomes mixes. An owner
    // of type source names a record that is built without an effect chain.
    const QString ownerId = randomId(document, ownerType == u"mix" ? QStringLiteral("mixes") : ownerType + u's', random);
    QJsonObject request{{"ownerType", ownerType}, {"ownerId", ownerId}};
    // "add" is listed twice, two chances in seven, so that chains fill up and the other actions
    // have effects to work on.
    const QString action = pick({"add", "add", "update", "remove", "move", "copy", "duplicate"}, random);
    if (action == u"add") {
        // Mixes known types with one that is made up; refusalKeepsDocument shows that pitch is
        // refused on a channel.
        const QString type = pick({"gain", "compressor", "equalizer", "free.equalizer8", "reverb", "denoise",
                                   "oss.compressor", "oss.equalizer", "voice", "pitch", "free.unknown"},
                                  random);
        request.insert("item", QJsonObject{{"type", type}});
        if (random.bounded(3) == 0)
            request.insert("index", randomIndex(random));
    } else {
        // Each action other than add addresses an existing effect by id.
        request.insert("id", randomEffectId(document, random));
    }
    // The parameter patch always names ratio, whatever the type of the effect, so it also reaches
    // effects for which that parameter may mean nothing.
    if (action == u"update")
        request.insert("patch", random.bounded(2) == 0 ? QJsonObject{{"enabled", random.bounded(2) == 0}}
                                                       : QJsonObject{{"parameters", QJsonObject{{"ratio", 3}}}});
    else if (action == u"move")
        request.insert("index", randomIndex(random));
    else if (action == u"copy") {
        request.insert("targetType", pick({"channel", "send", "mix"}, random));
        request.insert("targetId", randomId(document, "channels", random));
    } else if (action == u"duplicate")
        request.insert("newId", QStringLiteral("dup-%1").arg(random.bounded(1000)));
    return {QStringLiteral("effect.") + action, request};
}

// One plausible edit of the document: mostly well formed, with missing ids, bad indexes and
// refused values mixed in.
std::pair<QString, QJsonObject> randomOperation(const QJsonObject &document, QRandomGenerator &random)
{
    // "effect" appears twice among six entries, so about one operation in three goes to the effect
    // chains.
    const QString object = pick({"source", "channel", "send", "mix", "effect", "effect"}, random);
    if (object == u"effect")
        return randomEffectOperation(document, random);
    const QString collection = object == u"mix" ? QStringLiteral("mixes") : object + u's';
    const QString action = pick({"add", "update", "remove", "move"}, random);
    if (action == u"add")
        return {object + ".add", {{"item", randomItem(object, document, random)}}};
    const QString id = randomId(document, collection, random);
    if (action == u"update")
        return {object + ".update", {{"id", id}, {"patch", randomPatch(object, document, random)}}};
    if (action == u"remove")
        return {object + ".remove", {{"id", id}}};
    return {object + ".move", {{"id", id}, {"index", randomIndex(random)}}};
}

} // namespace

class TestSessionOperations : public QObject
{
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void newIdentifiersAreFresh();
    void systemSourceRoundTrip();
    void refusalKeepsDocument_data();
    void refusalKeepsDocument();
    void randomSequenceKeepsInvariant();
};

void TestSessionOperations::operations_data()
{
    fixture::addOperationColumns();

    const QJsonObject base = defaultSessionDocument();
    const QJsonObject none;
    // Refused rows carry an empty expected document and the exact message. The document defaults
    // to the built-in one, since the refusal rarely depends on it.
    const auto refuse = [&](const char *name, const QString &operation, const char *request, const QString &message,
                            const QJsonObject &document = defaultSessionDocument()) {
        QTest::newRow(name) << document << operation << json(request).toObject() << none << message;
    };
    // An empty message marks a row that must succeed. The request is a QJsonValue so that rows can
    // pass parsed text or an object built in place.
    const auto accept = [&](const char *name, const QJsonObject &document, const QString &operation,
                            const QJsonValue &request, const QJsonObject &expected) {
        QTest::newRow(name) << document << operation << request.toObject() << expected << QString();
    };

    // Operation names and request envelopes.
    refuse("object in other case", "Source.add", R"({"item": {}})", kUnknownObject);
    refuse("plural object", "sources.add", R"({"item": {}})", kUnknownObject);
    refuse("empty object", ".add", R"({"item": {}})", kUnknownObject);
    refuse("unknown action", "source.copy", R"({"id": "source-mic"})", kUnknownAction);
    refuse("empty action", "source.", "{}", kUnknownAction);
    refuse("two points", "source.add.extra", R"({"item": {}})", kFormat);
    refuse("no point", "sourceadd", R"({"item": {}})", kFormat);
    refuse("empty name", "", "{}", kFormat);
    // The envelope is closed: add takes an item and no index, and a key outside the fixed set is
    // refused by name.
    refuse("add with index", "source.add", R"({"item": {}, "index": 0})", QStringLiteral("未知字段：index"));
    refuse("update without patch", "source.update", R"({"id": "source-mic"})", QStringLiteral("对象缺少必需字段"));
    refuse("remove with patch", "send.remove", R"({"id": "send-mic-live", "patch": {}})",
           QStringLiteral("未知字段：patch"));
    refuse("move without index", "channel.move", R"({"id": "channel-mic"})", QStringLiteral("对象缺少必需字段"));

    // Refusals of the actions.
    const QString protection = QStringLiteral("输出末级保护固定开启，不能关闭");
    // An operation may not switch the protection off, although normalisation on its own would
    // silently switch it on again. The user gets a message instead of an edit that has no effect.
    refuse("mix added without protection", "mix.add", R"({"item": {"protection": {"enabled": false}}})", protection);
    refuse("mix protection switched off", "mix.update", R"({"id": "mix-live", "patch": {"protection": {"enabled": false}}})",
           protection);
    refuse("item not an object", "channel.add", R"({"item": [1]})", QStringLiteral("添加对象需要 item"));
    refuse("update of a missing object", "channel.update", R"({"id": "channel-x", "patch": {}})",
           QStringLiteral("对象不存在或 patch 无效"));
    refuse("patch not an object", "channel.update", R"({"id": "channel-mic", "patch": "name"})",
           QStringLiteral("对象不存在或 patch 无效"));
    // The id in the patch equals the current one and is still refused: the mere presence of the
    // key counts, not a change of value.
    refuse("patch with its own id", "channel.update", R"({"id": "channel-mic", "patch": {"id": "channel-mic"}})",
           QStringLiteral("不能修改稳定标识"));
    refuse("remove of a missing object", "send.remove", R"({"id": "send-x"})", QStringLiteral("对象不存在"));
    refuse("move of a missing object", "mix.move", R"({"id": "mix-x", "index": 0})", QStringLiteral("对象不存在"));
    const QString range = QStringLiteral("数值类型或范围无效");
    // The four channels have positions 0 to 3. The index is the place of the element after the
    // move, so the count itself is already out of range.
    refuse("move to the count", "channel.move", R"({"id": "channel-mic", "index": 4})", range);
    refuse("move to a fraction", "channel.move", R"({"id": "channel-mic", "index": 1.5})", range);
    refuse("move to a text index", "channel.move", R"({"id": "channel-mic", "index": "1"})", range);
    refuse("move to a negative index", "channel.move", R"({"id": "channel-mic", "index": -1})", range);

    // Counts and references are the validation's.
    QJsonObject fiveMixes = base;
    // Three default mixes and these two make five, which is still accepted; the mix added by the
    // row is the sixth.
    fiveMixes = with(fiveMixes, "mixes/-", makeMixRecord("mix-4", "四"));
    fiveMixes = with(fiveMixes, "mixes/-", makeMixRecord("mix-5", "五"));
    refuse("sixth mix", "mix.add", R"({"item": {}})", QStringLiteral("音源、通道、发送或混音组数量超限"), fiveMixes);
    refuse("channel of an unknown source", "channel.add", R"({"item": {"sourceIds": ["source-x"]}})",
           QStringLiteral("会话图无效：missing referenced object"));
    // Let through by the protection check, then refused as a switch that is not a boolean.
    refuse("protection switch given as a number", "mix.update",
           R"({"id": "mix-live", "patch": {"protection": {"enabled": 0, "ceilingDb": -1, "releaseMs": 80,
                                                           "truePeak": true, "lookaheadMs": 2}}})",
           QStringLiteral("开关必须为布尔值"));

    // Add.
    accept("channel added with defaults", base, "channel.add", json(R"({"item": {}})"),
           with(base, "channels/-", newChannel("channel-new", QStringLiteral("新通道"))));
    accept("channel added with its own id", base, "channel.add", json(R"({"item": {"id": "channel-extra", "name": "嘉宾"}})"),
           with(base, "channels/-", newChannel("channel-extra", QStringLiteral("嘉宾"))));
    QJsonObject source = makeSourceRecord("source-new", QStringLiteral("新音源"));
    // Sources have no level, so the plain builder record is expected here and no template level is
    // set.
    accept("source added without a level", base, "source.add", json(R"({"item": {}})"), with(base, "sources/-", source));
    accept("mix added with the microphone trigger", base, "mix.add", json(R"({"item": {}})"),
           with(base, "mixes/-", newMix("mix-new")));
    const QJsonObject noMicrophone = documentWithoutMicrophoneChannel();
    // A new duck normally names channel-mic as its trigger. When that channel does not exist the
    // trigger is left empty, as it would otherwise point to nothing.
    accept("mix added without a microphone channel", noMicrophone, "mix.add", json(R"({"item": {}})"),
           with(noMicrophone, "mixes/-", with(newMix("mix-new"), "duck/triggerChannelId", "")));
    const QJsonObject duck = with(makeMixRecord("x", "x").value("duck").toObject(), "enabled", true);
    // The duck in the item is taken as a whole and is not merged with the default one, which is
    // why the row passes a complete duck with a single member changed.
    accept("mix item duck replaces the whole duck", base, "mix.add", QJsonObject{{"item", QJsonObject{{"duck", duck}}}},
           with(base, "mixes/-", with(newMix("mix-new"), "duck", duck)));
    accept("send added", base, "send.add", json(R"({"item": {"channelId": "channel-music", "mixId": "mix-capture"}})"),
           with(base, "sends/-", newSend("send-new", "channel-music", "mix-capture")));
    // The mark is removed on the way in, so a caller cannot claim ownership for a chain it
    // supplies. The row for a patched chain below shows the same for update.
    const QJsonObject ownedChain{{"item", QJsonObject{{"effects", QJsonArray{ownedEqualizer("eq-a")}}}}};
    accept("added chain loses ownership", base, "channel.add", ownedChain,
           with(base, "channels/-",
                with(newChannel("channel-new", QStringLiteral("新通道")), "effects",
                     QJsonArray{makeEffectRecord("eq-a", "free.equalizer8")})));

    // Update.
    accept("channel renamed and boosted", base, "channel.update",
           json(R"({"id": "channel-mic", "patch": {"name": "主麦", "gainDb": 3}})"),
           with(with(base, "channels/0/name", QStringLiteral("主麦")), "channels/0/gainDb", 3));
    accept("patched chain loses ownership", base, "channel.update",
           QJsonObject{{"id", "channel-music"}, {"patch", QJsonObject{{"effects", QJsonArray{ownedEqualizer("eq-a")}}}}},
           with(base, "channels/1/effects", QJsonArray{makeEffectRecord("eq-a", "free.equalizer8")}));
    // A mix's protection is the one object a patch lays its keys over, one level deeper.
    accept("limiter switched on keeps its settings", base, "mix.update",
           json(R"({"id": "mix-live", "patch": {"protection": {"enabled": true}}})"), base);
    // Without the deeper merge the patch would leave a protection holding nothing but ceilingDb;
    // the expected document keeps the other members.
    accept("limiter ceiling alone", base, "mix.update", json(R"({"id": "mix-live", "patch": {"protection": {"ceilingDb": -3}}})"),
           with(base, "mixes/2/protection/ceilingDb", -3));
    // sends/5 carries the music channel into the live mix. Once that mix excludes source-music the
    // send contradicts the exclusion, so it is dropped in the same operation.
    accept("Mix-minus drops the sends into that mix", base, "mix.update",
           json(R"({"id": "mix-live", "patch": {"excludedSourceIds": ["source-music"]}})"),
           without(with(base, "mixes/2/excludedSourceIds", QJsonArray{"source-music"}), "sends/5"));

    // Remove and its cascades.
    const QJsonObject application = documentWithApplication();
    // The removal takes the channel, its send and the application source. The source also leaves
    // the exclusions: mix 1 keeps source-music alone, and the other two mixes end with empty
    // lists.
    QJsonObject appRemoved = without(without(without(application, "sends/8"), "channels/4"), "sources/4");
    appRemoved = with(appRemoved, "mixes/0/excludedSourceIds", QJsonArray());
    appRemoved = with(appRemoved, "mixes/1/excludedSourceIds", QJsonArray{"source-music"});
    appRemoved = with(appRemoved, "mixes/2/excludedSourceIds", QJsonArray());
    accept("channel takes its only source along", application, "channel.remove", json(R"({"id": "channel-app"})"),
           appRemoved);
    // Two sends and the channel go, but source-music remains in the sources even though no channel
    // lists it any more.
    accept("music source stays with its channel gone", base, "channel.remove", json(R"({"id": "channel-music"})"),
           without(without(without(base, "sends/5"), "sends/1"), "channels/1"));
    // Indexes are removed from high to low within the sends, so the second path still means the
    // send it names.
    QJsonObject systemGone = without(without(without(without(base, "sends/6"), "sends/2"), "channels/2"), "sources/2");
    for (int mix = 0; mix < 3; ++mix)
        systemGone = with(systemGone, QStringLiteral("mixes/%1/excludedSourceIds").arg(mix), QJsonArray());
    // Unlike the music source, the system source goes with its channel and leaves the mark behind,
    // so normalisation does not bring it back.
    accept("system source goes with its channel", base, "channel.remove", json(R"({"id": "channel-system"})"),
           with(systemGone, "systemSourceRemoved", true));
    QJsonObject micGone = without(without(without(base, "sends/4"), "sends/0"), "channels/0");
    // All three ducks name the microphone channel as their trigger, so all three must let go of
    // it.
    for (int mix = 0; mix < 3; ++mix)
        micGone = with(micGone, QStringLiteral("mixes/%1/duck/triggerChannelId").arg(mix), "");
    accept("ducks lose a removed trigger", base, "channel.remove", json(R"({"id": "channel-mic"})"), micGone);
    // A duck that is on, with a trigger other than the microphone, tests the second half of the
    // cascade: clearing the trigger also sets enabled to false. The triggers of the other mixes
    // are untouched.
    const QJsonObject ducking = with(with(base, "mixes/2/duck/enabled", true), "mixes/2/duck/triggerChannelId",
                                     "channel-effects");
    accept("an enabled duck is switched off", ducking, "channel.remove", json(R"({"id": "channel-effects"})"),
           without(without(without(with(with(ducking, "mixes/2/duck/enabled", false), "mixes/2/duck/triggerChannelId", ""),
                                   "sends/7"),
                           "sends/3"),
                   "channels/3"));
    // The channel stays with an empty list, and source-app stays in the exclusions of the capture
    // mix; only the removed id disappears.
    accept("source leaves channels and exclusions", application, "source.remove", json(R"({"id": "source-music"})"),
           with(with(without(application, "sources/1"), "channels/1/sourceIds", QJsonArray()),
                "mixes/1/excludedSourceIds", QJsonArray{"source-app"}));
    accept("system source removed by hand", base, "source.remove", json(R"({"id": "source-system"})"),
           with(with(without(base, "sources/2"), "channels/2/sourceIds", QJsonArray()), "systemSourceRemoved", true));
    // Only a removal that takes the system source away marks it removed: a document without one
    // keeps no mark, and normalisation gives its empty system channel the source back.
    const QJsonObject noSystem = with(without(base, "sources/2"), "channels/2/sourceIds", QJsonArray());
    // The result shows that an applied operation also passes through normalisation: the request
    // concerns the music source, yet the system source is appended and listed again.
    accept("removal without a system source sets no mark", noSystem, "source.remove",
           json(R"({"id": "source-music"})"),
           with(with(with(without(noSystem, "sources/1"), "channels/1/sourceIds", QJsonArray()), "sources/-",
                     fixture::valueAt(base, "sources/2")),
                "channels/2/sourceIds", QJsonArray{"source-system"}));
    // A send has nothing that depends on it, so neither its channel nor its mix changes.
    accept("send removed alone", base, "send.remove", json(R"({"id": "send-mic-live"})"), without(base, "sends/4"));
    QJsonObject liveGone = without(base, "mixes/2");
    // Counts down from 7 to 4, the sends into the live mix, because each removal shifts the later
    // elements forward.
    for (int send = 7; send >= 4; --send)
        liveGone = without(liveGone, QStringLiteral("sends/%1").arg(send));
    accept("mix takes its sends along", base, "mix.remove", json(R"({"id": "mix-live"})"), liveGone);

    // Move.
    const QJsonArray channels = base.value("channels").toArray();
    // Moving index 3 to 0 gives the order 3, 0, 1, 2: the others keep their order among
    // themselves.
    accept("channel moved first", base, "channel.move", json(R"({"id": "channel-effects", "index": 0})"),
           with(base, "channels", QJsonArray{channels.at(3), channels.at(0), channels.at(1), channels.at(2)}));
    // 3.0 is accepted as a whole number, in contrast to 1.5, and 3 is the last valid position.
    accept("channel moved last", base, "channel.move", json(R"({"id": "channel-mic", "index": 3.0})"),
           with(base, "channels", QJsonArray{channels.at(1), channels.at(2), channels.at(3), channels.at(0)}));
}

void TestSessionOperations::operations()
{
    fixture::checkOperationRow();
}

void TestSessionOperations::newIdentifiersAreFresh()
{
    QJsonObject document = defaultSessionDocument();
    QString error;
    for (const char *object : {"source", "channel", "mix", "send"}) {
        const QString kind = QLatin1StringView(object);
        // A send record starts with empty channel and mix ids, which refer to nothing, so the
        // request has to name both ends. The other three objects can be added from an empty item.
        const QJsonObject item = kind == u"send" ? QJsonObject{{"channelId", "channel-mic"}, {"mixId", "mix-capture"}}
                                                 : QJsonObject();
        QVERIFY2(applySessionOperation(document, kind + ".add", {{"item", item}}, error), qPrintable(error));
        const QJsonArray collection = document.value(kind == u"mix" ? "mixes" : kind + u's').toArray();
        // New elements go to the end of their collection, so the last one is the one just added.
        const QString id = collection.last().toObject().value("id").toString();
        QVERIFY2(fixture::isNewInstanceId(id, kind), qPrintable(id));
    }
    // The loop has already added one channel, so the last two channels both have generated ids,
    // and these must differ within one document.
    QVERIFY(applySessionOperation(document, "channel.add", {{"item", QJsonObject()}}, error));
    const QJsonArray channels = document.value("channels").toArray();
    QVERIFY(channels.at(channels.size() - 1).toObject().value("id") != channels.at(channels.size() - 2).toObject().value("id"));
}

void TestSessionOperations::systemSourceRoundTrip()
{
    QJsonObject document = defaultSessionDocument();
    QString error;
    QVERIFY(applySessionOperation(document, "channel.remove", {{"id", "channel-system"}}, error));
    QCOMPARE(document.value("systemSourceRemoved"), QJsonValue(true));

    // The flag goes as soon as the user adds the system source back; normalisation then gives an
    // empty system channel its source again.
    document = documentWithoutSystemSource();
    const QJsonObject item = json(R"({"id": "source-system", "name": "系统音源", "kind": "virtual",
                                      "identity": "builtin:system"})").toObject();
    // Here the mark is still set when the operation starts. Adding the source has to clear it
    // before normalisation runs, or the channel would stay empty.
    QVERIFY2(applySessionOperation(document, "source.add", {{"item", item}}, error), qPrintable(error));
    QVERIFY(!document.contains("systemSourceRemoved"));
    QCOMPARE(fixture::valueAt(document, "channels/2/sourceIds"), QJsonValue(QJsonArray{"source-system"}));
    // The item left out microphone; the value false comes from the record the item is laid over.
    QCOMPARE(document.value("sources").toArray().last().toObject(), with(item, "microphone", false));
}

void TestSessionOperations::refusalKeepsDocument_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QJsonObject>("request");

    QTest::newRow("validation refuses") << "channel.update" << json(R"({"id": "channel-mic", "patch": {"gainDb": 99}})").toObject();
    // The unknown source is found by the validation, after the patch has been laid over the mix.
    // The work done up to then must not reach the caller.
    QTest::newRow("cascade then validation")
        << "mix.update" << json(R"({"id": "mix-live", "patch": {"excludedSourceIds": ["source-x"]}})").toObject();
    QTest::newRow("effect refusal") << "effect.add" << json(R"({"ownerType": "channel", "ownerId": "channel-mic",
                                                                "item": {"type": "pitch"}})").toObject();
    QTest::newRow("name refusal") << "mix.frob" << QJsonObject();
}

void TestSessionOperations::refusalKeepsDocument()
{
    QFETCH(QString, operation);
    QFETCH(QJsonObject, request);
    // A document whose members are not in normal form: a refusal must hand it back as it was.
    QJsonObject document = with(documentWithApplication(), "mixes/0/protection/enabled", false);
    document = with(document, "mixes/2/gainDb", QJsonValue::Null);
    const QByteArray before = fixture::compact(document);
    QString error;
    QVERIFY(!applySessionOperation(document, operation, request, error));
    QVERIFY(!error.isEmpty());
    // Comparing the serialised bytes covers the whole document, including members the operation
    // had no reason to touch.
    QCOMPARE(fixture::compact(document), before);
}

void TestSessionOperations::randomSequenceKeepsInvariant()
{
    QRandomGenerator random(kRandomSeed);
    QJsonObject document = documentWithApplication();
    int applied = 0;
    int refused = 0;
    for (int step = 0; step < kRandomSteps; ++step) {
        // Drawn from the document as the earlier steps left it, so later operations can address
        // objects that were added on the way.
        const auto [operation, request] = randomOperation(document, random);
        const QByteArray before = fixture::compact(document);
        QString error;
        if (applySessionOperation(document, operation, request, error)) {
            ++applied;
            GraphSpec description;
            QString refusal;
            // Validation runs after each applied step, so a failure names the step and the
            // operation that broke the document, not a later one that stumbled over it.
            QVERIFY2(validateSessionDocument(document, description, refusal),
                     qPrintable(QStringLiteral("step %1 %2: %3").arg(step).arg(operation, refusal)));
        } else {
            ++refused;
            QVERIFY2(!error.isEmpty(), qPrintable(operation));
            QVERIFY2(fixture::compact(document) == before, qPrintable(QStringLiteral("step %1 %2").arg(step).arg(operation)));
        }
    }
    // Both outcomes must have come up often for the sequence to mean something.
    QVERIFY2(applied > kRandomSteps / 5, qPrintable(QString::number(applied)));
    QVERIFY2(refused > kRandomSteps / 5, qPrintable(QString::number(refused)));
}

} // namespace test_session_operations

// This variant runs the tests without creating an application object, so the slots here cannot
// rely on an event loop or on anything else that needs a QCoreApplication.
QTEST_APPLESS_MAIN(test_session_operations::TestSessionOperations)
#include "test_session_operations.moc"
