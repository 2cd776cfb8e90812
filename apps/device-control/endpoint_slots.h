#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceKind;

// The slot of an endpoint of the kind's root device, from its topology filter's reference string
// and its flow (0 render, 1 capture), or -1: the own device's seven slots compare exactly, the
// cable vendor's two without regard to ASCII case.
int endpointSlotForTopology(const QString &reference, int flow, const DeviceKind &kind);

// The built-in check of that mapping for the kind: the pass line, or empty when a slot is wrong.
QString endpointSlotSelfTest(const DeviceKind &kind);

} // namespace zolv::devicecontrol
