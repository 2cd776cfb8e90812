#pragma once

#include "apps/engine/sound_effects/effect_decoder.h"

#include <QString>

#include <functional>

namespace zolv::engine {

// One clip to decode and where its pieces go. FFmpeg's libraries (about 150 with their
// dependencies) live in a module of their own that the engine opens at its first clip, so that no
// start of a program that never decodes pays for loading them.
struct ClipDecodingRequest
{
    QString path;
    // Queues a piece; false once stopped.
    std::function<bool(EffectDecodedBuffer)> deliver;
    // Ends the clip: empty text when it ended well or held no audio, else the reason.
    std::function<void(const QString &)> finish;
    // True once the owner asked the decoding to end.
    std::function<bool()> stopping;
};

// The module's one entry point, looked up by kClipDecodingEntryName.
using ClipDecodingEntry = void (*)(const ClipDecodingRequest &request);
inline constexpr const char *kClipDecodingEntryName = "zolv_decode_clip";
inline constexpr const char *kClipDecodingModuleFile = "libzolv_clip_decoding.so";

} // namespace zolv::engine
