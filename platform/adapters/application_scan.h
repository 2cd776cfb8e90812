#pragma once

#include "platform/adapters/process_identity.h"
#include "platform/host/desktop/top_level_windows.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Which render endpoints exist, which audio sessions play on them for which process, and which
// applications a user could pick as a capture source; read from the installed host system without
// opening any stream. Nothing is kept between calls.

namespace zolv::platform {

struct RenderEndpointEntry {
    std::u16string id;
    std::u16string friendlyName; // the id when the name cannot be read

    bool operator==(const RenderEndpointEntry &) const = default;
};

struct AudioSessionEntry {
    std::uint32_t pid = 0;
    bool active = false;
    std::u16string endpointId;
    // Filled only where the session is pinned to one process.
    std::u16string imagePath;
    std::uint64_t creationTime = 0;
    std::u16string sessionInstanceId;

    bool operator==(const AudioSessionEntry &) const = default;
};

struct ProcessCandidate {
    std::uint32_t pid = 0;          // the tree root
    std::u16string name;            // its executable file name, case kept
    std::u16string app;             // display name of a known player
    bool recognized = false;
    bool audioSession = false;
    bool activeSession = false;
    bool foreign = false;           // neither this engine, nor its ancestor, nor a product image
    std::uint32_t sessionPid = 0;
    std::u16string imagePath;
    std::uint64_t creationTime = 0;
    bool guiApplication = false;
    bool helper = false;
    std::uint32_t applicationPid = 0;

    bool operator==(const ProcessCandidate &) const = default;
};

// The fixed accumulator of the top-level window walk: the callback never allocates.
struct WindowProcessList {
    static constexpr std::uint32_t kCapacity = 4096;
    static constexpr std::uint32_t kMaximumVisited = 16384;
    struct Entry {
        std::uint32_t pid;
        std::uint64_t creationTime;
    };
    std::array<Entry, kCapacity> entries;
    std::uint32_t count;
    std::uint32_t visited;
    bool truncated;
    // Where the callback reads window and process facts.
    const host::TopLevelWindows *windows;
    const host::ProcessSystem *processes;
};

using ProcessIdentities = std::unordered_map<std::uint32_t, ProcessIdentity>;
using WindowCreationTimes = std::unordered_map<std::uint32_t, std::uint64_t>;

std::vector<RenderEndpointEntry> listRenderEndpoints();
std::u16string liveVirtualEndpointId();
bool cachedLiveVirtualEndpointId();
std::vector<AudioSessionEntry> listApplicationAudioSessions(bool activeOnly, std::u16string_view exemptEndpointId = {},
                                                            std::vector<std::u16string> *inventoriedEndpoints = nullptr,
                                                            bool *complete = nullptr);
std::vector<ProcessCandidate> enumerateApplicationProcesses();

// The display name of a known music player by its executable file name (compared lower-cased and
// exactly); empty for any other program.
std::u16string knownPlayerName(std::u16string_view fileName);
// The sorted candidate list; `identities` may lose entries whose window creation time disagrees.
std::vector<ProcessCandidate> assembleProcessCandidates(const ProcessSnapshot &snapshot,
                                                        const std::vector<AudioSessionEntry> &sessions,
                                                        std::uint32_t ownPid, ProcessIdentities &identities,
                                                        const WindowCreationTimes &windows);
// The window walk's callback: true to go on.
bool collectWindowProcess(host::WindowHandle window, WindowProcessList &list);

} // namespace zolv::platform
