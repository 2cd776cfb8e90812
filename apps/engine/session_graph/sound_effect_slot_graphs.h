#pragma once

#include "apps/engine/session_graph/sound_effect_slot_route.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::engine {

// Wires the active sound-effect slots into a document's graph description: each slot gets a
// private source and private copies of the effects source's channels and of their sends, with
// the slot's gains applied, so that a clip sounds as the effects source would with its own sends.
// Keeps nothing between calls; the same document and slots always give the same ids.
class SoundEffectSlotGraphs
{
public:
    // The play-options check of the sound-effect playback: false with its message.
    using PlayOptionsCheck = std::function<bool(const QJsonObject &options, QString &error)>;

    explicit SoundEffectSlotGraphs(PlayOptionsCheck checkPlayOptions);

    // Validates the document into description and wires the active slots. False with the user
    // text in error; a refusal leaves the description and the slots (their recorded ids above all)
    // as they were.
    bool wire(const QJsonObject &document, SoundEffectSlotRoutes &slotRoutes, session::GraphSpec &description,
              QString &error) const;

    // Node ids of slot `slot`'s copies: kind is "source", "channel" or "send".
    static std::uint64_t slotNodeId(std::size_t slot, const char *kind, std::uint64_t copiedId);
    static std::uint64_t slotStageId(std::size_t slot, std::uint64_t copiedStageId);
    // The factor applied to the gain of a slot's send copy into mix mixKey.
    static double sendFactor(const QJsonObject &playOptions, std::uint64_t mixKey);
    // Frames (at 48000 Hz, rounded up) a channel copy and one of its send copies keep sounding
    // after their input ends.
    static std::uint64_t pairTailFrames(const session::GraphChannel &channel, const session::GraphSend &send);

private:
    // wire on the working copies, which a refusal leaves holding partial results.
    bool wireInto(const QJsonObject &document, SoundEffectSlotRoutes &slotRoutes, session::GraphSpec &description,
                  QString &error) const;

    PlayOptionsCheck m_checkPlayOptions;
};

} // namespace zolv::engine
