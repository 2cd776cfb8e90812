/*
 * Builds one shared table of the linked library's C functions. Its initialisers are positional, so
 * they must stay in the field order of LspLibrary.
 */
#include "core/audio/modules/lsp_library.h"

namespace zolv::opensource {

const LspLibrary &installedLspLibrary()
{
    static const LspLibrary library{
        &zolv_lsp_create,    &zolv_lsp_destroy,         &zolv_lsp_process,  &zolv_lsp_latency,
        &zolv_lsp_tail,      &zolv_lsp_reset,           &zolv_lsp_parameter_count,
        &zolv_lsp_parameter, &zolv_lsp_set,             &zolv_lsp_get,      &zolv_lsp_validate,
        &zolv_lsp_set_path,  &zolv_lsp_mesh,            &zolv_lsp_profile_get,
        &zolv_lsp_profile_set,
    };
    return library;
}

} // namespace zolv::opensource
