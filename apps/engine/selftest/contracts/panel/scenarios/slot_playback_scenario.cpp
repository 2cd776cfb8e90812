/*
 * Checks the rules around sound effect slots that need no rendered audio. It starts with session
 * edits on a throwaway document, showing when an application source leaves with its channel. It
 * then has slot wiring refused on a full session, starts clips directly on a bare set of playback
 * readers, and wires the kept records once more under another play number. The scenario object
 * must already have been through soundEffectSlotWiringScenario, because its document, records and
 * first keys are the baseline here.
 */
#include "apps/engine/selftest/contracts/panel/scenarios/sound_effect_slot_scenarios.h"

#include "apps/engine/selftest/contracts/contract_check.h"
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/workspace_template.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonArray>

#include <memory>
#include <vector>

namespace zolv::engine::contracts {

namespace {

bool slotPlaybackEdit(QJsonObject &document, const char *operation, const QJsonObject &request)
{
    // The refusal text ends here; callers learn only whether the edit was accepted.
    QString error;
    return session::applySessionOperation(document, QLatin1String(operation), request, error);
}

QJsonObject slotPlaybackApplication(const char *id, const char *name, const char *identity)
{
    return QJsonObject{{QStringLiteral("id"), QLatin1String(id)},
                       {QStringLiteral("name"), QLatin1String(name)},
                       {QStringLiteral("kind"), QStringLiteral("application")},
                       {QStringLiteral("identity"), QLatin1String(identity)}};
}

// Builds a whole channel.add request, not just a channel: the new channel sits under "item" and
// carries exactly one source.
QJsonObject slotPlaybackChannel(const QString &id, const QString &name, const char *sourceId)
{
    return QJsonObject{{QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), id},
                                                            {QStringLiteral("name"), name},
                                                            {QStringLiteral("sourceIds"), QJsonArray{QLatin1String(sourceId)}}}}};
}

// An application source that one channel carried goes with that channel, its exclusions with it;
// one that another channel still carries stays.
bool slotPlaybackSourceOwnership(ContractCheck &check)
{
    QJsonObject document;
    QString error;
    if (!check(session::normalizeSessionDocument(document, session::buildWorkspaceTemplate(), error)))
        return false;
    // Order matters, as each edit works on the document the previous one left: the source exists
    // before a channel names it, and the exclusion is in place before the channel goes. The first
    // refused edit ends the chain.
    if (!check(slotPlaybackEdit(document, "source.add", {{QStringLiteral("item"), slotPlaybackApplication("owned-app", "Owned", "test:owned")}})
               && slotPlaybackEdit(document, "channel.add",
                                   slotPlaybackChannel(QStringLiteral("owned-channel"), QStringLiteral("Owned"), "owned-app"))
               && slotPlaybackEdit(document, "mix.update",
                                   {{QStringLiteral("id"), QStringLiteral("mix-monitor")},
                                    {QStringLiteral("patch"), QJsonObject{{QStringLiteral("excludedSourceIds"), QJsonArray{QStringLiteral("owned-app")}}}}})
               && slotPlaybackEdit(document, "channel.remove", {{QStringLiteral("id"), QStringLiteral("owned-channel")}})))
        return false;
    // The mix is taken by position, while the exclusion was set by id on mix-monitor, so the check
    // below has meaning only while the workspace template lists mix-monitor first.
    const QJsonObject firstMix = document.value(QStringLiteral("mixes")).toArray().first().toObject();
    if (!check(!documentHasSource(document, QStringLiteral("owned-app"))
               && firstMix.value(QStringLiteral("excludedSourceIds")).toArray().isEmpty()))
        return false;
    if (!check(slotPlaybackEdit(document, "source.add", {{QStringLiteral("item"), slotPlaybackApplication("shared-app", "Shared", "test:shared")}})))
        return false;
    for (const char *id : {"shared-first", "shared-second"})
        if (!check(slotPlaybackEdit(document, "channel.add", slotPlaybackChannel(QLatin1String(id), QLatin1String(id), "shared-app"))))
            return false;
    // shared-second still carries the source after this removal, so the source has to survive.
    return check(slotPlaybackEdit(document, "channel.remove", {{QStringLiteral("id"), QStringLiteral("shared-first")}})
                 && documentHasSource(document, QStringLiteral("shared-app")));
}

} // namespace

bool soundEffectSlotPlaybackScenario(SoundEffectSlotScenario &scenario)
{
    ContractCheck check("engine panel");
    // The wired flag is set once the first keys are stored, before the level checks of the wiring
    // scenario, so it promises usable keys and not that the whole wiring scenario passed.
    if (!check(scenario.wired) || !slotPlaybackSourceOwnership(check))
        return false;
    // 4 default channels and 28 more fill the 32 a session holds: no room for the records' own.
    QJsonObject full = session::buildDefaultSessionDocument();
    for (int n = 4; n <= 31; ++n)
        if (!check(slotPlaybackEdit(full, "channel.add",
                                    slotPlaybackChannel(QStringLiteral("capacity-%1").arg(n), QStringLiteral("Capacity"), "source-music"))))
            return false;
    session::GraphSpec description;
    QString error;
    // Matching the capacity wording in the error tells this refusal from one for any other reason.
    if (!check(!wireSoundEffectSlotRecords(full, scenario.records, description, error) && error.contains(QStringLiteral("容量"))))
        return false;

    EffectPlaybackSlots readers{};
    const auto clip = std::make_shared<const std::vector<float>>(256, 0.1f);
    // Every reader still holds a tail: a sound effect cannot start.
    if (!check(startSoundEffectTaps(readers, clip, {{QStringLiteral("id"), 0}}, error, 0xff) == nullptr && !readers[0].playing))
        return false;
    // A preview starts on a free reader that feeds no slot graph and never the live mix.
    const SoundEffectReader *preview =
        startSoundEffectTaps(readers, clip, {{QStringLiteral("id"), 0}, {QStringLiteral("preview"), true}}, error, 0);
    // Source id 0 stands for no slot graph, and a live gain of 0 keeps the preview out of the live
    // mix.
    if (!check(preview == &readers[0] && readers[0].playing && readers[0].sourceId == 0 && readers[0].liveGain == 0.0f))
        return false;

    // The play number is no part of a slot's identity; the refused wirings above changed no key.
    SoundEffectSlots renumbered = scenario.records;
    // The serial is not among the fields wireSoundEffectSlotRecords hands to the wiring, so 99
    // must neither alter a key nor be overwritten.
    renumbered[0].serial = 99;
    if (!check(wireSoundEffectSlotRecords(scenario.document, renumbered, description, error)))
        return false;
    // The first keys date from the untouched default document, so equality also shows that they
    // outlived the mix move, the shared channel and the added effect. The send keys are compared
    // with the latest wiring instead.
    return check(renumbered[0].key == scenario.firstSourceKey && !renumbered[0].channelKeys.empty()
                 && renumbered[0].channelKeys.front() == scenario.firstChannelKey
                 && renumbered[0].sendKeys == scenario.records[0].sendKeys && renumbered[0].serial == 99);
}

} // namespace zolv::engine::contracts
