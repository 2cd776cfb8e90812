#include "core/audio/denoise/rnnoise_adapter.h"

#include "core/audio/denoise/denoise_constants.h"

#include "rnnoise_module_environment.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace zolv::audio {

namespace {

// The module is the RNNoise v0.2 build pinned by digest; its state is this size (it exports no size
// query: `rnnoise_create` allocates exactly this many bytes).
constexpr std::size_t kStateBytes = 32408;
constexpr std::size_t kRnnoiseFrameBytes = kRnnoiseFrameSize * sizeof(float);
constexpr std::uint32_t kScratchAlignment = 16;

// The module's exports under their minified names.
inline std::uint32_t moduleMalloc(Z_rnnoise_instance_t* m, std::uint32_t bytes) { return Z_rnnoiseZ_e(m, bytes); }
inline void moduleFree(Z_rnnoise_instance_t* m, std::uint32_t address) { Z_rnnoiseZ_f(m, address); }
inline void moduleInitState(Z_rnnoise_instance_t* m, std::uint32_t state) { Z_rnnoiseZ_g(m, state, 0); }
inline float moduleProcessFrame(Z_rnnoise_instance_t* m, std::uint32_t state, std::uint32_t out, std::uint32_t in)
{
    return Z_rnnoiseZ_j(m, state, out, in);
}

void initialiseRuntimeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        wasm_rt_init();
        Z_rnnoise_init_module();
    });
}

// The library's initial state, made once per process; every later initialisation copies it. The
// state holds only addresses of the module's static weights, identical in every instance.
std::array<std::uint8_t, kStateBytes>& initialStateTemplate();

} // namespace

struct RnnoiseState {
    std::uint8_t bytes[kStateBytes];
};

struct RnnoiseModuleInstance {
    Z_rnnoise_instance_t instance{};
    Z_a_instance_t environment{};
    std::uint32_t stateAddress = 0;
    std::uint32_t inputAddress = 0;
    std::uint32_t outputAddress = 0;

    RnnoiseModuleInstance()
    {
        initialiseRuntimeOnce();
        environment.module = &instance;
        Z_rnnoise_instantiate(&instance, &environment);
        Z_rnnoiseZ_d(&instance); // static constructors
        const std::uint32_t block =
            moduleMalloc(&instance, kStateBytes + 2 * kRnnoiseFrameBytes + 2 * kScratchAlignment);
        if (block == 0) {
            zolv_rnnoise_release_instance(&instance);
            throw std::bad_alloc();
        }
        const auto align = [](std::uint32_t a) { return (a + kScratchAlignment - 1) & ~(kScratchAlignment - 1); };
        stateAddress = align(block);
        inputAddress = align(stateAddress + kStateBytes);
        outputAddress = inputAddress + kRnnoiseFrameBytes;
    }
    ~RnnoiseModuleInstance() { zolv_rnnoise_release_instance(&instance); }

    std::uint8_t* at(std::uint32_t address) noexcept { return instance.w2c_c.data + address; }
};

namespace {

std::array<std::uint8_t, kStateBytes>& initialStateTemplate()
{
    static std::array<std::uint8_t, kStateBytes> bytes{};
    static std::once_flag once;
    std::call_once(once, [] {
        RnnoiseModuleInstance bootstrap;
        std::memset(bootstrap.at(bootstrap.stateAddress), 0, kStateBytes);
        moduleInitState(&bootstrap.instance, bootstrap.stateAddress);
        std::memcpy(bytes.data(), bootstrap.at(bootstrap.stateAddress), kStateBytes);
    });
    return bytes;
}

} // namespace

std::unique_ptr<RnnoiseRunner> RnnoiseRunner::create()
{
    initialStateTemplate();
    std::unique_ptr<RnnoiseRunner> runner(new RnnoiseRunner(std::make_unique<RnnoiseModuleInstance>()));
    // Each instance has a memory of its own, whose working pages and first-use tables its first
    // frames touch: they run here, on a scratch state, and not on the audio thread. A tone, not
    // silence, on which the library skips its network.
    const auto scratch = std::make_unique<RnnoiseState>();
    initRnnoiseState(*scratch);
    std::array<float, kRnnoiseFrameSize> tone{};
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 1000.0f * float(std::sin(0.13 * double(i)));
    std::array<float, kRnnoiseFrameSize> output{};
    for (int frame = 0; frame < 2; ++frame)
        runner->processFrame(*scratch, output.data(), tone.data());
    return runner;
}

RnnoiseRunner::RnnoiseRunner(std::unique_ptr<RnnoiseModuleInstance> module) : module_(std::move(module)) {}

RnnoiseRunner::~RnnoiseRunner() = default;

float RnnoiseRunner::processFrame(RnnoiseState& state, float* output, const float* input) noexcept
{
    RnnoiseModuleInstance& m = *module_;
    std::memcpy(m.at(m.stateAddress), state.bytes, kStateBytes);
    std::memcpy(m.at(m.inputAddress), input, kRnnoiseFrameBytes);
    const float voiceProbability = moduleProcessFrame(&m.instance, m.stateAddress, m.outputAddress, m.inputAddress);
    std::memcpy(output, m.at(m.outputAddress), kRnnoiseFrameBytes);
    std::memcpy(state.bytes, m.at(m.stateAddress), kStateBytes);
    return voiceProbability;
}

std::size_t rnnoiseStateSize() noexcept
{
    return kStateBytes;
}

RnnoiseState* allocateRnnoiseState() noexcept
{
    try {
        initialStateTemplate();
    } catch (...) {
        return nullptr;
    }
    return static_cast<RnnoiseState*>(std::calloc(1, sizeof(RnnoiseState)));
}

void initRnnoiseState(RnnoiseState& state) noexcept
{
    std::memcpy(state.bytes, initialStateTemplate().data(), kStateBytes);
}

void copyRnnoiseState(RnnoiseState& destination, const RnnoiseState& source) noexcept
{
    std::memcpy(destination.bytes, source.bytes, kStateBytes);
}

void freeRnnoiseState(RnnoiseState* state) noexcept
{
    std::free(state);
}

void primeRnnoiseOnce(RnnoiseRunner& runner, RnnoiseState& state) noexcept
{
    static std::once_flag once;
    std::call_once(once, [&] {
        std::array<float, kRnnoiseFrameSize> silence{};
        std::array<float, kRnnoiseFrameSize> output{};
        runner.processFrame(state, output.data(), silence.data());
    });
}

} // namespace zolv::audio
