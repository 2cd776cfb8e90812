#pragma once

#include <QString>

#include <cstdint>

namespace zolv::engine {

// The system route takeover, the spare-output takeover and the monitor mute as the automatic system
// source and the monitor default choice see them. The defaults stand for none of them running: no
// lease held or being acquired, no muted spare, no monitor mute held.
//
// Thread use: the Runtime's main thread only.
class SystemRouteTakeover
{
public:
    virtual ~SystemRouteTakeover() = default;

    // A takeover holds the route or is acquiring it, a spare release is running, the takeover's own
    // source is selected, or a route stop asked the device choice to rest until the next audio stop
    // (it keeps the stop generation it saw): the automatic system source must not be touched.
    virtual bool holdsSystemRoute(std::uint64_t audioStopGeneration) const
    {
        Q_UNUSED(audioStopGeneration);
        return false;
    }
    // The Base64 id of the spare output the spare takeover keeps muted; empty when none.
    virtual QString mutedSpareOutputId() const { return {}; }
    // The spare is held, no release is running and its guardian is healthy.
    virtual bool spareGuarded() const { return false; }
    // The spare takeover owns the system default playback (a muted spare, or its release or default
    // change under way).
    virtual bool ownsDefaultPlayback() const { return false; }
    // The monitor mute of that endpoint (native id) is held by a healthy guardian.
    virtual bool monitorMuteHeld(const QString &nativeId) const
    {
        Q_UNUSED(nativeId);
        return false;
    }
    // Marks the monitor output selection as waiting for the monitor mute, which tries it again.
    virtual void setMonitorSelectionPending(bool pending) { Q_UNUSED(pending); }
    // When the takeover's own source is selected: its isolation is forgotten, it leaves engine slot 1,
    // it is freed and the outputs are muted at once. False with the text of a failed step.
    virtual bool releaseTakeoverSource(QString &error)
    {
        error.clear();
        return true;
    }
};

} // namespace zolv::engine
