#pragma once

#include "platform/route_guardian/native/native_route_session.h"

#include <QByteArray>

#include <functional>
#include <string_view>

namespace zolv::platform::route_guardian {

// What the guardian knows of its engine and its request input while a calibration runs: whether
// the engine still runs, and its input poll, which appends what arrived to the pending bytes and
// marks the end of input (false when the poll itself failed).
struct GuardianLiveness {
    std::function<bool()> engineRunning;
    std::function<bool(QByteArray &pendingInput, bool &inputEnded)> pollInput;
};

// A calibration tone played into the muted spare must come back, at its own level, in the spare's
// loopback, and the engine must still be there with no request arrived meanwhile. A failed
// calibration records "spare.loopback"; the liveness checks after it record nothing. Never changes
// a mute. Blocks for up to about 900 ms on the session's services clock.
bool verifySpareLoopback(NativeRouteSession &session, const QByteArray &spareId, const GuardianLiveness &liveness,
                         QByteArray &pendingInput, bool &inputEnded);

// The calibration run on one render endpoint, which must be muted before, during and after it.
bool loopbackReproducesCalibration(const NativeEndpoints &endpoints, std::u16string_view endpointId);

} // namespace zolv::platform::route_guardian
