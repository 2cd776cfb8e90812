#pragma once

#include "platform/adapters/transport/endpoint_messages.h"
#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/host/pipes/pipe_client.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/thread.h"

#include "core/audio/engine/stream_devices/capture_device.h"
#include "core/audio/engine/stream_devices/output_device.h"

#include <vector>

namespace zolv::platform {

inline constexpr quint32 kHelloTimeoutMs = 2000;
inline constexpr quint32 kTransferTimeoutMs = 50;
inline constexpr qint64 kTransferPeriodNs = 10'000'000;
inline constexpr qint64 kLateLimitNs = 60'000'000;
inline constexpr quint32 kTimerWaitLimitMs = 100;
inline constexpr int kConfirmationLimitMs = 250;
inline constexpr std::uint32_t kMaximumWriteFrames = 1024;
inline constexpr std::uint64_t kMaximumQueuedFrames = 4096;

// The state shared by the transport's owner and its transfer thread.
struct EndpointTransport::Link {
    Link(std::atomic<std::uint8_t> *latch, std::shared_ptr<OwnershipWord> word, host::Services &hostServices);

    std::atomic<std::uint8_t> *silenceLatch;
    std::shared_ptr<OwnershipWord> ownership;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{true};
    std::atomic<std::uint64_t> activeNonce{0};
    std::atomic<std::uint64_t> markersRequested{1};
    std::atomic<std::uint64_t> markersAcknowledged{1};
    std::uint64_t firstMarker = 1; // what both counters restart at
    std::atomic<std::uint64_t> sentFrames{0};
    std::atomic<std::uint32_t> errorCode{0};
    std::atomic<std::uint64_t> resetsRequested{0};
    std::atomic<std::uint64_t> resetsAcknowledged{0};
    std::atomic<std::uint32_t> resetMask{0};
    std::unique_ptr<engine::Output> slotRings[kTransportSlotCount];
    std::unique_ptr<engine::Output> returnRing;
    std::unique_ptr<engine::Capture> appInputRing;
    // The rings' own stop flag: the transfer thread mirrors the silence condition into it before it
    // reads them, so that a silenced read drops what is queued.
    std::atomic<bool> ringsSilenced{false};
    DiscoveredIds endpointIds;
    DiscoveredIds topologyIds;
    std::atomic<std::uint32_t> requestedMask{0};
    std::atomic<std::uint32_t> grantedMask{0};
    bool returnStream = false;
    bool appInput = false;
    std::atomic<std::uint32_t> protocol{2};
    host::Thread thread;
    host::PipeClient pipe;
    host::Event stopEvent{host::EventReset::Manual};
    std::uint8_t descriptorBytes[endpoint_pipe::kDescriptorBytes] = {};
    std::atomic<std::uint32_t> capability{1};
    std::uint64_t nonce = 0;
    std::uint64_t sequence = 0;
    host::Services &services;
    // Message buffers, made once so that the transfer loop never allocates.
    std::vector<std::uint8_t> liveRequest;
    std::vector<std::uint8_t> liveReply;
    std::vector<std::uint8_t> slotsRequest;
    std::vector<std::uint8_t> slotsReply;
    float appInputFrames[endpoint_pipe::kFramesPerMessage * 2] = {};

    bool silenceCondition(std::uint64_t word) const;
    std::uint64_t ownershipWord() const;
    void fail(std::uint32_t code);
    void latchSilence();
    void halt();
    // One request and its reply; false with errorCode set.
    bool exchange(std::uint32_t kind, quint32 timeoutMs, bool hello);
    // Fills the request of the link's protocol with the given operation.
    void prepare(endpoint_pipe::Operation operation, std::uint64_t marker, std::uint32_t slotMask);
    void dropQueued(std::uint32_t slotMask, bool returnToo);
    bool advanceMarker(std::uint64_t &issued);
    void transferLoop();
};

} // namespace zolv::platform
