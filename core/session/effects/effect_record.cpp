/*
 * Creates a new effect entry by choosing where its default parameters come from: the effect
 * catalog for "free." types and "pro.smartVoice", two cases built here, or the module defaults.
 */
#include "core/session/effects/effect_record.h"

#include "core/session/effects/effect_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/settings/voice_chain_parameters.h"

using namespace Qt::StringLiterals;

namespace zolv::session {

QJsonObject builtinEffectDefaults(const QString &typeId)
{
    if (typeId == u"voice")
        return voiceChainParameters(VoiceChainSettings{});
    if (typeId == u"gain")
        return QJsonObject{{u"gainDb"_s, 0}};
    return defaultModuleParameters(typeId);
}

QJsonObject makeEffectRecord(const QString &id, const QString &typeId)
{
    QJsonObject parameters;
    // A catalog entry without an object under "defaults" leaves parameters empty, because toObject
    // returns an empty object for other values.
    if (typeId.startsWith(u"free.") || typeId == u"pro.smartVoice")
        parameters = findCatalogEffect(typeId).value(u"defaults").toObject();
    else
        parameters = builtinEffectDefaults(typeId);
    return QJsonObject{
        {u"id"_s, id},
        {u"type"_s, typeId},
        {u"enabled"_s, typeId != u"voicechanger"},
        {u"parameters"_s, parameters},
    };
}

}  // namespace zolv::session
