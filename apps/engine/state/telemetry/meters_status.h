#pragma once

#include "apps/engine/faults/sound_effect_slots.h"
#include "apps/engine/seams/external_sources.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <array>

namespace zolv::engine {

struct MeterSnapshot;
class JsonObjectTexts;
class KeptObjectText;

// The Runtime's copies that the "sessionMeters" section reads; never the engine thread's data.
struct MetersInputs {
    const MeterSnapshot *meters = nullptr; // the Runtime's meter snapshot copy
    // Left and right peaks of the built-in sources: microphone, music, system, effects.
    std::array<float, 8> sourcePeaks{};
    bool running = false;
    bool micMuted = false;
    bool emergency = false;
    QJsonObject sessionDocument;
    QJsonObject engineStatus; // its "inputs"
    // The text of each of its "inputs", when it is the engine's view (whose entries hold only a few
    // members); empty: the entries are written from engineStatus.
    const std::vector<QByteArray> *engineInputTexts = nullptr;
    QJsonArray inputBindings;
    ExternalMeterSources external;
    QJsonObject applicationSelections;
    const SoundEffectSlots *effectSlots = nullptr;
    // Where the bound inputs' status objects take their texts from and keep them (none: written).
    JsonObjectTexts *objectTexts = nullptr;
    // Where the music and system sources' statuses keep their texts from one document to the next
    // (none: written).
    KeptObjectText *musicStatusText = nullptr;
    KeptObjectText *systemStatusText = nullptr;
};

// "sessionMeters": sources, channels, sends and mixes of the session with their levels, loudness and
// limiter readings, and the snapshot's frame counter as decimal text.
// Written straight to text, byte for byte what Qt's writer gives for the same document; the object
// is that text read back.
QByteArray metersStatusText(const MetersInputs &inputs);
QJsonObject metersStatus(const MetersInputs &inputs);

} // namespace zolv::engine
