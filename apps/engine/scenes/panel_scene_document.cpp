#include "apps/engine/scenes/panel_scene_document.h"

#include "apps/engine/seams/settings_store.h"
#include "core/session/document/panel_scene.h"
#include "core/session/migration/target_settings.h"
#include "core/session/settings/monitor_settings.h"

#include <QJsonDocument>
#include <QSet>
#include <QStringList>

namespace zolv::engine {

namespace {

constexpr qsizetype kMaxPanelSceneBytes = 65536;
constexpr double kCurrentSchema = 4;
constexpr double kFirstGenerationSchema = 1;

const QString kSchema = QStringLiteral("schema");
const QString kMonitor = QStringLiteral("monitor");
const QString kLive = QStringLiteral("live");
const QString kVoice = QStringLiteral("voice");

const QString kInvalidFormat = QStringLiteral("保存的场景格式无效");
const QString kInvalidSchemaOrMembers = QStringLiteral("保存的场景版本或字段无效");
const QString kIncompleteTarget = QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：");

// A fresh target's object: the member sets a stored target must match, and the base of a
// first-generation conversion. Built once from the record's defaults.
const QJsonObject &targetTemplate()
{
    static const QJsonObject object = mixSettingsJson(session::MixTargetSettings{});
    return object;
}

bool sameMemberNames(const QJsonObject &object, const QJsonObject &reference)
{
    return object.size() == reference.size() && object.keys() == reference.keys();
}

// The first generation stored only these; anything else in an old scene is refused, not dropped.
const QSet<QString> &firstGenerationTargetMembers()
{
    static const QSet<QString> names{
        QStringLiteral("mic"),          QStringLiteral("music"),           QStringLiteral("system"),
        QStringLiteral("effects"),      QStringLiteral("micMuted"),        QStringLiteral("musicMuted"),
        QStringLiteral("systemMuted"),  QStringLiteral("effectsMuted"),    QStringLiteral("master"),
        QStringLiteral("muted"),        QStringLiteral("duck"),            QStringLiteral("duckThresholdDb"),
        QStringLiteral("duckAttenuationDb"), QStringLiteral("duckAttackMs"), QStringLiteral("duckHoldMs"),
        QStringLiteral("duckReleaseMs"), kVoice};
    return names;
}

const QSet<QString> &firstGenerationVoiceMembers()
{
    static const QSet<QString> names{
        QStringLiteral("enabled"),      QStringLiteral("gate"),            QStringLiteral("eq"),
        QStringLiteral("compressor"),   QStringLiteral("deesser"),         QStringLiteral("reverb"),
        QStringLiteral("limiter"),      QStringLiteral("denoise"),         QStringLiteral("denoiseStrength"),
        QStringLiteral("gain"),         QStringLiteral("reverbMix"),       QStringLiteral("thresholdDb"),
        QStringLiteral("ratio"),        QStringLiteral("attackMs"),        QStringLiteral("releaseMs"),
        QStringLiteral("deessAmount"),  QStringLiteral("gateThresholdDb"), QStringLiteral("eqDb"),
        QStringLiteral("eqHz"),         QStringLiteral("eqQ"),             QStringLiteral("kneeDb"),
        QStringLiteral("makeupGain"),   QStringLiteral("deessHz"),         QStringLiteral("reverbSeconds"),
        QStringLiteral("preDelayMs"),   QStringLiteral("limiterCeilingDb"), QStringLiteral("limiterReleaseMs")};
    return names;
}

bool convertFirstGenerationTarget(const QJsonObject &stored, QJsonObject &target, QString &error)
{
    target = targetTemplate();
    QJsonObject voice = target.value(kVoice).toObject();
    for (auto member = stored.begin(); member != stored.end(); ++member) {
        if (!firstGenerationTargetMembers().contains(member.key())) {
            error = QStringLiteral("旧场景包含不支持的参数：") + member.key();
            return false;
        }
        if (member.key() != kVoice) {
            target.insert(member.key(), member.value());
            continue;
        }
        if (!member.value().isObject()) {
            error = QStringLiteral("旧场景处理链格式无效");
            return false;
        }
        const QJsonObject storedVoice = member.value().toObject();
        for (auto field = storedVoice.begin(); field != storedVoice.end(); ++field) {
            if (!firstGenerationVoiceMembers().contains(field.key())) {
                error = QStringLiteral("旧场景包含未声明的新处理参数：") + field.key();
                return false;
            }
            voice.insert(field.key(), field.value());
        }
    }
    voice.insert(QStringLiteral("limiterTruePeak"), false);
    target.insert(kVoice, voice);
    return true;
}

} // namespace

QJsonObject mixSettingsJson(const session::MixTargetSettings &target)
{
    return session::targetSettingsJson(target);
}

QJsonObject panelSceneJson(const session::MixSettings &mix)
{
    return QJsonObject{{kSchema, kCurrentSchema}, {kMonitor, mixSettingsJson(mix.monitor)}, {kLive, mixSettingsJson(mix.live)}};
}

bool readSceneTargetSettings(const QJsonObject &target, const QString &targetName, session::MixSettings &mix,
                             QString &error)
{
    const QJsonObject &reference = targetTemplate();
    const QJsonValue voice = target.value(kVoice);
    if (!sameMemberNames(target, reference) || !voice.isObject()
        || !sameMemberNames(voice.toObject(), reference.value(kVoice).toObject())) {
        error = kIncompleteTarget + targetName;
        return false;
    }
    // QJsonObject iterates in ascending key order.
    for (auto member = target.begin(); member != target.end(); ++member) {
        if (member.key() != kVoice) {
            if (!session::applyMonitorSettings(targetName + QLatin1Char('.') + member.key(), member.value(), mix, error))
                return false;
            continue;
        }
        const QJsonObject fields = member.value().toObject();
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (!session::applyMonitorSettings(targetName + QStringLiteral(".voice.") + field.key(), field.value(), mix,
                                               error))
                return false;
        }
    }
    return true;
}

bool readDocumentPanel(const QJsonObject &document, session::MixSettings &settings, QString &error)
{
    const QJsonObject panel = session::panelSettingsFromDocument(document, panelSceneJson(settings));
    return readSceneTargetSettings(panel.value(kMonitor).toObject(), kMonitor, settings, error)
        && readSceneTargetSettings(panel.value(kLive).toObject(), kLive, settings, error);
}

bool convertFirstGenerationScene(const QJsonObject &stored, QJsonObject &converted, QString &error)
{
    converted = QJsonObject{{kSchema, kCurrentSchema}};
    for (const QString &name : {kMonitor, kLive}) {
        QJsonObject target;
        if (!convertFirstGenerationTarget(stored.value(name).toObject(), target, error))
            return false;
        converted.insert(name, target);
    }
    return true;
}

bool readPanelScene(const SettingsStore &store, const QString &sceneName, const session::MixSettings &current,
                    QJsonObject &scene, QString &error)
{
    const QString currentKey = QStringLiteral("panelScenes/v4/") + sceneName;
    const QString firstGenerationKey = QStringLiteral("panelScenes/v1/") + sceneName;
    const bool firstGeneration = !store.contains(currentKey);
    if (firstGeneration && !store.contains(firstGenerationKey))
        return true;
    const QByteArray bytes = store.value(firstGeneration ? firstGenerationKey : currentKey).toString().toUtf8();
    if (bytes.size() > kMaxPanelSceneBytes) {
        error = kInvalidFormat;
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = kInvalidFormat;
        return false;
    }
    QJsonObject object = document.object();
    const QJsonValue schema = object.value(kSchema);
    const double expectedSchema = firstGeneration ? kFirstGenerationSchema : kCurrentSchema;
    if (object.keys() != QStringList{kLive, kMonitor, kSchema} || !schema.isDouble() || schema.toDouble() != expectedSchema
        || !object.value(kMonitor).isObject() || !object.value(kLive).isObject()) {
        error = kInvalidSchemaOrMembers;
        return false;
    }
    if (firstGeneration && !convertFirstGenerationScene(QJsonObject(object), object, error))
        return false;
    session::MixSettings scratch = current;
    if (!readSceneTargetSettings(object.value(kMonitor).toObject(), kMonitor, scratch, error)
        || !readSceneTargetSettings(object.value(kLive).toObject(), kLive, scratch, error))
        return false;
    scene = object;
    return true;
}

} // namespace zolv::engine
