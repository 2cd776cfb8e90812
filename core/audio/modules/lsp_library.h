#pragma once

#include "lib/dsp-modules/zolv_lsp.h"

#include <cstdint>

// The instance functions of the DSP-module library that the LSP modules call, as a table, so that
// a module runs over the installed library or over a stand-in with the same C interface (the
// tests use one that has meshes, paths and matcher profiles). Any thread.

namespace zolv::opensource {

struct LspLibrary {
    zolv_lsp_instance *(*create)(const char *typeId, std::int32_t sampleRate, std::uint32_t maxBlockFrames);
    void (*destroy)(zolv_lsp_instance *handle);
    std::int32_t (*process)(zolv_lsp_instance *handle, const float *input, const float *sidechain,
                            float *output, std::uint32_t frames);
    std::uint32_t (*latency)(zolv_lsp_instance *handle);
    std::int64_t (*tail)(zolv_lsp_instance *handle);
    std::int32_t (*reset)(zolv_lsp_instance *handle);
    std::uint64_t (*parameterCount)(zolv_lsp_instance *handle);
    std::int32_t (*parameter)(zolv_lsp_instance *handle, std::uint32_t index, zolv_lsp_descriptor *record);
    std::int32_t (*set)(zolv_lsp_instance *handle, const char *portId, float value);
    std::int32_t (*get)(zolv_lsp_instance *handle, const char *portId, float *value);
    std::int32_t (*validate)(zolv_lsp_instance *handle, const char *portId, float value);
    std::int32_t (*setPath)(zolv_lsp_instance *handle, const char *portId, const char *path);
    std::uint32_t (*mesh)(zolv_lsp_instance *handle, const char *portId, float *buffer,
                          std::uint32_t capacity, std::uint32_t *buffers, std::uint32_t *items);
    std::uint64_t (*profileGet)(zolv_lsp_instance *handle, std::uint32_t index, std::uint32_t *header,
                                float *data, std::uint32_t capacity);
    std::int32_t (*profileSet)(zolv_lsp_instance *handle, std::uint32_t index, const std::uint32_t *header,
                               const float *data, std::uint32_t count);
};

// The library the program is linked with.
const LspLibrary &installedLspLibrary();

// Owns one library instance and destroys it through its library.
class LspInstance
{
public:
    LspInstance() = default;
    LspInstance(const LspLibrary &library, zolv_lsp_instance *handle) : library_(&library), handle_(handle) {}
    ~LspInstance() { destroy(); }

    LspInstance(LspInstance &&other) noexcept : library_(other.library_), handle_(other.handle_)
    {
        other.handle_ = nullptr;
    }
    LspInstance &operator=(LspInstance &&other) noexcept
    {
        if (this != &other) {
            destroy();
            library_ = other.library_;
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    LspInstance(const LspInstance &) = delete;
    LspInstance &operator=(const LspInstance &) = delete;

    zolv_lsp_instance *get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void destroy()
    {
        if (handle_ != nullptr)
            library_->destroy(handle_);
        handle_ = nullptr;
    }

    const LspLibrary *library_ = nullptr;
    zolv_lsp_instance *handle_ = nullptr;
};

} // namespace zolv::opensource
