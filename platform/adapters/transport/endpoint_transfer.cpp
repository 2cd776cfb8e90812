/*
 * Runs the session with the endpoint service: a transfer thread sends one request every 10 ms,
 * filled from the slot rings, and puts the reply's input audio into the app-input ring. Each
 * message is built by prepare and sent by exchange, which also checks the answer. Other threads
 * steer the loop through atomics: a raised marker asks for a flush, a raised reset counter for a
 * selective reset, and both are served before more audio is sent. A failed exchange ends the loop,
 * with the reason in errorCode.
 */
#include "platform/adapters/transport/endpoint_link.h"

#include "platform/host/timing/timer.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <cstring>
#include <limits>

namespace zolv::platform {

using namespace endpoint_pipe;

namespace {

qint64 nowNs(host::Services &services)
{
    return qint64(services.clock().interruptTime100ns()) * 100;
}

} // namespace

EndpointTransport::Link::Link(std::atomic<std::uint8_t> *latch, std::shared_ptr<OwnershipWord> word,
                              host::Services &hostServices)
    : silenceLatch(latch)
    , ownership(std::move(word))
    , pipe(hostServices)
    , services(hostServices)
    , liveRequest(kLiveRequestBytes)
    , liveReply(kLiveReplyBytes)
    , slotsRequest(kSlotsRequestBytes)
    , slotsReply(kSlotsReplyBytes)
{
    writeDescriptor(descriptorBytes, FormatDescriptor{});
}

std::uint64_t EndpointTransport::Link::ownershipWord() const
{
    // Without an ownership object the word reads as 0, which means not silenced and owner token 0.
    return ownership ? ownership->load(std::memory_order_acquire) : 0;
}

bool EndpointTransport::Link::silenceCondition(std::uint64_t word) const
{
    const bool latched = silenceLatch && (silenceLatch->load(std::memory_order_acquire) & 1u);
    // The low byte of the word is the silence part and bits 8 to 31 are the owner token: 0x0501
    // means silenced, with token 5. Either the word or the latch is enough to silence.
    return (word & 0xFF) != 0 || latched;
}

void EndpointTransport::Link::fail(std::uint32_t code)
{
    // Only records the code, and a later call overwrites it; ending the transfer is left to the
    // caller.
    errorCode.store(code, std::memory_order_release);
}

void EndpointTransport::Link::latchSilence()
{
    if (silenceLatch)
        silenceLatch->store(1, std::memory_order_release);
}

void EndpointTransport::Link::halt()
{
    // The flag is set before the event, so that a thread woken by the event already sees stopping
    // as true.
    stopping.store(true, std::memory_order_release);
    running.store(false, std::memory_order_release);
    stopEvent.set();
}

void EndpointTransport::Link::prepare(Operation operation, std::uint64_t marker, std::uint32_t slotMask)
{
    const std::uint32_t kind = protocol.load(std::memory_order_relaxed);
    Header header;
    header.kind = kind;
    header.operation = operation;
    header.frames = operation == Operation::audio ? kFramesPerMessage : 0;
    header.marker = marker;
    // Flush and selective reset carry no flags, and neither does a live-only hello.
    if (operation == Operation::audio || (operation == Operation::hello && kind == kMultiSlotKind)) {
        header.flags = appInput ? kFlagAppInput : 0;
        if (kind == kMultiSlotKind && returnStream)
            header.flags |= kFlagReturnStream;
    }
    // This zeroes all audio blocks, so it has to run before the rings are read into the request.
    // Sequence and nonce stay 0 until exchange stamps them.
    writeRequest(kind == kLiveOnlyKind ? liveRequest.data() : slotsRequest.data(), header, slotMask);
}

bool EndpointTransport::Link::exchange(std::uint32_t kind, quint32 timeoutMs, bool hello)
{
    if (stopping.load(std::memory_order_acquire)) {
        fail(host::ERROR_OPERATION_ABORTED);
        return false;
    }
    // The counter must not wrap, because a repeated sequence number could no longer tell one reply
    // from another.
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        fail(host::ERROR_ARITHMETIC_OVERFLOW);
        return false;
    }
    const bool live = kind == kLiveOnlyKind;
    std::uint8_t *request = live ? liveRequest.data() : slotsRequest.data();
    std::uint8_t *reply = live ? liveReply.data() : slotsReply.data();
    stampRequest(request, ++sequence, nonce);
    // The time limit applies to the write and to the read separately, so one exchange can take up
    // to about twice timeoutMs. The stop event is handed to both.
    if (!pipe.write(request, requestBytes(kind), &stopEvent, timeoutMs)
        || !pipe.read(reply, replyBytes(kind), &stopEvent, timeoutMs)) {
        fail(host::lastError());
        return false;
    }
    if (const std::uint32_t error = replyError(request, reply)) {
        fail(error);
        return false;
    }
    // Live-only replies have no descriptor; at that offset their input audio begins.
    if (live)
        return true;
    const std::uint8_t *descriptor = reply + kDescriptorOffset;
    if (hello) {
        // The descriptor is checked before it is stored, so a rejected hello leaves the earlier
        // descriptor, capability and granted mask untouched.
        const FormatDescriptor announced = readDescriptor(descriptor);
        if (!descriptorValid(announced)) {
            fail(host::ERROR_INVALID_DATA);
            return false;
        }
        std::memcpy(descriptorBytes, descriptor, kDescriptorBytes);
        capability.store(announced.capability, std::memory_order_release);
        grantedMask.store(grantedSlotMask(announced.endpointMask), std::memory_order_release);
        return true;
    }
    // The service may not change what it serves during a session.
    if (std::memcmp(descriptorBytes, descriptor, kDescriptorBytes) != 0) {
        fail(host::ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

void EndpointTransport::Link::dropQueued(std::uint32_t slotMask, bool returnToo)
{
    char none = 0;
    for (std::uint32_t slot = 0; slot < kTransportSlotCount; ++slot) {
        if ((slotMask & (1u << slot)) && slotRings[slot]) {
            // The flag has to be set before the read. The read asks for 0 bytes, so no audio is
            // copied out; it only gives the ring the chance to act on the flag.
            slotRings[slot]->resetPending.store(true, std::memory_order_release);
            slotRings[slot]->readData(&none, 0);
        }
    }
    // The return ring has no bit in the slot mask and is therefore chosen by its own parameter.
    if (returnToo && returnRing) {
        returnRing->resetPending.store(true, std::memory_order_release);
        returnRing->readData(&none, 0);
    }
}

bool EndpointTransport::Link::advanceMarker(std::uint64_t &issued)
{
    std::uint64_t current = markersRequested.load(std::memory_order_acquire);
    do {
        // Checked again after each failed exchange, since that reloads current with the value
        // another thread has stored. At the limit no new marker can be issued, so the link is
        // silenced and stopped instead of wrapping.
        if (current == std::numeric_limits<std::uint64_t>::max()) {
            fail(host::ERROR_ARITHMETIC_OVERFLOW);
            latchSilence();
            halt();
            return false;
        }
    } while (!markersRequested.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    issued = current + 1;
    return true;
}

void EndpointTransport::Link::transferLoop()
{
    std::unique_ptr<host::Timer> timer = services.createTimer();
    if (!timer) {
        fail(host::lastError());
        running.store(false, std::memory_order_release);
        return;
    }
    const std::uint32_t kind = protocol.load(std::memory_order_relaxed);
    std::uint8_t *request = kind == kLiveOnlyKind ? liveRequest.data() : slotsRequest.data();
    const std::uint8_t *reply = kind == kLiveOnlyKind ? liveReply.data() : slotsReply.data();
    std::uint64_t word = ownershipWord();
    bool silenced = silenceCondition(word);
    std::uint32_t ownerToken = std::uint32_t(word >> 8) & 0xFFFFFF;
    qint64 scheduled = nowNs(services);
    // Starts from the acknowledged marker, so a marker requested before the thread ran is still
    // seen as open and flushed first.
    std::uint64_t localMarker = markersAcknowledged.load(std::memory_order_acquire);

    while (!stopping.load(std::memory_order_acquire) && !stopEvent.isSignalled()) {
        word = ownershipWord();
        const bool nowSilenced = silenceCondition(word);
        const std::uint32_t token = std::uint32_t(word >> 8) & 0xFFFFFF;
        std::uint64_t ignored = 0;
        // Entering silence or changing owner raises a marker, which makes this same pass flush
        // what was queued before. Leaving silence raises none.
        if (((nowSilenced && !silenced) || token != ownerToken) && !advanceMarker(ignored))
            break;
        silenced = nowSilenced;
        ownerToken = token;
        ringsSilenced.store(silenced, std::memory_order_release);

        if (markersRequested.load(std::memory_order_acquire) != localMarker) {
            dropQueued(kAllSlotsMask, true);
            // Markers are worked off one at a time: with 1 acknowledged and 3 requested, this pass
            // flushes with 2 and the next with 3. The continue skips the timer, so they follow
            // each other without waiting.
            prepare(Operation::flush, localMarker + 1, 0);
            if (!exchange(kind, kTransferTimeoutMs, false))
                break;
            if (!stopping.load(std::memory_order_acquire)) {
                ++localMarker;
                markersAcknowledged.store(localMarker, std::memory_order_release);
            }
            continue;
        }
        // The count is taken once and exactly that value is acknowledged below. A request that
        // arrives during the exchange leaves the two counters unequal and gets its own pass.
        const std::uint64_t resetsWanted = resetsRequested.load(std::memory_order_acquire);
        if (resetsWanted != resetsAcknowledged.load(std::memory_order_acquire)) {
            const std::uint32_t mask = resetMask.load(std::memory_order_acquire);
            dropQueued(mask, false);
            prepare(Operation::selectiveReset, localMarker, mask);
            if (!exchange(kind, kTransferTimeoutMs, false))
                break;
            if (!stopping.load(std::memory_order_acquire))
                resetsAcknowledged.store(resetsWanted, std::memory_order_release);
            continue;
        }

        // One audio period.
        prepare(Operation::audio, localMarker, requestedMask.load(std::memory_order_relaxed));
        // Each read asks for 1920 bytes of a 4096-byte block; what it does not write stays zero
        // from prepare.
        if (kind == kMultiSlotKind) {
            for (std::uint32_t slot = 0; slot < kTransportSlotCount; ++slot)
                if (slotRings[slot])
                    slotRings[slot]->readData(reinterpret_cast<char *>(requestBlock(request, kind, slot)),
                                              qint64(kBlockAudioBytes));
            if (returnStream && returnRing)
                returnRing->readData(reinterpret_cast<char *>(requestBlock(request, kind, kReturnBlockIndex)),
                                     qint64(kBlockAudioBytes));
        } else {
            if (slotRings[0])
                slotRings[0]->readData(reinterpret_cast<char *>(requestBlock(request, kind, 0)),
                                       qint64(kBlockAudioBytes));
            if (returnRing)
                returnRing->readData(reinterpret_cast<char *>(requestBlock(request, kind, 1)),
                                     qint64(kBlockAudioBytes));
        }
        // Owner and marker may have changed while the rings were read. The audio then belongs to
        // the earlier state, so the request is dropped unsent and the top of the loop raises or
        // serves the marker.
        word = ownershipWord();
        if (stopping.load(std::memory_order_acquire))
            break;
        const std::uint32_t tokenAfter = std::uint32_t(word >> 8) & 0xFFFFFF;
        if (tokenAfter != ownerToken || markersRequested.load(std::memory_order_acquire) != localMarker)
            continue;
        const bool silentNow = silenceCondition(word);
        if (silentNow) {
            // The rings were read all the same, so no stale audio waits in them.
            const std::size_t blocks = kind == kMultiSlotKind ? 6 : 2;
            // Silence that began after the check at the top must not let this period's audio out.
            // The message is still sent, with zeros, which keeps the exchange and its timing
            // going.
            std::memset(requestBlock(request, kind, 0), 0, blocks * kBlockBytes);
        }
        if (!exchange(kind, kTransferTimeoutMs, false))
            break;
        // Counts periods the service has accepted, silent ones included.
        sentFrames.fetch_add(kFramesPerMessage, std::memory_order_acq_rel);

        // Input received while silenced, or once a newer marker is open, is discarded, not queued.
        if (appInput && appInputRing && !silentNow && !stopping.load(std::memory_order_acquire)
            && markersRequested.load(std::memory_order_acquire) == localMarker) {
            constexpr qint64 kInputBytes = qint64(sizeof appInputFrames);
            const std::uint64_t buffered = appInputRing->writeCount() - appInputRing->readCount();
            // 480 stereo float frames take 3840 bytes. With less room than that the link ends with
            // an error, so no partial period is ever written.
            if (engine::kStreamDeviceRingBytes - buffered < std::uint64_t(kInputBytes)) {
                fail(host::ERROR_BUFFER_OVERFLOW);
                break;
            }
            blockToFloat(replyInputBlock(reply, kind), appInputFrames);
            appInputRing->writeData(reinterpret_cast<const char *>(appInputFrames), kInputBytes);
        }

        // A fixed 10 ms grid from the start; far behind it the link gives up rather than bunching.
        if (nowNs(services) - scheduled > kLateLimitNs) {
            fail(host::ERROR_TIMEOUT);
            break;
        }
        // Advancing from the planned time, not from now, keeps small delays from adding up. If the
        // next slot is 7 ms away the timer gets 70000 units of 100 ns; if it has already passed,
        // it gets 1, and the loop catches up.
        scheduled += kTransferPeriodNs;
        timer->armRelative(std::max<qint64>(1, (scheduled - nowNs(services)) / 100));
        host::WaitHandle *handles[2] = {&stopEvent, &timer->handle()};
        const quint32 woke = services.waitAny(handles, kTimerWaitLimitMs);
        if (woke == host::kWaitObject0)
            break;
        // The timer is due within about 10 ms, so reaching the 100 ms limit counts as a failure,
        // just like a failed wait.
        if (woke != host::kWaitObject0 + 1) {
            const std::uint32_t error = woke == host::kWaitFailed ? host::lastError() : 0;
            fail(error != 0 ? error : host::ERROR_TIMEOUT);
            break;
        }
    }
    // Every way out of the loop arrives here, so the owner sees running as false after a failure
    // as well as after a requested stop.
    running.store(false, std::memory_order_release);
    pipe.close();
}

} // namespace zolv::platform
