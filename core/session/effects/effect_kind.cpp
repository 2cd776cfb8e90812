/*
 * Reduces a type id to the number the audio graph switches on. Open-source module ids are tested
 * first, then the plug-in id, then a table of built-in types, and kind is written only on a match.
 */
#include "core/session/effects/effect_kind.h"

#include "core/session/modules/oss_module_types.h"

#include <array>

namespace zolv::session {

namespace {

struct BuiltinKind
{
    // Views a static literal, which lets the table be constexpr and own no storage.
    QStringView typeId;
    EffectKind kind;
};

constexpr std::array kBuiltinKinds{
    BuiltinKind{u"expander", EffectKind::Expander},
    BuiltinKind{u"equalizer", EffectKind::Equalizer},
    BuiltinKind{u"compressor", EffectKind::Compressor},
    BuiltinKind{u"deesser", EffectKind::Deesser},
    BuiltinKind{u"reverb", EffectKind::Reverb},
    BuiltinKind{u"stereo", EffectKind::Stereo},
    BuiltinKind{u"softclip", EffectKind::SoftClip},
    BuiltinKind{u"adaptiveeq", EffectKind::AdaptiveEq},
    BuiltinKind{u"voicechanger", EffectKind::VoiceChanger},
    BuiltinKind{u"transform", EffectKind::Transform},
    BuiltinKind{u"pitch", EffectKind::Pitch},
    BuiltinKind{u"denoise", EffectKind::Denoise},
    BuiltinKind{u"resonance", EffectKind::Resonance},
};

} // namespace

bool effectKindFromType(const QString &typeId, EffectKind &kind)
{
    if (isOssModuleType(typeId)) {
        // "oss.denoise" shares the kind of the built-in "denoise"; the other module types collapse
        // into Module, so the kind alone cannot tell them apart.
        kind = typeId == u"oss.denoise" ? EffectKind::Denoise : EffectKind::Module;
        return true;
    }
    if (typeId == u"vst3") {
        kind = EffectKind::Vst3;
        return true;
    }
    for (const BuiltinKind &entry : kBuiltinKinds) {
        if (typeId == entry.typeId) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

} // namespace zolv::session
