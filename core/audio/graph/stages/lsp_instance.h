#pragma once

#include "lib/dsp-modules/zolv_lsp.h"

#include <memory>

namespace zolv::session::graph {

struct LspInstanceDeleter {
    void operator()(zolv_lsp_instance *instance) const { zolv_lsp_destroy(instance); }
};

// An owned instance of the DSP-module library; destroyed with zolv_lsp_destroy.
using LspInstance = std::unique_ptr<zolv_lsp_instance, LspInstanceDeleter>;

} // namespace zolv::session::graph
