#pragma once

#include <QString>
#include <QtGlobal>

namespace zolv::session {

// What an effect stage of the audio graph runs, reduced from its type id. The graph carries and
// switches on this number; values above VoiceChanger are not kinds.
enum class EffectKind : quint32 {
    Voice = 0, // the built-in voice chain; set only by the graph builders
    Gain = 1,  // a plain gain stage; set only by the graph builders
    Expander = 2,
    Equalizer = 3,
    Compressor = 4,
    Deesser = 5,
    Reverb = 6,
    Stereo = 7,
    SoftClip = 8,
    AdaptiveEq = 9,
    Transform = 10,
    Pitch = 11,
    Denoise = 12, // "denoise" and "oss.denoise"
    Resonance = 13,
    Vst3 = 14,   // hosted plug-in in a worker process
    Module = 15, // every other open-source module type
    VoiceChanger = 16,
};

// Maps a built-in, open-source module or plug-in type id to its kind (exact, case-sensitive,
// untrimmed). Returns false and leaves kind untouched for any other text, the package types
// ("free.*", "pro.*") included. Any control-side thread.
bool effectKindFromType(const QString &typeId, EffectKind &kind);

} // namespace zolv::session
