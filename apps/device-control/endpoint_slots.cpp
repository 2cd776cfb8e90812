#include "apps/device-control/endpoint_slots.h"

#include "apps/device-control/device_kind.h"
#include "apps/device-control/endpoints/endpoint_topology.h"

#include <vector>

namespace zolv::devicecontrol {

namespace {

constexpr int kRender = 0;
constexpr int kCapture = 1;

const QString kVbCableOut1 = endpoints::vbCableOut1Topology();
const QString kVbCableIn1 = endpoints::vbCableIn1Topology();

} // namespace

int endpointSlotForTopology(const QString &reference, int flow, const DeviceKind &kind)
{
    if (flow != kRender && flow != kCapture)
        return -1;
    if (kind.isVbCable)
        return endpoints::vbCableSlotForTopology(reference, flow);
    if (reference == QLatin1String("ZolvTopologyAppInput"))
        return flow == kRender ? 0 : -1;
    if (flow != kCapture)
        return -1;
    if (reference == QLatin1String("ZolvTopologyLive"))
        return 1;
    if (reference == QLatin1String("ZolvTopologyReturn"))
        return 6;
    for (int mix = 2; mix <= 5; ++mix)
        if (reference == QStringLiteral("ZolvTopologyMix%1").arg(mix))
            return mix;
    return -1;
}

QString endpointSlotSelfTest(const DeviceKind &kind)
{
    struct Case {
        QString reference;
        int flow;
        int slot;
    };
    std::vector<Case> cases;
    if (kind.isVbCable) {
        cases = {{kVbCableOut1, kRender, 0}, {kVbCableIn1, kCapture, 1}, {kVbCableOut1, kCapture, -1},
                 {kVbCableIn1, kRender, -1}, {QStringLiteral("ZolvTopologyLive"), kCapture, -1}};
    } else {
        cases = {{QStringLiteral("ZolvTopologyAppInput"), kRender, 0}, {QStringLiteral("ZolvTopologyLive"), kCapture, 1},
                 {QStringLiteral("ZolvTopologyReturn"), kCapture, 6}, {QStringLiteral("ZolvTopologyLive"), kRender, -1},
                 {QStringLiteral("ZolvTopologyAppInput"), kCapture, -1}, {QStringLiteral("ZolvTopologyUnknown"), kCapture, -1}};
        for (int mix = 2; mix <= 5; ++mix)
            cases.push_back({QStringLiteral("ZolvTopologyMix%1").arg(mix), kCapture, mix});
    }
    for (const Case &c : cases)
        if (endpointSlotForTopology(c.reference, c.flow, kind) != c.slot)
            return {};
    return kind.isVbCable ? QStringLiteral("VB-CABLE endpoint slot mapping PASS\n") : QStringLiteral("Endpoint slot mapping PASS\n");
}

} // namespace zolv::devicecontrol
