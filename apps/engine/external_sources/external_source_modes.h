#pragma once

#include <QString>

#include <cstdint>

// The engine's one-shot options over the external sources: "list-external-sources" and
// "probe-external-process". Each installs the host the listing or the probe reads (the machine a
// ZOLV_AUDIO_WORLD description names, with the players its "renderStreams" declare; otherwise the
// audio host chosen as the server mode chooses it), prints one compact JSON line and returns the
// exit code.
namespace zolv::engine {

int runExternalSourceListing(const QString &audioHost);
int runExternalProcessProbe(std::uint32_t pid, const QString &audioHost);

} // namespace zolv::engine
