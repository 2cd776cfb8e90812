#pragma once

#include <QJsonArray>

// The machine's playback devices as the audio host lists them itself, whatever inventory the
// runtime holds (an isolated root's is empty): the simulated world ZOLV_AUDIO_WORLD describes, else
// the sound server the program chose, else, where the program chose no host, the sound server that
// answers (never started for the call). Each entry is the device as a discovery pass lists it in
// the inventory's "outputs" (its inventory id, preferred format, ...), the host's order kept.
// Opens no stream; on a simulated world the program chose without a description, and without a
// server, nothing. Main thread.

namespace zolv::engine {

QJsonArray productAudioOutputs();

} // namespace zolv::engine
