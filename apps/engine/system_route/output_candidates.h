#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>

namespace zolv::engine {

// Decisions about physical outputs from the device inventory's "outputs" records: which outputs are
// gone, which may serve as a muted spare for the system sound, and the unique choice among device
// candidates. Pure functions; any thread. Ids are the inventory's "id" (Base64 of the native id).

// A real, plugged-in playback device: not virtual, not software-enumerated, not blocked for
// routing, not one side of a virtual cable, and not known to be unplugged.
bool isPluggedPhysicalOutput(const QJsonObject &record);

// True when no record has the id, or its jack is known to be unplugged ("jackKnown" true and
// "jackConnected" false); a record without jack facts counts as present and plugged.
bool isOutputMissingOrUnplugged(const QJsonArray &outputs, const QString &id);

// False when either id is empty; else whether a or b is missing or unplugged.
bool eitherOutputGone(const QJsonArray &outputs, const QString &a, const QString &b);

// The first output whose "isDefault" is true, or an empty object.
QJsonObject defaultInventoryOutput(const QJsonArray &outputs);

// The output is the monitor (by "id") or one of the live virtual endpoints (by "nativeId",
// case-sensitive).
bool isMonitorOrLiveOutput(const QString &monitorEndpointId, const QStringList &liveVirtualNativeIds,
                           const QJsonObject &output);

// The physical outputs that may be muted and made the system's default so that the system sound is
// heard only through the engine: usable outputs other than the monitor and not excluded, a default
// one only when it is the spare already held. None at all when the monitor is not among the usable
// outputs or an excluded device is. The monitor is recognised before the excluded list is consulted,
// since the monitor's own endpoint is usually bound too. Sorted case-sensitively, without
// duplicates.
QStringList spareCandidateOutputs(const QJsonArray &outputs, const QString &monitorEndpointId,
                                  const QStringList &excludedIds, const QString &heldSpareId);

// The native ids of the virtual outputs whose recording side the live mix feeds
// (`liveRecordingIds`), sorted case-sensitively without empties or duplicates. Three or more count
// as none: no single live endpoint can then be told apart from the others.
QStringList liveVirtualNativeIds(const QJsonArray &outputs, const QStringList &liveRecordingIds);

// One output offered to the unique choice. What the flags stand for is up to the caller; the choice
// fixes only their roles (see chooseUniqueDeviceCandidate).
struct DeviceCandidate {
    static constexpr int kFlagCount = 8;
    QByteArray id;       // the inventory id
    QByteArray nativeId; // the platform endpoint id
    std::array<bool, kFlagCount> flags{};
};

// How many entries share the candidate's id or its nativeId (an entry matching both counts once; the
// candidate itself counts when it is in the list).
int countDeviceCandidateMatches(const QList<DeviceCandidate> &candidates, const DeviceCandidate &candidate);

// The id of the chosen candidate, or empty. Eligible: both ids non-empty, flags 1 and 3–6 set, flag 7
// clear, and no other entry shares its id or nativeId. Of the eligible ones, sorted by nativeId
// bytes: the preferred id when one has it, else the first with flag 8 (the default output), else the
// first.
QByteArray chooseUniqueDeviceCandidate(const QList<DeviceCandidate> &candidates, const QByteArray &preferredId);

} // namespace zolv::engine
