/*
 * Checks the linked-endpoint lookup against small hand-made inventories, one per row. Each row
 * takes a new CableFixture, alters copies of its entries where needed, calls the lookup through
 * the table and turns the requirement into a verdict. Both public functions run the same
 * rowResult, so a wrapper placed in the findLinkedEndpoint slot affects them alike.
 */
#include "apps/engine/selftest/contracts/directed_cable_rows.h"

#include "apps/engine/selftest/contracts/fixture_builders.h"

#include <source_location>

namespace zolv::engine::contracts {

namespace {

const std::u16string kRowStereo = u"opaque-stereo";
const std::u16string kRowCapture = u"opaque-capture";
const std::u16string kRowMultichannel = u"opaque-multichannel";

// Two render endpoints that both link to one capture endpoint, which itself links to nothing. Only
// the multichannel flag and the id tell the two render entries apart.
struct CableFixture {
    EndpointRole stereo = makeFixtureEndpointRole(kRowStereo, kRenderFlow, kRowCapture);
    EndpointRole capture = makeFixtureEndpointRole(kRowCapture, kCaptureFlow, {});
    EndpointRole multichannel = [] {
        EndpointRole entry = makeFixtureEndpointRole(kRowMultichannel, kRenderFlow, kRowCapture);
        entry.multichannel = 1;
        return entry;
    }();
    // The same id as kRowCapture, here as the bytes of the input list.
    QList<QByteArray> visibleInputs{QByteArray("opaque-capture")};

    EndpointRoles standard() const { return {stereo, multichannel, capture}; }
};

// The row's verdict, numbered by the source line of its requirement.
DirectedCableRowResult verdict(bool holds, std::source_location where = std::source_location::current())
{
    // The default argument is evaluated where verdict is called, so the number is that of the
    // row's own return statement and moves when lines above it are added or removed.
    return {holds, int(where.line())};
}

DirectedCableRowResult rowResult(int row, const ContractCalls &calls)
{
    const CableFixture f;
    const auto lookup = [&calls](const EndpointRoles &facts, const QList<QByteArray> &inputs, const std::u16string &id,
                                 bool capture) { return calls.findLinkedEndpoint(facts, inputs, id, capture); };
    const QString captureId = QStringLiteral("opaque-capture");
    switch (row) {
    case 1: {
        const LinkedEndpoint stereo = lookup(f.standard(), f.visibleInputs, kRowStereo, false);
        const LinkedEndpoint multichannel = lookup(f.standard(), f.visibleInputs, kRowMultichannel, false);
        return verdict(!stereo.multichannel && multichannel.multichannel);
    }
    // Sharing a recording side is allowed: uniqueness concerns entries with the same id, not the
    // number of links pointing at one.
    case 2: {
        const LinkedEndpoint stereo = lookup(f.standard(), f.visibleInputs, kRowStereo, false);
        const LinkedEndpoint multichannel = lookup(f.standard(), f.visibleInputs, kRowMultichannel, false);
        return verdict(stereo.found && multichannel.found && stereo.recordingEndpointNativeId == captureId
            && multichannel.recordingEndpointNativeId == captureId);
    }
    // A capture endpoint is found as itself, yet has no recording side to name.
    case 3: {
        const LinkedEndpoint capture = lookup(f.standard(), f.visibleInputs, kRowCapture, true);
        return verdict(capture.found && capture.recordingEndpointNativeId.isEmpty());
    }
    // The capture entry must be found even when no render endpoint in the facts links to it.
    case 4:
        return verdict(lookup({f.capture}, f.visibleInputs, kRowCapture, true).found);
    // With the capture entry listed twice, the stereo link matches two facts, so no recording id
    // may be given.
    case 5:
        return verdict(lookup({f.stereo, f.multichannel, f.capture, f.capture}, f.visibleInputs, kRowStereo, false)
            .recordingEndpointNativeId.isEmpty());
    // Here the render entry itself is doubled: the lookup must neither find it nor name a
    // recording side.
    case 6: {
        const EndpointRoles facts{f.stereo, f.multichannel, f.capture, f.stereo};
        const LinkedEndpoint first = lookup(facts, f.visibleInputs, kRowStereo, false);
        const LinkedEndpoint second = lookup(facts, f.visibleInputs, kRowStereo, false);
        return verdict(first.recordingEndpointNativeId.isEmpty() && !second.found);
    }
    // The native facts are sound, but the input list holds the id twice, so the link must stay
    // empty.
    case 7:
        return verdict(lookup(f.standard(), {QByteArray("opaque-capture"), QByteArray("opaque-capture")}, kRowStereo, false)
            .recordingEndpointNativeId.isEmpty());
    // No visible input at all: the count is zero instead of the required one.
    case 8:
        return verdict(lookup(f.standard(), {}, kRowStereo, false).recordingEndpointNativeId.isEmpty());
    // The recording side exists and is visible, but is not confirmed as part of a virtual cable.
    case 9: {
        EndpointRole unconfirmed = f.capture;
        unconfirmed.virtualCable = 0;
        return verdict(lookup({f.stereo, f.multichannel, unconfirmed}, f.visibleInputs, kRowStereo, false)
            .recordingEndpointNativeId.isEmpty());
    }
    case 10: {
        EndpointRole unconfirmed = f.stereo;
        unconfirmed.virtualCable = 0;
        const EndpointRoles facts{unconfirmed, f.capture};
        const LinkedEndpoint first = lookup(facts, f.visibleInputs, kRowStereo, false);
        const LinkedEndpoint second = lookup(facts, f.visibleInputs, kRowStereo, false);
        return verdict(!first.found && second.recordingEndpointNativeId.isEmpty());
    }
    // The capture entry takes the render entry's id, so one id stands for both flows and the
    // render lookup must fail.
    case 11: {
        EndpointRole sameId = f.capture;
        sameId.id = kRowStereo;
        return verdict(!lookup({f.stereo, sameId}, f.visibleInputs, kRowStereo, false).found);
    }
    // A row outside 1 to 11 fails instead of passing unnoticed.
    default:
        return verdict(false);
    }
}

} // namespace

DirectedCableRowResult directedCableRow(int row, const ContractCalls &calls)
{
    return rowResult(row, calls);
}

bool directedCableRowHolds(int row, const ContractCalls &calls)
{
    return rowResult(row, calls).holds;
}

} // namespace zolv::engine::contracts
