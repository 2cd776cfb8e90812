#pragma once

namespace zolv::devicecontrol {

struct DeviceControlRun;

// How long every wait for a device to start lasts.
inline constexpr int kDeviceReadyTimeoutMs = 15000;

// Polls every 100 ms until the first managed device runs: true then; false on time-out (its
// diagnostic listing every present managed device) or when a one-time restart of a cable device
// in failed start asks for a Windows restart (`needReboot` set).
bool waitForDeviceReady(DeviceControlRun &run, bool &needReboot, int timeoutMs);

} // namespace zolv::devicecontrol
