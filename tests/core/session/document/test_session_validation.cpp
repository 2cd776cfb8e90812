/*
 * Checks session documents against validateSessionDocument and revalidateSessionDocument,
 * comparing the verdict, the exact message and the resulting GraphSpec. Small builders start from
 * defaultSessionDocument and change it at slash-separated paths, so a refused row differs from an
 * accepted document just where it means to. The two large tables share the same pair of columns,
 * and one checking body serves both. Other tests read the GraphSpec by index, so they depend on
 * the order of records in the default document. The last test compares a recheck built on an
 * earlier result with a check from scratch.
 */
#include "document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"
#include "core/session/common/string_hash.h"

#include <QTest>

#include <cmath>

namespace test_session_validation {

using namespace zolv::session;
using fixture::json;
using fixture::with;
using fixture::without;

namespace {

// Stands for both verdict and message: documents() reads an empty error as "must return true" and
// then compares the text as well, so an accepted document must also leave no message behind.
const QString kAccepted;

QJsonObject base()
{
    return defaultSessionDocument();
}

QJsonObject effect(const QString &id, const QString &type)
{
    return makeEffectRecord(id, type);
}

// The default document with the given chain on channel-mic.
QJsonObject withMicChain(const QJsonArray &chain)
{
    return with(base(), QStringLiteral("channels/0/effects"), chain);
}

// The compact parameters object takes 11 bytes for {"blob":""} plus one byte for each x, so a
// padding of 10 gives 21 bytes. The size rows rely on this one-to-one growth; a padding character
// that JSON escapes or that needs several UTF-8 bytes would break their sums.
QJsonObject unknownEffect(const QString &id, qsizetype padding)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), QStringLiteral("future.module")},
                       {QStringLiteral("enabled"), true},
                       {QStringLiteral("parameters"), QJsonObject{{QStringLiteral("blob"), QString(padding, u'x')}}}};
}

// A valid document whose compact form has exactly the given size, padded by effects of a type
// this build does not know (each holds at most 64 KiB of parameters).
QJsonObject documentOfSize(qsizetype bytes)
{
    // A first pass with empty blobs fixes the cost of everything except the padding. The distance
    // from there to the target is then exactly the number of x characters still to add.
    QJsonArray chain;
    for (int index = 0; index < 16; ++index)
        chain.append(unknownEffect(QStringLiteral("pad%1").arg(index), 0));
    qsizetype remaining = bytes - fixture::compact(withMicChain(chain)).size();
    // With the 64 KiB limit one effect can take 65536 - 11 = 65525 characters. Sixteen effects,
    // the longest chain allowed, add at most 1048400, which is 176 short of 1 MiB, so the rest of
    // the document must supply the difference.
    const qsizetype perEffect = kUnknownModuleStateMaxBytes - qsizetype(sizeof(R"({"blob":""})") - 1);
    // Effects are filled from the front until nothing remains. A target below the unpadded size
    // makes remaining negative, so the loop does not run and the result is larger than asked; a
    // target beyond what sixteen effects can hold gives a smaller one.
    for (int index = 0; index < 16 && remaining > 0; ++index) {
        const qsizetype padding = std::min(remaining, perEffect);
        // The replacement keeps the identifier of the empty effect, so the padding is the sole
        // change in length and the size measured before stays valid.
        chain.replace(index, unknownEffect(QStringLiteral("pad%1").arg(index), padding));
        remaining -= padding;
    }
    return withMicChain(chain);
}

QJsonObject source(const QString &id, const QString &kind, const QString &identity)
{
    QJsonObject record = makeSourceRecord(id, id);
    record.insert(QStringLiteral("kind"), kind);
    record.insert(QStringLiteral("identity"), identity);
    return record;
}

// The identifier doubles as the name, which keeps the name from being blank; the validator refuses
// a blank channel name.
QJsonObject channel(const QString &id, const QJsonArray &sourceIds)
{
    QJsonObject record = makeChannelRecord(id, id);
    record.insert(QStringLiteral("sourceIds"), sourceIds);
    return record;
}

QJsonObject send(const QString &id, const QString &channelId, const QString &mixId)
{
    QJsonObject record = makeSendRecord(id);
    record.insert(QStringLiteral("channelId"), channelId);
    record.insert(QStringLiteral("mixId"), mixId);
    return record;
}

// 64 sources, 32 channels, 160 sends and 5 mixes: every collection at its limit.
QJsonObject fullDocument()
{
    QJsonObject document = base();
    QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
    // The current size numbers the new record: with four default sources the added ones run from
    // s4 to s63, which leaves s64 free for the row that goes one over. The added sources all have
    // an empty identity, which may repeat, while a non-empty one may not repeat within a kind.
    while (sources.size() < kMaximumSources)
        sources.append(source(QStringLiteral("s%1").arg(sources.size()), QStringLiteral("device"), QString()));
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    // Added channels run from c4 to c31 and list no sources, so sending them to all mixes cannot
    // count a source twice in a mix.
    while (channels.size() < kMaximumChannels)
        channels.append(channel(QStringLiteral("c%1").arg(channels.size()), QJsonArray()));
    QJsonArray mixes = document.value(QStringLiteral("mixes")).toArray();
    mixes.append(makeMixRecord(QStringLiteral("mix-4"), QStringLiteral("四")));
    mixes.append(makeMixRecord(QStringLiteral("mix-5"), QStringLiteral("五")));
    // Starts empty rather than from the default sends, because the loops below create each channel
    // and mix pair once and a default send left in place would repeat a pair. 32 channels times 5
    // mixes gives the 160 sends.
    QJsonArray sends;
    for (const QJsonValue &channelValue : channels) {
        for (const QJsonValue &mixValue : mixes) {
            const QString channelId = channelValue.toObject().value(QStringLiteral("id")).toString();
            const QString mixId = mixValue.toObject().value(QStringLiteral("id")).toString();
            // Joining both identifiers makes the send identifier unique, for example c4_mix-4. The
            // underscore is among the characters that identifiers may use.
            sends.append(send(channelId + u'_' + mixId, channelId, mixId));
        }
    }
    document.insert(QStringLiteral("sources"), sources);
    document.insert(QStringLiteral("channels"), channels);
    document.insert(QStringLiteral("mixes"), mixes);
    document.insert(QStringLiteral("sends"), sends);
    return document;
}

// Yields distinct entries such as s0, s1 and s2. None of them names a source or parameter of the
// documents they are put in, so a row that expects the list-length message also shows that length
// is tested before the entries are looked up.
QJsonArray strings(int count, const QString &prefix)
{
    QJsonArray array;
    for (int index = 0; index < count; ++index)
        array.append(prefix + QString::number(index));
    return array;
}

// Puts the validator's prefix before an English text from the graph checks. Those texts are plain
// ASCII, which fromLatin1 converts unchanged; a Chinese message has to be spelled out whole, as
// triggerTarget is further down.
QString graphError(const char *text)
{
    return QStringLiteral("会话图无效：") + QString::fromLatin1(text);
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot named with the suffix _data first to
// fill the table for its partner, which then runs once for each row. The suffix and the rest of
// the name must therefore match exactly; slots without such a partner run once.
class TestSessionValidation : public QObject
{
    Q_OBJECT

private slots:
    void documents_data();
    void documents();
    void effectChains_data();
    void effectChains();
    void descriptionOfDefaultDocument();
    void descriptionLimitsGainsAndDisablesDucks();
    void effectNodes();
    void refusalLeavesDescriptionUntouched();
    void revalidationMatchesValidation_data();
    void revalidationMatchesValidation();
};

void TestSessionValidation::documents_data()
{
    // QFETCH in documents() finds these columns by name and type. effectChains_data() must declare
    // the same two, since its rows run through the same body.
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error"); // empty when accepted

    const QString number = QStringLiteral("数值类型或范围无效");
    const QString flag = QStringLiteral("开关必须为布尔值");
    const QString count = QStringLiteral("音源、通道、发送或混音组数量超限");
    const QString text = QStringLiteral("文字字段无效或过长");

    QTest::newRow("default") << base() << kAccepted;

    // Top level.
    QTest::newRow("removed flag true") << with(base(), "systemSourceRemoved", true) << kAccepted;
    QTest::newRow("removed flag false") << with(base(), "systemSourceRemoved", false) << kAccepted;
    QTest::newRow("removed flag number") << with(base(), "systemSourceRemoved", 1) << flag;
    // QJsonObject keeps its keys sorted, so the message names alpha although zeta was inserted
    // first.
    QTest::newRow("first unknown key in sorted order")
        << with(with(base(), "zeta", 1), "alpha", 1) << QStringLiteral("未知字段：alpha");
    QTest::newRow("collection missing") << without(base(), "sends") << QStringLiteral("对象缺少必需字段");
    // JSON has a single number type, so 5.0 and 5 are the same schema; the text "5" in the next
    // row is not a number and is refused.
    QTest::newRow("schema 5.0") << with(base(), "schema", 5.0) << kAccepted;
    QTest::newRow("schema text") << with(base(), "schema", "5") << number;
    QTest::newRow("schema 4") << with(base(), "schema", 4) << number;
    QTest::newRow("exactly 1 MiB") << documentOfSize(kSessionDocumentMaxBytes) << kAccepted;
    QTest::newRow("one byte more") << documentOfSize(kSessionDocumentMaxBytes + 1)
                                   << QStringLiteral("配置超过 1 MiB 上限");
    // Replacing the sources array with an empty object shortens the document, so the 4096 surplus
    // bytes keep it above the limit. The document is then wrong in two ways, and the expected
    // message shows that size is judged before the collections.
    QTest::newRow("size before collections")
        << with(documentOfSize(kSessionDocumentMaxBytes + 4096), "sources", QJsonObject())
        << QStringLiteral("配置超过 1 MiB 上限");
    QTest::newRow("channels not an array") << with(base(), "channels", QJsonObject())
                                           << QStringLiteral("集合必须为数组：channels");
    // Both mixes and sources have the wrong type. The message names sources, so the collections
    // are checked in a fixed order and not in the order of the edits.
    QTest::newRow("collections tested in order")
        << with(with(base(), "mixes", 1), "sources", QJsonValue()) << QStringLiteral("集合必须为数组：sources");

    // Counts.
    QTest::newRow("every collection full") << fullDocument() << kAccepted;
    QTest::newRow("65 sources") << with(fullDocument(), "sources/-", source("s64", "device", "")) << count;
    QTest::newRow("33 channels") << with(fullDocument(), "channels/-", channel("c32", {})) << count;
    // The extra send also repeats the pair c4 and mix-4 that fullDocument() already holds. The
    // count message is expected, so the limits are applied before the graph looks for duplicate
    // pairs.
    QTest::newRow("161 sends") << with(fullDocument(), "sends/-", send("extra", "c4", "mix-4")) << count;
    QTest::newRow("six mixes") << with(fullDocument(), "mixes/-", makeMixRecord("mix-6", "六")) << count;
    // The count check has a lower bound too: a document without a mix gets the same message as one
    // with six.
    QTest::newRow("no mix") << with(base(), "mixes", QJsonArray()) << count;

    // Records.
    QTest::newRow("source not object") << with(base(), "sources/1", 1) << QStringLiteral("音源必须为对象");
    QTest::newRow("channel not object") << with(base(), "channels/1", "x") << QStringLiteral("通道必须为对象");
    QTest::newRow("mix not object") << with(base(), "mixes/1", QJsonArray()) << QStringLiteral("混音组必须为对象");
    QTest::newRow("send not object") << with(base(), "sends/1", QJsonValue()) << QStringLiteral("发送必须为对象");
    QTest::newRow("source extra member") << with(base(), "sources/0/note", "") << QStringLiteral("未知字段：note");
    QTest::newRow("identifier not text") << with(base(), "sources/0/id", 7) << QStringLiteral("标识必须为字符串");
    QTest::newRow("identifier too long") << with(base(), "sources/0/id", QString(97, u'a'))
                                         << QStringLiteral("标识长度无效");
    QTest::newRow("identifier character") << with(base(), "sources/0/id", "source mic")
                                          << QStringLiteral("标识只能使用 ASCII 字母、数字、横线与下划线");
    // Identifiers share one namespace across record kinds, so a channel may not reuse the
    // identifier of a source. The effect rows further down extend this to mixes and to effects in
    // other chains.
    QTest::newRow("channel shares a source id") << with(base(), "channels/3/id", "source-mic")
                                                << QStringLiteral("重复标识：source-mic");
    QTest::newRow("blank name") << with(base(), "channels/1/name", "  ") << text;
    QTest::newRow("icon 129") << with(base(), "channels/1/icon", QString(129, u'i')) << text;
    QTest::newRow("empty icon") << with(base(), "channels/1/icon", "") << kAccepted;
    QTest::newRow("identity 1025") << with(base(), "sources/1/identity", QString(1025, u'i')) << text;
    QTest::newRow("microphone number") << with(base(), "sources/1/microphone", 0) << flag;
    QTest::newRow("unknown kind") << with(base(), "sources/1/kind", "Device") << QStringLiteral("音源类型无效");
    // The PID ban depends on the kind of source: source 1 is an application and is refused, while
    // the next row gives the same text to a device and passes.
    QTest::newRow("application pid identity")
        << with(base(), "sources/1/identity", "PID:1234") << QStringLiteral("应用音源不能使用 PID 作为持久身份");
    QTest::newRow("device pid identity") << with(base(), "sources/0/identity", "PID:1234") << kAccepted;
    // Identities are compared within a kind, so a device may carry the identity of the virtual
    // source. The two rows after this complete the rule: two devices with usb:1 collide, two with
    // an empty identity do not.
    QTest::newRow("device and virtual share an identity")
        << with(base(), "sources/-", source("s-dev", "device", "builtin:system")) << kAccepted;
    QTest::newRow("two devices share an identity")
        << with(with(base(), "sources/0/identity", "usb:1"), "sources/-", source("s-dev", "device", "usb:1"))
        << QStringLiteral("同一音源身份不能重复创建");
    QTest::newRow("two empty identities") << with(base(), "sources/-", source("s-dev", "device", "")) << kAccepted;

    // Levels.
    QTest::newRow("channel +18 dB") << with(base(), "channels/1/gainDb", 18) << kAccepted;
    QTest::newRow("channel +18.5 dB") << with(base(), "channels/1/gainDb", 18.5) << number;
    QTest::newRow("mix +12.5 dB") << with(base(), "mixes/1/gainDb", 12.5) << number;
    QTest::newRow("send +12.5 dB") << with(base(), "sends/1/gainDb", 12.5) << number;
    // A null level means silence and is valid, unlike text or a number below -120 dB. It becomes a
    // linear gain of 0.
    QTest::newRow("send silent") << with(base(), "sends/1/gainDb", QJsonValue()) << kAccepted;
    QTest::newRow("-120 dB") << with(base(), "mixes/1/gainDb", -120) << kAccepted;
    QTest::newRow("-120.5 dB") << with(base(), "mixes/1/gainDb", -120.5) << number;
    QTest::newRow("level as text") << with(base(), "channels/1/gainDb", "0") << number;

    // Channel sources.
    QTest::newRow("source list not array") << with(base(), "channels/1/sourceIds", "source-music")
                                           << QStringLiteral("通道音源列表无效");
    QTest::newRow("65 channel sources") << with(base(), "channels/1/sourceIds", strings(65, "s"))
                                        << QStringLiteral("通道音源列表无效");
    QTest::newRow("empty source reference") << with(base(), "channels/1/sourceIds/-", "")
                                            << QStringLiteral("通道音源引用必须为标识");
    QTest::newRow("unknown source") << with(base(), "channels/1/sourceIds/-", "source-none")
                                    << graphError("missing referenced object");
    // channel-music already lists source-music, so the appended entry repeats it inside a single
    // channel. The next row reaches the same message through two channels: source-system already
    // belongs to channel 2, and both channels feed a common mix.
    QTest::newRow("source twice in a channel") << with(base(), "channels/1/sourceIds/-", "source-music")
                                               << graphError("source counted more than once in a mix");
    QTest::newRow("source reaches a mix twice") << with(base(), "channels/1/sourceIds/-", "source-system")
                                                << graphError("source counted more than once in a mix");

    // Mix-minus.
    QTest::newRow("65 exclusions") << with(base(), "mixes/1/excludedSourceIds", strings(65, "s"))
                                   << QStringLiteral("Mix-minus 排除音源必须为稳定 ID 数组");
    QTest::newRow("exclusions not array") << with(base(), "mixes/1/excludedSourceIds", QJsonObject())
                                          << QStringLiteral("Mix-minus 排除音源必须为稳定 ID 数组");
    // Repeated, unknown and non-text entries share one message that ends with the entry's text.
    // The number 3 has no text, so in that row the message stops at the colon.
    QTest::newRow("repeated exclusion")
        << with(base(), "mixes/1/excludedSourceIds", QJsonArray{"source-mic", "source-mic"})
        << QStringLiteral("Mix-minus 排除音源无效、重复或不存在：source-mic");
    QTest::newRow("unknown exclusion") << with(base(), "mixes/1/excludedSourceIds", QJsonArray{"source-none"})
                                       << QStringLiteral("Mix-minus 排除音源无效、重复或不存在：source-none");
    QTest::newRow("exclusion not text") << with(base(), "mixes/1/excludedSourceIds", QJsonArray{3})
                                        << QStringLiteral("Mix-minus 排除音源无效、重复或不存在：");
    // An exclusion by itself is valid. It matters once a send brings a channel with that source
    // into the same mix, which the next row provokes.
    QTest::newRow("exclusion without send") << with(base(), "mixes/1/excludedSourceIds", QJsonArray{"source-mic"})
                                            << kAccepted;
    // The message names the source and channel of the offending connection: source-music is
    // reported although source-effects comes first in the exclusion list.
    QTest::newRow("send breaks Mix-minus")
        << with(base(), "mixes/2/excludedSourceIds", QJsonArray{"source-effects", "source-music"})
        << QStringLiteral("Mix-minus：混音组 直播 排除了音源 source-music，不能连接包含该音源的通道 channel-music；"
                          "请先拆分通道或修改排除设置");
    QTest::newRow("accent 7") << with(base(), "mixes/1/accentIndex", 7) << kAccepted;
    QTest::newRow("accent 8") << with(base(), "mixes/1/accentIndex", 8) << number;
    QTest::newRow("accent 2.5") << with(base(), "mixes/1/accentIndex", 2.5) << number;

    // Protection and duck.
    QTest::newRow("protection not object") << with(base(), "mixes/1/protection", true)
                                           << QStringLiteral("保护与闪避必须为对象");
    QTest::newRow("duck not object") << with(base(), "mixes/1/duck", QJsonArray())
                                     << QStringLiteral("保护与闪避必须为对象");
    QTest::newRow("ceiling above -0.1") << with(base(), "mixes/1/protection/ceilingDb", -0.05) << number;
    QTest::newRow("look-ahead 5") << with(base(), "mixes/1/protection/lookaheadMs", 5) << kAccepted;
    // Switching protection off is valid in the document, but the description still reports the
    // limiter as enabled; descriptionLimitsGainsAndDisablesDucks() checks that side.
    QTest::newRow("protection switched off") << with(base(), "mixes/1/protection/enabled", false) << kAccepted;
    QTest::newRow("protection member missing") << without(base(), "mixes/1/protection/truePeak")
                                               << QStringLiteral("对象缺少必需字段");
    // The duck's mode and onlyVoice may be absent, whereas a missing truePeak in the protection
    // object is refused in the row above. When they are present, their type and range are still
    // checked.
    QTest::newRow("duck without optionals") << without(without(base(), "mixes/1/duck/mode"), "mixes/1/duck/onlyVoice")
                                            << kAccepted;
    QTest::newRow("duck mode 2") << with(base(), "mixes/1/duck/mode", 2) << number;
    QTest::newRow("duck only-voice number") << with(base(), "mixes/1/duck/onlyVoice", 1) << flag;
    QTest::newRow("duck detector 0.5") << with(base(), "mixes/1/duck/detector", 0.5) << number;
    QTest::newRow("duck unknown member") << with(base(), "mixes/1/duck/gain", 0) << QStringLiteral("未知字段：gain");
    // An empty trigger is tolerated while the duck is off and refused once it is on. A trigger
    // that does name a channel must name an existing one, and the third row shows this without
    // switching the duck on.
    QTest::newRow("enabled duck without trigger")
        << with(with(base(), "mixes/1/duck/enabled", true), "mixes/1/duck/triggerChannelId", "")
        << graphError("missing referenced object");
    QTest::newRow("disabled duck without trigger") << with(base(), "mixes/1/duck/triggerChannelId", "") << kAccepted;
    QTest::newRow("trigger naming no channel") << with(base(), "mixes/1/duck/triggerChannelId", "channel-none")
                                               << graphError("missing referenced object");
    // channel-music feeds mix 0 through send 1 and is a duck target there by default, because the
    // duck's music switch is on. Making it the trigger as well would let the channel duck itself.
    const QJsonObject musicTrigger =
        with(with(base(), "mixes/0/duck/enabled", true), "mixes/0/duck/triggerChannelId", "channel-music");
    const QString triggerTarget = QStringLiteral("会话图无效：闪避触发源不能同时作为同一混音组的闪避目标");
    QTest::newRow("trigger is a default target") << musicTrigger << triggerTarget;
    // The send's own duckTarget wins over the duck's switch. With music off and duckTarget true
    // the channel is still a target and the document is refused; with music left on and duckTarget
    // false it is no target and passes. Switching the duck off lifts the conflict as well.
    QTest::newRow("trigger is an explicit target")
        << with(with(musicTrigger, "mixes/0/duck/music", false), "sends/1/duckTarget", true) << triggerTarget;
    QTest::newRow("trigger's default target switched off") << with(musicTrigger, "mixes/0/duck/music", false)
                                                           << kAccepted;
    QTest::newRow("trigger not a target") << with(musicTrigger, "sends/1/duckTarget", false) << kAccepted;
    QTest::newRow("trigger target, duck off") << with(musicTrigger, "mixes/0/duck/enabled", false) << kAccepted;

    // Sends.
    QTest::newRow("blank channel reference") << with(base(), "sends/1/channelId", "") << text;
    QTest::newRow("send to no mix") << with(base(), "sends/1/mixId", "mix-none") << graphError("missing referenced object");
    QTest::newRow("duck target text") << with(base(), "sends/1/duckTarget", "yes") << flag;
    QTest::newRow("send enabled number") << with(base(), "sends/1/enabled", 1) << flag;
    // The new send has its own identifier, so the identifier check passes and the repeated channel
    // and mix pair is what gets refused.
    QTest::newRow("two sends channel to mix") << with(base(), "sends/-", send("send-again", "channel-music", "mix-live"))
                                              << graphError("duplicate channel-to-mix send");
}

// Checks the return value first and the message second. A row that fails for another reason than
// intended is caught by the exact text, which also pins the order of the checks when a document
// has several errors.
void TestSessionValidation::documents()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, error);
    GraphSpec graph;
    QString text;
    QCOMPARE(validateSessionDocument(document, graph, text), error.isEmpty());
    QCOMPARE(text, error);
}

void TestSessionValidation::effectChains_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error");

    const QString lockEntry = QStringLiteral("锁定参数不存在或重复");
    const QString ownership = QStringLiteral("均衡器来源元数据无效");
    const QString matcherState = QStringLiteral("匹配状态无效或过大");
    const QString chainLength = QStringLiteral("每条效果链最多 16 个实例");

    QJsonArray gains;
    for (int index = 0; index < 16; ++index)
        gains.append(effect(QStringLiteral("g%1").arg(index), QStringLiteral("gain")));
    QTest::newRow("16 instances") << withMicChain(gains) << kAccepted;
    QTest::newRow("17 instances") << withMicChain(QJsonArray(gains) << effect("g16", "gain")) << chainLength;
    QTest::newRow("chain is an object") << with(base(), "channels/0/effects", QJsonObject()) << chainLength;
    QTest::newRow("chain is null") << with(base(), "sends/0/effects", QJsonValue()) << chainLength;
    QTest::newRow("instance not object") << withMicChain({1}) << QStringLiteral("效果实例必须为对象");
    QTest::newRow("repeated effect id") << withMicChain({effect("g", "gain"), effect("g", "gain")})
                                        << QStringLiteral("重复标识：g");
    // The colliding identifiers lie outside the edited chain: mix-live is a mix, and voice-live in
    // the next row belongs to an effect of the default document. Uniqueness is therefore judged
    // over the whole document.
    QTest::newRow("effect shares a mix id") << withMicChain({effect("mix-live", "gain")})
                                            << QStringLiteral("重复标识：mix-live");
    QTest::newRow("effect shares a default effect id") << withMicChain({effect("voice-live", "gain")})
                                                       << QStringLiteral("重复标识：voice-live");
    QTest::newRow("unknown instance member") << withMicChain({with(effect("g", "gain"), "comment", "")})
                                             << QStringLiteral("未知字段：comment");
    QTest::newRow("type blank") << withMicChain({with(effect("g", "gain"), "type", " ")})
                                << QStringLiteral("文字字段无效或过长");
    QTest::newRow("enabled number") << withMicChain({with(effect("g", "gain"), "enabled", 1)})
                                    << QStringLiteral("开关必须为布尔值");
    QTest::newRow("parameters not object") << withMicChain({with(effect("g", "gain"), "parameters", QJsonArray())})
                                           << QStringLiteral("效果参数无效");

    // Gain family.
    QTest::newRow("gain +18") << withMicChain({with(effect("g", "gain"), "parameters/gainDb", 18)}) << kAccepted;
    QTest::newRow("gain +18.5") << withMicChain({with(effect("g", "gain"), "parameters/gainDb", 18.5)})
                                << QStringLiteral("数值类型或范围无效");
    QTest::newRow("gain second member") << withMicChain({with(effect("g", "gain"), "parameters/x", 1)})
                                        << QStringLiteral("未知字段：x");

    // Locked parameters.
    const QJsonObject gain = effect("g", "gain");
    QTest::newRow("no locks") << withMicChain({with(gain, "lockedParameterIds", QJsonArray())}) << kAccepted;
    QTest::newRow("lock") << withMicChain({with(gain, "lockedParameterIds", QJsonArray{"gainDb"})}) << kAccepted;
    // A lock must name a key that the effect's own parameters contain, and each key may be locked
    // once. Missing, repeated and non-text entries share one message, while an over-long list has
    // another.
    QTest::newRow("lock of a missing key") << withMicChain({with(gain, "lockedParameterIds", QJsonArray{"x"})})
                                           << lockEntry;
    QTest::newRow("lock twice") << withMicChain({with(gain, "lockedParameterIds", QJsonArray{"gainDb", "gainDb"})})
                                << lockEntry;
    QTest::newRow("lock not text") << withMicChain({with(gain, "lockedParameterIds", QJsonArray{1})}) << lockEntry;
    QTest::newRow("257 locks") << withMicChain({with(gain, "lockedParameterIds", strings(257, "k"))})
                               << QStringLiteral("锁定参数列表无效");

    // Equaliser ownership.
    const QJsonObject lspEqualizer = effect("eq", "oss.equalizer");
    QTest::newRow("owned LSP equaliser")
        << withMicChain({makeEqOwnership(lspEqualizer, QStringLiteral("smartTuning"), false)}) << kAccepted;
    // The effect is edited after its ownership record was made, and the document still passes.
    // Validation therefore does not require the record to match the effect's present state;
    // malformed contents, such as version 1.5 below, are refused.
    QTest::newRow("stale fingerprint")
        << withMicChain({with(makeEqOwnership(lspEqualizer, "factory", false), "enabled", false)}) << kAccepted;
    QTest::newRow("ownership on a compressor")
        << withMicChain({makeEqOwnership(effect("c", "oss.compressor"), "factory", false)}) << ownership;
    QTest::newRow("malformed ownership")
        << withMicChain({with(makeEqOwnership(lspEqualizer, "factory", false), "eqOwnership/version", 1.5)})
        << ownership;
    QTest::newRow("owned free equaliser")
        << withMicChain({makeEqOwnership(effect("eq8", "free.equalizer8"), "factory", false)}) << kAccepted;

    // Saved matcher state.
    const QJsonObject matcher = effect("m", "oss.matcher");
    // The state is stored as base64 text, and its decoded bytes must begin with the tag ZLS. The
    // byte array is built from a C string, so it would end at a zero byte; the two bytes after the
    // tag are non-zero.
    const QString state = QString::fromLatin1(QByteArray("ZLS\x01\x02").toBase64());
    QTest::newRow("matcher state") << withMicChain({with(matcher, "nativeState", state)}) << kAccepted;
    // The limit counts decoded bytes: 3 for the tag plus kMatcherStateMaxBytes - 3 fillers make
    // exactly the maximum. The next row uses one filler more and is refused.
    QTest::newRow("largest matcher state")
        << withMicChain({with(matcher, "nativeState",
                              QString::fromLatin1(("ZLS" + QByteArray(kMatcherStateMaxBytes - 3, 'z')).toBase64()))})
        << kAccepted;
    QTest::newRow("matcher state one byte more")
        << withMicChain({with(matcher, "nativeState",
                              QString::fromLatin1(("ZLS" + QByteArray(kMatcherStateMaxBytes - 2, 'z')).toBase64()))})
        << matcherState;
    // This text decodes without trouble but its third byte is X, so the tag alone causes the
    // refusal. The row after it fails earlier, as an asterisk is not a base64 character.
    QTest::newRow("matcher state without tag")
        << withMicChain({with(matcher, "nativeState", QString::fromLatin1(QByteArray("ZLX").toBase64()))})
        << matcherState;
    QTest::newRow("matcher state not base64") << withMicChain({with(matcher, "nativeState", "Z*LS")}) << matcherState;
    QTest::newRow("matcher state number") << withMicChain({with(matcher, "nativeState", 3)})
                                          << QStringLiteral("匹配状态类型无效");
    // The state is the one accepted for the matcher above, so the effect type is what makes it
    // invalid here. A number in place of text gets the same message.
    QTest::newRow("state on another type")
        << withMicChain({with(effect("c", "oss.compressor"), "nativeState", state)}) << QStringLiteral("匹配状态类型无效");

    // Catalog modules and unknown types.
    QTest::newRow("free effect defaults") << withMicChain({effect("f", "free.voice_delay")}) << kAccepted;
    QTest::newRow("smart voice defaults") << withMicChain({effect("sv", "pro.smartVoice")}) << kAccepted;
    QTest::newRow("free effect member missing") << withMicChain({without(effect("f", "free.voice_delay"), "parameters/wet")})
                                                << QStringLiteral("原生效果器不可用或参数不完整");
    QTest::newRow("free effect member extra") << withMicChain({with(effect("f", "free.voice_delay"), "parameters/x", 0)})
                                              << QStringLiteral("原生效果器不可用或参数不完整");
    QTest::newRow("free switch number") << withMicChain({with(effect("f", "free.voice_delay"), "parameters/enabled", 1)})
                                        << QStringLiteral("原生效果器开关类型无效");
    QTest::newRow("free number out of range")
        << withMicChain({with(effect("f", "free.voice_delay"), "parameters/feedback", 0.9)})
        << QStringLiteral("原生效果器参数超出范围");
    QTest::newRow("free array length")
        << withMicChain({with(effect("e", "free.equalizer8"), "parameters/eqDb", QJsonArray{0, 0})})
        << QStringLiteral("原生效果器数组形状无效");
    QTest::newRow("free array element")
        << withMicChain({with(effect("e", "free.equalizer8"), "parameters/eqBandEnabled/3", 1)})
        << QStringLiteral("原生效果器数组值无效");
    QTest::newRow("smart voice schema")
        << withMicChain({with(effect("sv", "pro.smartVoice"), "parameters/schemaVersion", 2)})
        << QStringLiteral("智能人声配置版本或字段无效");
    QTest::newRow("unknown type") << withMicChain({unknownEffect("u", 10)}) << kAccepted;
    // The blob's wrapper takes 11 bytes, so this padding makes the parameters exactly as large as
    // allowed. The next row has one x more and goes one byte over. Up to that size an unknown type
    // passes with its contents unexamined.
    QTest::newRow("unknown type 64 KiB") << withMicChain({unknownEffect("u", kUnknownModuleStateMaxBytes - 11)})
                                         << kAccepted;
    QTest::newRow("unknown type above 64 KiB") << withMicChain({unknownEffect("u", kUnknownModuleStateMaxBytes - 10)})
                                               << QStringLiteral("未知模块状态超过 64 KiB");
    QTest::newRow("mapped kind parameters")
        << withMicChain({with(effect("c", "compressor"), "parameters/extra", 1)})
        << QStringLiteral("效果器参数必须完整且无未知字段");
    // The graph's own effect checks.
    const QString order = graphError(
        "voice transformation and pitch correction must be adjacent, at most one of each per chain");
    // The rule covers both number and position: one transform directly beside one pitch effect
    // passes, two transforms fail, and so does a gain placed between the pair.
    QTest::newRow("transform next to pitch") << withMicChain({effect("t", "transform"), effect("p", "pitch")})
                                             << kAccepted;
    QTest::newRow("two transforms") << withMicChain({effect("t", "transform"), effect("t2", "transform")}) << order;
    QTest::newRow("transform apart from pitch")
        << withMicChain({effect("t", "transform"), effect("g", "gain"), effect("p", "pitch")}) << order;
    // The key must refer to a channel of the same document. The refusal comes from the graph
    // checks, hence the prefix that graphError() adds.
    QTest::newRow("keying channel missing")
        << withMicChain({with(effect("r", "resonance"), "parameters/sidechainChannelId", "channel-none")})
        << graphError("missing referenced object");
    QTest::newRow("keying channel") << withMicChain({with(effect("r", "resonance"), "parameters/sidechainChannelId",
                                                           "channel-music")})
                                    << kAccepted;
    QTest::newRow("voice parameters") << withMicChain({without(effect("v", "voice"), "parameters/gain")})
                                      << QStringLiteral("人声处理参数必须完整且无未知字段");
}

void TestSessionValidation::effectChains()
{
    // QFETCH reads the row of the test function now running, so this call checks the rows of
    // effectChains_data() and not those of documents_data().
    documents();
}

// Pins how document values become graph values: identifiers turn into 64-bit hashes, levels into
// linear gains, and records keep their document order. A change to the default document's counts
// or order has to be followed here.
void TestSessionValidation::descriptionOfDefaultDocument()
{
    GraphSpec graph;
    QString error;
    QVERIFY(validateSessionDocument(base(), graph, error));
    QVERIFY(error.isNull());
    QCOMPARE(graph.sources.size(), std::size_t(4));
    QCOMPARE(graph.channels.size(), std::size_t(4));
    QCOMPARE(graph.mixes.size(), std::size_t(3));
    QCOMPARE(graph.sends.size(), std::size_t(8));
    QVERIFY(graph.outputs.empty());
    QVERIFY(graph.loudnessMetering);
    QCOMPARE(graph.monitorMixId, fnv1a64(u"mix-monitor"));
    QCOMPARE(graph.monitorSourceId, fnv1a64(u"source-mic"));
    QCOMPARE(graph.sources[0].id, fnv1a64(u"source-mic"));
    QVERIFY(graph.sources[0].live);
    QVERIFY(!graph.sources[1].live);
    QCOMPARE(graph.channels[2].sourceIds, std::vector<std::uint64_t>{fnv1a64(u"source-system")});

    const GraphMix &monitor = graph.mixes[0];
    QCOMPARE(monitor.id, fnv1a64(u"mix-monitor"));
    // The stored level works out to about 0.8, since 10^(-1.9382 / 20) = 0.8. The power is
    // computed in double and narrowed once, and a different order of rounding could miss the
    // expected float.
    QCOMPARE(monitor.gain, static_cast<float>(std::pow(10.0, -1.9382001307312877 / 20.0)));
    QVERIFY(monitor.limiterEnabled && monitor.lspDynamics && monitor.limiterTruePeak);
    QCOMPARE(monitor.limiterCeilingDb, -1.0f);
    QCOMPARE(monitor.duckThresholdDb, -32.0f);
    QCOMPARE(monitor.duckSidechainHPHz, 80.0f);
    QCOMPARE(monitor.duckTriggerChannelId, fnv1a64(u"channel-mic"));

    const GraphSend &music = graph.sends[1];
    QCOMPARE(music.channelId, fnv1a64(u"channel-music"));
    QCOMPARE(music.mixId, fnv1a64(u"mix-monitor"));
    // The default sends rely on the duck's switches: send 1 carries music and send 2 system sound,
    // so their flags differ while both go through the same rule.
    QVERIFY(music.duckTarget);          // the duck's "music" switch
    QVERIFY(!graph.sends[2].duckTarget); // "system" is off
    QCOMPARE(graph.sends[0].effects.size(), std::size_t(1));
    QCOMPARE(graph.sends[0].effects[0].kind, EffectKind::Voice);
    QCOMPARE(graph.sends[0].effects[0].idHash, fnv1a64(u"voice-monitor"));
}

void TestSessionValidation::descriptionLimitsGainsAndDisablesDucks()
{
    // +18 dB would be a linear gain of about 7.9, but the description must hold 1.0 for the
    // channel. The null mix level below must give 0.0.
    QJsonObject document = with(base(), "channels/1/gainDb", 18);
    document = with(document, "mixes/1/gainDb", QJsonValue());
    document = with(document, "mixes/1/duck/enabled", true);
    document = with(document, "mixes/1/duck/mode", 1);
    document = with(document, "mixes/1/protection/enabled", false);
    document = with(document, "sends/5/enabled", false);
    document = with(document, "sends/6/duckTarget", true);
    GraphSpec graph;
    QString error;
    QVERIFY2(validateSessionDocument(document, graph, error), qPrintable(error));
    QCOMPARE(graph.channels[1].gain, 1.0f);
    QCOMPARE(graph.mixes[1].gain, 0.0f);
    QCOMPARE(graph.mixes[1].duckMode, 1u);
    // Mix 1 asks for ducking on and protection off, and the description shows the opposite of
    // both. The duck's mode is still carried over, so the rest of its settings is not discarded
    // with the switch.
    for (const GraphMix &mix : graph.mixes) {
        QVERIFY(!mix.duckEnabled);
        QVERIFY(mix.limiterEnabled);
    }
    QVERIFY(graph.sends[5].disabled);
    QVERIFY(!graph.sends[4].disabled);
    QVERIFY(graph.sends[6].duckTarget);
}

void TestSessionValidation::effectNodes()
{
    QJsonObject vst = effect("plug", "vst3");
    vst = with(vst, "parameters/modulePath", "C:/Plug-ins/Echo.vst3");
    vst = with(vst, "parameters/classId", "0123456789abcdef0123456789ABCDEF");
    // The copy needs an identifier of its own, or the chain would be refused for a repeated one.
    // Apart from that it differs from the first plug-in in its keying channel alone.
    QJsonObject keyed = with(vst, "id", "plug2");
    keyed = with(keyed, "parameters/sidechainChannelId", "channel-music");
    const QJsonArray chain{with(effect("g", "gain"), "parameters/gainDb", QJsonValue()),
                           with(effect("g2", "gain"), "enabled", false),
                           unknownEffect("u", 4),
                           effect("eq8", "free.equalizer8"),
                           effect("comp", "compressor"),
                           vst,
                           keyed};
    GraphSpec graph;
    QString error;
    QVERIFY2(validateSessionDocument(withMicChain(chain), graph, error), qPrintable(error));
    const std::vector<EffectNodeSpec> &nodes = graph.channels[0].effects;
    // One node per chain entry is what lets the checks below use the document's positions:
    // disabled and unknown effects keep their place instead of being dropped.
    QCOMPARE(nodes.size(), std::size_t(chain.size()));
    QCOMPARE(nodes[0].kind, EffectKind::Gain);
    // A null level gives a gain node that multiplies by 0 and is not bypassed. The disabled effect
    // after it is the reverse: its gain stays 1.0 and its bypass flag is set.
    QCOMPARE(nodes[0].gain, 0.0f);
    QVERIFY(!nodes[0].bypassed);
    QCOMPARE(nodes[1].gain, 1.0f);
    QVERIFY(nodes[1].bypassed);
    // An effect of unknown type is described as a gain node with gain 0, so its place in the chain
    // is kept without needing to know the type.
    QCOMPARE(nodes[2].kind, EffectKind::Gain);
    QCOMPARE(nodes[2].gain, 0.0f);
    QCOMPARE(nodes[3].kind, EffectKind::Module);
    QCOMPARE(nodes[4].kind, EffectKind::Compressor);
    QCOMPARE(nodes[5].kind, EffectKind::Vst3);
    // Without a keying channel the key is 0; with one it is the hash of the channel's identifier,
    // the same hash that the channel's own record carries.
    QCOMPARE(nodes[5].sidechainKey, std::uint64_t(0));
    QCOMPARE(nodes[6].sidechainKey, fnv1a64(u"channel-music"));
    QCOMPARE(nodes[6].idHash, fnv1a64(u"plug2"));
}

// Fills the description from a valid document and then offers one whose send level of 13 dB is
// over the limit. The old counts, effects and monitor mix must survive, so the validator may not
// clear or partly fill the caller's description before it knows the verdict.
void TestSessionValidation::refusalLeavesDescriptionUntouched()
{
    GraphSpec graph;
    QString error;
    QVERIFY(validateSessionDocument(base(), graph, error));
    QVERIFY(!validateSessionDocument(with(base(), "sends/1/gainDb", 13), graph, error));
    QCOMPARE(graph.sends.size(), std::size_t(8));
    QCOMPARE(graph.mixes.size(), std::size_t(3));
    QCOMPARE(graph.sends[0].effects.size(), std::size_t(1));
    QCOMPARE(graph.monitorMixId, fnv1a64(u"mix-monitor"));
}

namespace {

// What a description says of its effects, chain by chain.
QStringList effectSummary(const GraphSpec &graph)
{
    QStringList summary;
    const auto add = [&](const std::vector<EffectNodeSpec> &chain) {
        QString text;
        for (const EffectNodeSpec &node : chain)
            text += QStringLiteral("%1:%2:%3:%4:%5 ").arg(node.idHash).arg(int(node.kind)).arg(node.gain).arg(node.bypassed).arg(node.sidechainKey);
        summary.append(text);
    };
    for (const GraphChannel &channel : graph.channels)
        add(channel.effects);
    for (const GraphSend &send : graph.sends)
        add(send.effects);
    for (const GraphMix &mix : graph.mixes)
        add(mix.effects);
    return summary;
}

// The three effects give the recheck different records to take over: a plain gain, a disabled
// compressor and a voice changer. The rows below refer to them by position and by the identifier
// comp.
QJsonObject chainDocument()
{
    return withMicChain(QJsonArray{effect("g", "gain"), with(effect("comp", "compressor"), "enabled", false),
                                   effect("vc", "voicechanger")});
}

} // namespace

void TestSessionValidation::revalidationMatchesValidation_data()
{
    QTest::addColumn<QJsonObject>("edited");

    const QJsonObject earlier = chainDocument();
    QTest::newRow("unchanged") << earlier;
    // One changed level means this effect must be read again while its neighbours may be taken
    // over. The next row uses 19 dB, above the limit of 18, so a recheck must still refuse a bad
    // edit inside a document that was valid before.
    QTest::newRow("effect edited in place") << with(earlier, "channels/0/effects/0/parameters/gainDb", 6);
    QTest::newRow("effect edited out of range") << with(earlier, "channels/0/effects/0/parameters/gainDb", 19);
    const QJsonArray channels = earlier.value("channels").toArray();
    // The mic chain moves from index 0 to index 1 with its contents unchanged. Taking results over
    // by position alone would attach the effects to the wrong channel.
    QTest::newRow("owners swapped")
        << with(earlier, "channels", QJsonArray{channels.at(1), channels.at(0), channels.at(2), channels.at(3)});
    // The effect comp is unchanged, but a new source now claims the same identifier. Uniqueness
    // must therefore cover the records taken over as well as the edited ones.
    QTest::newRow("new source takes an effect id")
        << with(earlier, "sources/-", makeSourceRecord(QStringLiteral("comp"), QStringLiteral("x")));
    QTest::newRow("source renamed") << with(earlier, "sources/1/name", "Music");
}

// Taking records over from an earlier check must give what a check from scratch gives.
void TestSessionValidation::revalidationMatchesValidation()
{
    QFETCH(QJsonObject, edited);

    const QJsonObject earlier = chainDocument();
    GraphSpec earlierGraph;
    QString error;
    QVERIFY2(validateSessionDocument(earlier, earlierGraph, error), qPrintable(error));

    GraphSpec expectedGraph;
    QString expectedError;
    // The verdict, message and effects from a full check serve as the reference, so the rows need
    // no expected error and keep matching if a message is reworded.
    const bool expected = validateSessionDocument(edited, expectedGraph, expectedError);
    GraphSpec graph;
    QCOMPARE(revalidateSessionDocument(edited, earlier, earlierGraph, graph, error), expected);
    QCOMPARE(error, expectedError);
    // Both descriptions start out empty. For a refused edit the comparison thus requires that the
    // recheck, like the full check, leaves its output alone.
    QCOMPARE(effectSummary(graph), effectSummary(expectedGraph));
}

} // namespace test_session_validation

// No window system is needed, so the tests run under QCoreApplication. The class with Q_OBJECT is
// declared in a .cpp file, which is why its generated moc code has to be included after it.
QTEST_GUILESS_MAIN(test_session_validation::TestSessionValidation)
#include "test_session_validation.moc"
