#pragma once

#include "core/audio/engine/paths/input/input_capture.h"
#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/output/output_path.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

// One output binding: a mix sent to two channels (0-based) of one endpoint.
struct OutputBinding {
    QString endpointId; // Base64 of the endpoint id's UTF-8 bytes
    std::uint64_t mixKey = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::uint8_t mainMonitor = 0;
    std::uint8_t additionalMonitor = 0;
};

// One input binding: two channels of one capture endpoint feeding a source.
struct InputBinding {
    std::uint64_t sourceKey = 0;
    QString endpointId;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::uint8_t primary = 0; // the primary microphone input
};

// One output lane of a plan: the path, the mix it plays and its monitor flags.
struct OutputPlanEntry {
    OutputPath *path = nullptr;
    std::uint64_t mixKey = 0;
    std::uint8_t isMonitor = 0; // the main monitor lane
    std::uint8_t additionalMonitor = 0;
};

// The output paths of one output binding set. Kept alive by the engine record's output plan table
// under its key; the engine thread uses the current plan through a non-owning pointer.
struct OutputPlan {
    std::vector<OutputBinding> bindings;
    std::vector<std::shared_ptr<OutputPath>> paths; // binding order
    std::vector<OutputPlanEntry> lanes;              // at most 32, only for paths that started
};

// The input paths of one input binding set, one capture per distinct endpoint.
struct InputPlan {
    std::vector<InputBinding> bindings;
    std::uint8_t replacesDirectInput = 0;
    std::vector<std::shared_ptr<InputPath>> paths;
    std::vector<std::unique_ptr<InputCapture>> captures;
};

// An input plan between its checks and its posting: the path of every distinct endpoint, shared
// with the running plan or new and not yet started. The new ones are opened by
// WasapiAudio::openInputPaths on any thread; nothing else of the engine is reached from there.
struct PendingInputPlan {
    struct Endpoint {
        std::u16string id;
        std::shared_ptr<InputPath> path;
        bool fresh = false; // opened for this plan, not shared with the running one
    };
    std::shared_ptr<InputPlan> plan;
    std::vector<std::u16string> bindingEndpoints; // binding order
    std::vector<Endpoint> endpoints;              // distinct, first use order
    platform::host::Services *services = nullptr;
    platform::host::EndpointDevices *devices = nullptr;
    // Why the opening failed: the first failed path's result (0 while none failed).
    platform::host::HRESULT openFailure = 0;
};

// New paths of a binding change whose devices are opened off the control thread: made and
// configured by the refused change, opened by WasapiAudio::openDeferredPaths on any thread, then
// offered back to the engine, where the same change, run again, takes them instead of opening its
// own. Nothing else of the engine is reached from the opening thread; the engine must outlive the
// paths (their render threads read its mute bytes).
struct DeferredPathOpening {
    std::vector<std::shared_ptr<OutputPath>> outputs;
    std::vector<std::shared_ptr<InputPath>> inputs;
    platform::host::Services *services = nullptr;
    platform::host::EndpointDevices *devices = nullptr;

    bool empty() const { return outputs.empty() && inputs.empty(); }
};

} // namespace zolv::engine
