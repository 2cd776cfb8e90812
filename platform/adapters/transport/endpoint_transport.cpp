/*
 * Runs one client session with the endpoint service over a pipe. startImpl checks who serves the
 * pipe, does the hello exchange, builds the rings and launches the transfer thread; the engine
 * then pushes float blocks into those rings. Both sides meet in the Link, whose atomics carry the
 * masks, counters, error code and session nonce. Markers and slot resets are pairs of requested
 * and acknowledged counters that the caller polls, and a confirmation that does not come silences
 * and halts the link. stop joins the thread before it frees the rings, and startImpl begins with
 * stop, so one transport can run several sessions in turn.
 */
#include "platform/adapters/transport/endpoint_link.h"

#include "platform/adapters/regression_fixture.h"
#include "platform/host/random/random_bytes.h"
#include "platform/host/vocabulary/hresult.h"

#include <QJsonArray>

#include <algorithm>

#include <cmath>
#include <limits>
#include <thread>

namespace zolv::platform {

using namespace endpoint_pipe;

namespace {

// 48000 Hz stereo: 16-bit for what goes down the pipe, float for the app input.
QAudioFormat stereoFormat(QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(sampleFormat);
    return format;
}

bool allFinite(const float *samples, std::uint32_t frames)
{
    // Samples are interleaved stereo, so 480 frames mean 960 values to check.
    for (std::uint32_t i = 0; i < 2 * frames; ++i)
        if (!std::isfinite(samples[i]))
            return false;
    return true;
}

// Eight counter units make one frame: a write count 3840 ahead of the read count means 480 frames
// waiting.
std::uint64_t queuedFrames(const engine::Output &ring)
{
    return (ring.writeCount() - ring.readCount()) / 8;
}

// Polls `done` every millisecond for at most the confirmation limit. The pauses are waits of the
// link's services (on its stop event, which ends them early), so that on virtual services the
// transfer thread runs meanwhile.
template <typename Done>
bool pollFor(EndpointTransport::Link &link, Done done)
{
    for (int waited = 0; waited <= kConfirmationLimitMs; ++waited) {
        if (done())
            return true;
        link.services.waitOne(link.stopEvent, 1);
    }
    // One last look, because the confirmation may have arrived during the final wait.
    return done();
}

} // namespace

EndpointTransport::EndpointTransport(std::atomic<std::uint8_t> *silenceLatch, std::shared_ptr<OwnershipWord> ownership,
                                     host::Services &services)
    : m_link(std::make_unique<Link>(silenceLatch, std::move(ownership), services))
{
}

// The transfer thread works on the Link by reference, so it must be joined before m_link is freed.
EndpointTransport::~EndpointTransport()
{
    stop();
}

// Tries all slots first, then in mode 1 the live slot alone. The return value alone tells success:
// after a successful fallback *error still holds the text of the first attempt.
bool EndpointTransport::start(int mode, QString *error)
{
    if (startImpl(kAllSlotsMask, false, false, kMultiSlotKind, error))
        return true;
    if (mode != 1)
        return false;
    // Both values are left over from the failed attempt and must be read before the second
    // startImpl clears them. A retry makes sense only if the service granted exactly the live slot
    // or the attempt ended in ERROR_NOT_SUPPORTED; an absent service or a denied pipe ends here.
    const std::uint32_t code = m_link->errorCode.load(std::memory_order_acquire);
    if (m_link->grantedMask.load(std::memory_order_acquire) != kLiveSlotMask && code != host::ERROR_NOT_SUPPORTED)
        return false;
    return startImpl(kLiveSlotMask, false, false, kLiveOnlyKind, error);
}

// Opens a session for the slots whose bits are set in slotMask. Each return of false after the
// pipe has opened closes it first, and running is not set until the hello has succeeded and the
// rings exist.
bool EndpointTransport::startImpl(std::uint32_t slotMask, bool returnStream, bool appInput, std::uint32_t protocol,
                                  QString *error)
{
    refuseNativeAccessUnderFixture("EndpointTransport::startImpl");
    // Joins the thread of an earlier session, so that the plain fields below, such as sequence and
    // returnStream, can be rewritten without a race.
    stop();
    Link &link = *m_link;
    if (slotMask > kAllSlotsMask) {
        if (error)
            *error = QStringLiteral("虚拟输出槽掩码无效");
        return false;
    }
    link.stopping.store(false);
    link.activeNonce.store(0);
    link.errorCode.store(0);
    // Both counters restart at the same number, so no marker is pending when the session begins.
    link.markersRequested.store(link.firstMarker);
    link.markersAcknowledged.store(link.firstMarker);
    link.sentFrames.store(0);
    link.sequence = 0;
    link.resetsRequested.store(0);
    link.resetsAcknowledged.store(0);
    link.resetMask.store(0);
    link.requestedMask.store(slotMask);
    link.grantedMask.store(0);
    link.returnStream = returnStream;
    link.appInput = appInput;
    link.protocol.store(protocol);
    writeDescriptor(link.descriptorBytes, FormatDescriptor{});
    link.capability.store(FormatDescriptor{}.capability);
    discoverSlots(link.endpointIds, link.topologyIds);

    const std::uint32_t servicePid = queryEndpointService();
    bool opened = link.pipe.open(kEndpointPipeName);
    // The process serving the pipe must be the one the service query reported, and a process id of
    // 0 means that none was found. Setting the last error sends this refusal through the same
    // report as a pipe that did not open.
    if (opened && (servicePid == 0 || link.pipe.serverProcessId() != servicePid)) {
        link.pipe.close();
        host::setLastError(host::ERROR_ACCESS_DENIED);
        opened = false;
    }
    if (!opened) {
        link.errorCode.store(host::lastError());
        if (error)
            *error = QStringLiteral("Zolv 虚拟端点服务不可用或身份验证失败（%1）；请安装已签名驱动及官方服务")
                         .arg(link.errorCode.load());
        return false;
    }
    // A stop event still set from the previous session would end the waits of this one at once.
    link.stopEvent.reset();
    std::uint64_t nonce = 0;
    // A nonce of 0 counts as a failure, because 0 in activeNonce or in a ticket stands for no
    // session.
    if (!link.stopEvent.isOpen() || !host::randomBytes(&nonce, sizeof nonce) || nonce == 0) {
        link.pipe.close();
        if (error)
            *error = QStringLiteral("无法初始化安全端点传输");
        return false;
    }
    link.nonce = nonce;

    bool greeted = false;
    if (protocol == kMultiSlotKind) {
        link.prepare(Operation::hello, 1, slotMask);
        greeted = link.exchange(kMultiSlotKind, kHelloTimeoutMs, true);
        // Every requested slot must be granted: asking for 0b00011 and getting 0b00001 leaves
        // 0b00010, which refuses the session. The error code set here is the one start looks for
        // when it decides on the live-only retry.
        if (greeted && (slotMask & ~link.grantedMask.load()) != 0) {
            link.fail(host::ERROR_NOT_SUPPORTED);
            greeted = false;
        } else if (greeted) {
            // A grant is not enough: each requested slot, and the return endpoint if it is used,
            // must also have an id from discoverSlots. This branch returns by itself to keep its
            // own message from being replaced by the general handshake one below.
            bool discovered = true;
            for (int slot = 0; slot < kTransportSlotCount; ++slot)
                if ((slotMask & (1u << slot)) && link.endpointIds[slot].empty())
                    discovered = false;
            if (returnStream && link.endpointIds[kReturnSlotIndex].empty())
                discovered = false;
            if (!discovered) {
                link.fail(host::ERROR_NOT_FOUND);
                link.pipe.close();
                if (error)
                    *error = QStringLiteral("驱动已握手，但所选捕获端点的硬件拓扑身份尚未就绪；没有输出音频");
                return false;
            }
        }
    } else {
        // The live-only hello carries no slot mask, so on success the grant is filled in here by
        // hand.
        link.prepare(Operation::hello, 1, 0);
        greeted = link.exchange(kLiveOnlyKind, kHelloTimeoutMs, true);
        if (greeted) {
            link.grantedMask.store(kLiveSlotMask);
            // The live-only protocol has no selective reset.
            link.capability.store(0);
        }
    }
    if (!greeted) {
        link.pipe.close();
        if (error)
            *error = QStringLiteral("Zolv 端点驱动握手失败或不支持所选输出槽（%1），没有输出音频")
                         .arg(link.errorCode.load());
        return false;
    }

    // The slot rings and the return ring share this one flag, so it is cleared before they are
    // made.
    link.ringsSilenced.store(false);
    // Slots that were not requested get no ring, so code that uses slotRings has to test the
    // requested mask first.
    for (std::uint32_t slot = 0; slot < kTransportSlotCount; ++slot)
        link.slotRings[slot] = (slotMask & (1u << slot))
            ? std::make_unique<engine::Output>(stereoFormat(QAudioFormat::Int16), &link.ringsSilenced)
            : nullptr;
    link.returnRing = std::make_unique<engine::Output>(stereoFormat(QAudioFormat::Int16), &link.ringsSilenced);
    link.appInputRing = std::make_unique<engine::Capture>(stereoFormat(QAudioFormat::Float));
    // Published after the rings are built: writeSlots and issueMarker test isRunning first, and a
    // thread that reads true there also sees the ring pointers stored before it.
    link.activeNonce.store(nonce);
    link.running.store(true);
    if (!link.services.startThread(link.thread, [&link] { link.transferLoop(); }))
        throw std::runtime_error("endpoint transfer thread could not start");
    return true;
}

// Only signals. It neither joins nor frees anything, which is why any thread may call it; a later
// stop does the cleanup.
void EndpointTransport::requestStop()
{
    m_link->halt();
}

// The order matters: halt lets the loop end, join waits for it, and only then are the pipe and the
// rings it uses taken away. It may be called repeatedly or before any start. The masks, counters
// and error code stay, so start and status can still read them.
void EndpointTransport::stop()
{
    Link &link = *m_link;
    link.halt();
    if (link.thread.joinable())
        link.thread.join();
    link.running.store(false);
    link.activeNonce.store(0);
    link.pipe.close();
    for (auto &ring : link.slotRings)
        ring.reset();
    link.returnRing.reset();
    link.appInputRing.reset();
}

bool EndpointTransport::isRunning() const
{
    return m_link->running.load(std::memory_order_acquire);
}

// A slot counts as ready only if it was both requested and granted. The request matters as well
// because it decides whether the slot has a ring.
bool EndpointTransport::slotReady(std::uint32_t index) const
{
    const std::uint32_t bit = 1u << index;
    return index < kTransportSlotCount && isRunning() && (m_link->requestedMask.load() & bit)
        && (m_link->grantedMask.load() & bit);
}

std::u16string EndpointTransport::slotEndpointId(int index) const
{
    return index >= 0 && index < kTransportSlotCount ? m_link->endpointIds[index] : std::u16string();
}

bool EndpointTransport::supportsSelectiveReset() const
{
    // Selective reset is a protocol-2 feature announced by capability bit 0.
    return isRunning() && m_link->protocol.load() == kMultiSlotKind
        && (m_link->capability.load() & kCapabilitySelectiveReset);
}

std::uint32_t EndpointTransport::errorCode() const
{
    return m_link->errorCode.load(std::memory_order_acquire);
}

// Each atomic is loaded on its own, so the values may come from slightly different moments. After
// a stop, slotMask and available still show the last grant, while connected, ready, live, return
// and appInput turn false. Counters pass through double, which is exact up to 2^53.
QJsonObject EndpointTransport::status() const
{
    const Link &link = *m_link;
    const bool running = isRunning();
    const std::uint32_t granted = link.grantedMask.load();
    const std::uint32_t requested = link.requestedMask.load();
    QJsonArray slotList;
    for (int index = 0; index < kTransportSlotCount; ++index) {
        slotList.append(QJsonObject{{"id", liveSlotName(index)},
                                 {"slot", index},
                                 {"available", (granted & (1u << index)) != 0},
                                 {"ready", slotReady(std::uint32_t(index))},
                                 {"endpointId", QString::fromStdU16String(link.endpointIds[index])},
                                 {"topologyId", QString::fromStdU16String(link.topologyIds[index])}});
    }
    return QJsonObject{
        {"connected", running},
        {"errorCode", double(link.errorCode.load())},
        {"sentFrames", double(link.sentFrames.load())},
        {"sampleRate", 48000},
        {"channels", 2},
        {"format", "s16"},
        {"generation", double(link.markersAcknowledged.load())},
        {"protocol", int(link.protocol.load())},
        {"slotMask", double(granted)},
        {"slots", slotList},
        {"selectiveReset", supportsSelectiveReset()},
        {"live", running && (requested & granted & kLiveSlotMask) != 0},
        {"return", running && link.returnStream},
        {"appInput", running && link.appInput},
        {"returnEndpointId", QString::fromStdU16String(link.endpointIds[kReturnSlotIndex])},
        {"returnTopologyId", QString::fromStdU16String(link.topologyIds[kReturnSlotIndex])},
    };
}

// Works in two passes: the first checks each requested slot and the return buffer, the second
// pushes. A null, non-finite or overfull buffer in the last slot is thus found before the first
// slot has stored anything. Buffers of slots that were not requested are ignored and may be null.
bool EndpointTransport::writeSlots(const float *const slotBuffers[kTransportSlotCount], const float *returnBuffer,
                                   std::uint32_t frames)
{
    Link &link = *m_link;
    if (frames < 1 || frames > kMaximumWriteFrames || !isRunning())
        return false;
    const std::uint32_t requested = link.requestedMask.load(std::memory_order_acquire);
    const auto acceptable = [frames](const engine::Output *ring, const float *buffer) {
        // The ring count is 64-bit, so adding frames cannot wrap.
        return ring && buffer && queuedFrames(*ring) + frames <= kMaximumQueuedFrames && allFinite(buffer, frames);
    };
    for (std::uint32_t slot = 0; slot < kTransportSlotCount; ++slot)
        if ((requested & (1u << slot)) && !acceptable(link.slotRings[slot].get(), slotBuffers[slot]))
            return false;
    if (link.returnStream && !acceptable(link.returnRing.get(), returnBuffer))
        return false;
    for (std::uint32_t slot = 0; slot < kTransportSlotCount; ++slot)
        if ((requested & (1u << slot)) && !link.slotRings[slot]->push(slotBuffers[slot], frames))
            return false;
    if (link.returnStream && !link.returnRing->push(returnBuffer, frames))
        return false;
    return true;
}

// Writes slot 0 plus the return buffer, which must be given even if the session has no return
// stream.
bool EndpointTransport::writeLive(const float *live, const float *returnBuffer, std::uint32_t frames)
{
    if (frames < 1 || frames > kMaximumWriteFrames || !live || !returnBuffer || !allFinite(live, frames)
        || !allFinite(returnBuffer, frames))
        return false;
    // The null entries make writeSlots refuse if the session requested any further slot, so this
    // call suits sessions with slot 0 alone.
    const float *slotBuffers[kTransportSlotCount] = {live, nullptr, nullptr, nullptr, nullptr};
    return writeSlots(slotBuffers, returnBuffer, frames);
}

// Returns the zero ticket when no marker can be issued. The nonce is read before the number is
// drawn and compared again afterwards, so a ticket cannot pair one session's nonce with the next
// session's number.
MarkerTicket EndpointTransport::issueMarker()
{
    Link &link = *m_link;
    const std::uint64_t nonce = link.activeNonce.load(std::memory_order_acquire);
    if (!isRunning() || link.stopping.load() || link.errorCode.load() != 0 || nonce == 0)
        return {};
    std::uint64_t issued = 0;
    if (!link.advanceMarker(issued))
        return {};
    if (!isRunning() || link.activeNonce.load(std::memory_order_acquire) != nonce)
        return {};
    return {nonce, issued};
}

// Acknowledgements are cumulative: with 8 requested and 7 acknowledged, tickets 5 to 7 are done, 8
// is pending and 9 is invalid. A stop, an error or a new session turns even finished tickets
// invalid.
int EndpointTransport::markerState(MarkerTicket ticket) const
{
    const Link &link = *m_link;
    if (ticket.nonce == 0 || ticket.nonce != link.activeNonce.load(std::memory_order_acquire)
        || link.stopping.load() || !isRunning() || link.errorCode.load() != 0
        || ticket.number > link.markersRequested.load(std::memory_order_acquire))
        return 2;
    return link.markersAcknowledged.load(std::memory_order_acquire) >= ticket.number ? 1 : 0;
}

// Sends a marker through the link, waits for its acknowledgement and then empties the app-input
// ring. Anything but a confirmed marker ends the session with silence latched.
bool EndpointTransport::resyncReturn()
{
    Link &link = *m_link;
    if (!isRunning() || link.stopping.load() || link.errorCode.load() != 0 || link.activeNonce.load() == 0)
        return false;
    const MarkerTicket ticket = issueMarker();
    // Starts as invalid, so a refused ticket skips the wait and takes the failure path.
    int state = 2;
    if (ticket.number != 0)
        pollFor(link, [&] { return (state = markerState(ticket)) != 0; });
    if (state == 1) {
        engine::Capture &input = *link.appInputRing;
        // Moving the read position up to the write position drops the input that arrived before
        // the confirmation was seen.
        input.ring.readPosition.store(input.ring.writePosition.load(std::memory_order_acquire),
                                      std::memory_order_release);
        input.discard();
        return true;
    }
    // An error recorded earlier is kept, since it tells more than the timeout.
    if (link.errorCode.load() == 0)
        link.fail(host::ERROR_TIMEOUT);
    link.latchSilence();
    link.halt();
    return false;
}

// Asks the transfer thread to reset the given slots and blocks until it confirms. An empty mask
// needs no exchange and only reports whether the link runs; a slot outside the session is refused
// without harming it.
bool EndpointTransport::resetSlots(std::uint32_t slotMask)
{
    Link &link = *m_link;
    if (slotMask == 0)
        return isRunning();
    if (!supportsSelectiveReset() || (slotMask & ~link.requestedMask.load()) != 0)
        return false;
    // The mask is stored before the counter is raised, so a thread that sees the new count also
    // sees its mask. If the counter was 3, wanted is 4 and the wait ends once 4 is acknowledged.
    link.resetMask.store(slotMask, std::memory_order_release);
    const std::uint64_t wanted = link.resetsRequested.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The wait also ends when the link stops running, so isRunning is asked again to tell that
    // from a confirmation.
    if (pollFor(link, [&] {
            return !isRunning() || link.resetsAcknowledged.load(std::memory_order_acquire) >= wanted;
        })
        && isRunning())
        return true;
    if (link.errorCode.load() == 0)
        link.fail(host::ERROR_TIMEOUT);
    link.latchSilence();
    link.halt();
    return false;
}

// The link keeps ownership. stop and the next start free the ring, so the pointer must not be held
// across them.
engine::Capture *EndpointTransport::appInputRing()
{
    return m_link->appInputRing.get();
}

// Zero is raised to 1 because a ticket with number 0 means no ticket.
void EndpointTransport::setFirstMarkerNumber(std::uint64_t number)
{
    m_link->firstMarker = std::max<std::uint64_t>(number, 1);
}

bool EndpointTransport::serviceAvailable()
{
    // With the regression fixture installed the answer is false, and the service is not queried.
    if (regressionFixtureInstalled())
        return false;
    return queryEndpointService() != 0;
}

std::array<std::u16string, kTransportSlotCount> EndpointTransport::slotEndpointIds()
{
    std::array<std::u16string, kTransportSlotCount> ids;
    if (regressionFixtureInstalled())
        return ids;
    DiscoveredIds endpoints, topologies;
    discoverSlots(endpoints, topologies);
    for (int i = 0; i < kTransportSlotCount; ++i)
        ids[i] = endpoints[i];
    return ids;
}

} // namespace zolv::platform
