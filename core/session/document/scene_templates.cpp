/*
 * Builds the documents that named scenes start from by filtering and refilling copies of the
 * default session document. A constant table describes each scene; its entry decides which mixes,
 * sources, channels and sends stay, and which factory presets and scene parameters form the
 * microphone chain. The plain templates take a finished factory template, empty that chain and
 * bring the system channel back from the defaults. Both builders apply the template gains last,
 * once the records are in place.
 */
#include "core/session/document/scene_templates.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_presets.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/common/field_checks.h"
#include "core/session/settings/mix_settings.h"
#include "core/session/document/session_records.h"
#include "core/session/document/workspace_template.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QList>

#include <optional>

namespace zolv::session {

namespace {

// One element of a scene's microphone chain: an effect kind and the factory preset it starts from.
struct ChainEntry {
    // A key of this table, not necessarily an effect type: microphoneChain translates "equalizer"
    // and "expander".
    const char *kind;
    // Zero-based position in the preset list of the type. It plays no part for "equalizer", whose
    // record keeps its own parameters, nor for "expander", which takes preset 1.
    int preset;
};

struct FactoryScene {
    const char *name;
    // Bare keys: "mic" covers both source-mic and channel-mic, so one set filters sources,
    // channels and sends.
    QSet<QString> sourceKeys;
    QList<ChainEntry> chain;
    // Only the singing scene turns its expander entry into a denoiser; the others drop it.
    bool expanderAsDenoise;
    // When false, sceneMixes leaves the capture mix out of the document.
    bool keepsCaptureMix;
    // Becomes the enabled state of the microphone's send into the monitor mix; false keeps the
    // send but switches it off.
    bool monitorsMicrophone;
    // Set for the scenes that duck the stream under the voice, with their depth in dB.
    std::optional<int> liveDuckAttenuationDb;
};

// The list is built on the first call, thread-safely as a local static, and lives until the
// program ends, so pointers into it stay valid.
const QList<FactoryScene> &factoryScenes()
{
    // The initialisers are positional and must follow the member order of FactoryScene. The order
    // inside a chain becomes the order of effects in the document. A duck depth of -6 dB is a gain
    // of about 0.50, -4 dB about 0.63.
    static const QList<FactoryScene> scenes{
        {"singing",
         {QStringLiteral("mic"), QStringLiteral("effects")},
         {{"expander", 1}, {"equalizer", 2}, {"compressor", 1}, {"deesser", 1}, {"reverb", 1}},
         true, false, true, std::nullopt},
        {"chat",
         {QStringLiteral("mic"), QStringLiteral("effects")},
         {{"denoise", 2}, {"expander", 1}, {"equalizer", 2}, {"compressor", 1}, {"deesser", 1}},
         false, false, true, std::nullopt},
        {"gaming",
         {QStringLiteral("mic"), QStringLiteral("system"), QStringLiteral("effects")},
         {{"denoise", 2}, {"expander", 2}, {"compressor", 2}, {"deesser", 1}},
         false, true, false, std::nullopt},
        {"sales",
         {QStringLiteral("mic"), QStringLiteral("music"), QStringLiteral("system"), QStringLiteral("effects")},
         {{"denoise", 2}, {"equalizer", 2}, {"compressor", 1}, {"deesser", 1}},
         false, true, false, -6},
        {"radio",
         {QStringLiteral("mic"), QStringLiteral("music"), QStringLiteral("effects")},
         {{"denoise", 2}, {"equalizer", 2}, {"compressor", 1}, {"deesser", 1}},
         false, true, false, -4},
    };
    return scenes;
}

// The comparison is case-sensitive. The result points into the static table, must not be deleted,
// and is null for an unknown name.
const FactoryScene *findFactoryScene(const QString &name)
{
    for (const FactoryScene &scene : factoryScenes()) {
        if (name == QLatin1StringView(scene.name))
            return &scene;
    }
    return nullptr;
}

const QString kSourcePrefix = QStringLiteral("source-");
const QString kChannelPrefix = QStringLiteral("channel-");
const QString kLiveMixId = QStringLiteral("mix-live");

// A missing collection or id gives an empty object, not an error.
QJsonObject elementById(const QJsonObject &document, const QString &collectionKey, const QString &id)
{
    const QJsonArray elements = document.value(collectionKey).toArray();
    const int index = indexOfId(elements, id);
    return index < 0 ? QJsonObject() : elements.at(index).toObject();
}

// Members of the same name are overwritten and the others stay, so the last writer wins.
void setMembers(QJsonObject &object, const QJsonObject &members)
{
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
        object.insert(it.key(), it.value());
}

// The scene's own settings written over the preset of one microphone effect.
QJsonObject sceneParameters(const QString &type, bool singing)
{
    if (type == u"denoise") {
        QJsonObject gate{{QStringLiteral("gateHoldMs"), 120}, {QStringLiteral("gateEnabled"), true},
                         {QStringLiteral("gateRatio"), 2}};
        // For singing the threshold is 10 dB lower (-65 against -55), the range 7 dB smaller (8
        // against 15) and the release 100 ms longer (350 against 250).
        setMembers(gate, singing ? QJsonObject{{QStringLiteral("gateThresholdDb"), -65},
                                               {QStringLiteral("gateRangeDb"), 8},
                                               {QStringLiteral("gateReleaseMs"), 350}}
                                 : QJsonObject{{QStringLiteral("gateThresholdDb"), -55},
                                               {QStringLiteral("gateRangeDb"), 15},
                                               {QStringLiteral("gateReleaseMs"), 250}});
        return gate;
    }
    // The two arrays belong together by position: the low shelf is type 1 at -1 dB, the closing
    // high shelf type 2 at 0.5 dB. A change in the number of bands has to be made in both.
    if (type == kFreeEqualizerType) {
        // Low cut, low shelf, five bells and a high shelf: a gentle voice curve.
        return {{QStringLiteral("eqType"), QJsonArray{3, 1, 0, 0, 0, 0, 0, 2}},
                {QStringLiteral("eqDb"), QJsonArray{0, -1, -2, -0.5, 0.5, 1, -1, 0.5}}};
    }
    if (type == u"compressor")
        return {{QStringLiteral("compressorDetector"), 0}, {QStringLiteral("compressorSidechainHPHz"), 0}};
    if (type == u"deesser") {
        return {{QStringLiteral("deessHz"), 5500}, {QStringLiteral("deessRatio"), 4},
                {QStringLiteral("deessAttackMs"), 1}, {QStringLiteral("deessReleaseMs"), 80}};
    }
    if (type == u"reverb") {
        // The reverb kernel holds its diffusion as a 32-bit float.
        return {{QStringLiteral("reverbDiffusion"), static_cast<double>(0.65f)},
                {QStringLiteral("reverbHighCutHz"), 12000}, {QStringLiteral("reverbEarlyMix"), 0.25}};
    }
    return {};
}

// Makes one effect record per table entry, in table order: type and id, then preset parameters,
// then the scene's own. The expander entry of "singing" becomes a denoise effect with the id
// scene-singing-denoise; in "chat" and "gaming" it is skipped.
QJsonArray microphoneChain(const FactoryScene &scene)
{
    const QString sceneName = QLatin1StringView(scene.name);
    QJsonArray chain;
    for (const ChainEntry &entry : scene.chain) {
        const QLatin1StringView kind(entry.kind);
        const bool expander = kind == u"expander";
        if (expander && !scene.expanderAsDenoise)
            continue;
        const bool equalizer = kind == u"equalizer";
        const QString type = expander ? QStringLiteral("denoise") : equalizer ? kFreeEqualizerType : QString(kind);
        // The id holds just scene and type, so a type may occur once per chain. A scene that turns
        // its expander into a denoiser therefore cannot list a denoise entry as well.
        const QString id = QStringLiteral("scene-") + sceneName + u'-' + QString(type).replace(u'.', u'-');

        QJsonObject effect = makeEffectRecord(id, type);
        QJsonObject parameters = effect.value(kParametersKey).toObject();
        // The equalizer starts from the parameters that makeEffectRecord gave it; for other types
        // the preset's replace them entirely.
        if (!equalizer) {
            const int preset = expander ? 1 : entry.preset;
            parameters = builtinEffectPresets(type).at(preset).toObject().value(kParametersKey).toObject();
        }
        // Written after the preset, so the scene's value wins where both have a member. The flag
        // serves as the singing switch because the singing scene alone sets it.
        setMembers(parameters, sceneParameters(type, scene.expanderAsDenoise));
        effect.insert(kParametersKey, parameters);
        // Follows the parameter insert, so makeEqOwnership receives the record with its final
        // curve.
        if (type == kFreeEqualizerType)
            effect = makeEqOwnership(effect, QStringLiteral("factory"), false);
        chain.append(effect);
    }
    return chain;
}

QJsonArray sceneMixes(const FactoryScene &scene, const QJsonArray &defaultMixes)
{
    QJsonArray mixes;
    for (const QJsonValue &value : defaultMixes) {
        QJsonObject mix = value.toObject();
        const QString id = mix.value(kIdKey).toString();
        if (id == kCaptureMixId && !scene.keepsCaptureMix)
            continue;
        QJsonObject duck = duckFromMixSettings(MixTargetSettings{});
        // The optional tests true whenever it holds a value, so even a depth of 0 would switch the
        // duck on. Sales and radio take this branch.
        if (id == kLiveMixId && scene.liveDuckAttenuationDb) {
            duck.insert(QStringLiteral("enabled"), true);
            duck.insert(QStringLiteral("system"), false);
            duck.insert(QStringLiteral("attenuationDb"), *scene.liveDuckAttenuationDb);
        }
        mix.insert(kDuckKey, duck);
        mixes.append(mix);
    }
    return mixes;
}

QJsonArray sceneSends(const FactoryScene &scene, const QJsonArray &defaultSends)
{
    QJsonArray sends;
    for (const QJsonValue &value : defaultSends) {
        QJsonObject send = value.toObject();
        const QString channelId = send.value(QLatin1StringView("channelId")).toString();
        // Cuts eight characters, so channel-mic becomes mic. A missing or shorter id leaves an
        // empty text, which is in no scene's set, and the send is dropped.
        if (!scene.sourceKeys.contains(channelId.mid(kChannelPrefix.size())))
            continue;
        if (channelId == kMicrophoneChannelId) {
            // The scene's chain goes on the microphone channel, so the microphone's sends start
            // without effects.
            send.insert(kEffectsKey, QJsonArray());
            if (send.value(QLatin1StringView("mixId")) == QJsonValue(kMonitorMixId))
                send.insert(QStringLiteral("enabled"), scene.monitorsMicrophone);
        }
        sends.append(send);
    }
    return sends;
}

// "mic" and "live" give send-mic-live, leading from channel-mic to mix-live; members not set here
// keep the values of makeSendRecord.
QJsonObject plainSend(const QString &sourceKey, const QString &targetKey)
{
    QJsonObject send = makeSendRecord(QStringLiteral("send-%1-%2").arg(sourceKey, targetKey));
    send.insert(QStringLiteral("channelId"), kChannelPrefix + sourceKey);
    send.insert(QStringLiteral("mixId"), QStringLiteral("mix-") + targetKey);
    return send;
}

// A plain template's mix: its duck back at the new-mix tuning, off and without a trigger.
QJsonObject plainMix(QJsonObject mix)
{
    if (mix.value(kIdKey) == QJsonValue(kMonitorMixId)) {
        mix.insert(QStringLiteral("name"), QStringLiteral("耳机"));
        mix.insert(QStringLiteral("icon"), QStringLiteral("headphones"));
    }
    QJsonObject duck = mix.value(kDuckKey).toObject();
    // Goes in before the two members below, so that they hold whatever the tuning contains.
    setMembers(duck, defaultDuckTuning());
    duck.insert(QStringLiteral("enabled"), false);
    duck.insert(QStringLiteral("triggerChannelId"), QString());
    mix.insert(kDuckKey, duck);
    return mix;
}

} // namespace

QJsonObject buildFactorySceneTemplate(const QString &name)
{
    const FactoryScene *scene = findFactoryScene(name);
    if (!scene)
        return {};
    QJsonObject document = defaultSessionDocument();
    document.insert(kMixesKey, sceneMixes(*scene, document.value(kMixesKey).toArray()));
    document.insert(kSourcesKey, keepEntriesByKey(scene->sourceKeys, document.value(kSourcesKey).toArray(), kSourcePrefix));

    QJsonArray channels = keepEntriesByKey(scene->sourceKeys, document.value(kChannelsKey).toArray(), kChannelPrefix);
    // Looked up in the filtered array, since dropping channels shifts positions.
    const int microphone = indexOfId(channels, kMicrophoneChannelId);
    if (microphone >= 0) {
        QJsonObject channel = channels.at(microphone).toObject();
        channel.insert(kEffectsKey, microphoneChain(*scene));
        // QJsonArray hands out copies, so the changed channel has to be written back.
        channels.replace(microphone, channel);
    }
    document.insert(kChannelsKey, channels);
    document.insert(kSendsKey, sceneSends(*scene, document.value(kSendsKey).toArray()));
    return applyTemplateGains(document);
}

QJsonObject buildSceneTemplate(const QString &name)
{
    // Checked first because buildFactorySceneTemplate also knows names without a plain template,
    // such as "gaming".
    if (name != u"chat" && name != u"singing")
        return {};
    // In the table, chat and singing differ in name, chain and expander handling, which affect the
    // microphone chain alone. With that chain emptied below, both give the same document.
    const QJsonObject factory = buildFactorySceneTemplate(name);
    const QJsonObject defaults = defaultSessionDocument();
    QJsonObject document = factory;

    // The factory versions of both scenes keep just mic and effects, so the system source, and its
    // channel below, must come from the defaults.
    document.insert(kSourcesKey, QJsonArray{elementById(factory, kSourcesKey, QStringLiteral("source-mic")),
                                            elementById(defaults, kSourcesKey, QStringLiteral("source-system")),
                                            elementById(defaults, kSourcesKey, QStringLiteral("source-effects"))});
    QJsonObject microphone = elementById(factory, kChannelsKey, kMicrophoneChannelId);
    microphone.insert(kEffectsKey, QJsonArray());
    document.insert(kChannelsKey, QJsonArray{microphone,
                                             elementById(defaults, kChannelsKey, QStringLiteral("channel-system")),
                                             elementById(defaults, kChannelsKey, QStringLiteral("channel-effects"))});
    document.insert(kMixesKey, QJsonArray{plainMix(elementById(factory, kMixesKey, kMonitorMixId)),
                                          plainMix(elementById(factory, kMixesKey, kLiveMixId))});
    const QString monitor = QStringLiteral("monitor");
    const QString live = QStringLiteral("live");
    const QString mic = QStringLiteral("mic");
    const QString effects = QStringLiteral("effects");
    // The system channel gets no send, so it is present without feeding either mix.
    document.insert(kSendsKey, QJsonArray{plainSend(mic, monitor), plainSend(effects, monitor), plainSend(mic, live),
                                          plainSend(effects, live)});
    // Needed again although the factory template went through it: the records from the defaults
    // and the new sends have not.
    return applyTemplateGains(document);
}

} // namespace zolv::session
