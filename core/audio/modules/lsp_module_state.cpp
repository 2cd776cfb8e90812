// The saved state of LspModule: saveState and restoreState.

#include "core/audio/modules/lsp_module.h"

#include "core/audio/modules/lsp_module_impl.h"

namespace zolv::opensource {

// Collects every port in index order, "bypass" included, then the type's profile slots. One failed
// read gives an empty array, so a partial state is never returned.
QByteArray LspModule::saveState() const
{
    const Impl &m = *d;
    if (!m.instance)
        return {};
    zolv_lsp_instance *handle = m.instance.get();
    LspStateBlob blob;
    blob.typeId = m.typeId;
    const std::uint64_t count = m.library->parameterCount(handle);
    for (std::uint32_t index = 0; index < count; ++index) {
        zolv_lsp_descriptor record{};
        float value = 0.0f;
        if (m.library->parameter(handle, index, &record) != 1 || record.id == nullptr
            || m.library->get(handle, record.id, &value) != 1)
            return {};
        blob.parameters.push_back({record.id, value});
    }
    blob.profiles.resize(lspProfileCount(m.typeId));
    for (std::uint32_t index = 0; index < blob.profiles.size(); ++index) {
        if (!m.readProfile(handle, index, blob.profiles[index]))
            return {};
    }
    return blob.write();
}

bool LspModule::restoreState(const QByteArray &state, QByteArray &error)
{
    Impl &m = *d;
    const char *invalid = "Invalid LSP state/type/parameter";
    if (!m.instance) {
        error = invalid;
        return false;
    }
    const std::optional<LspStateBlob> blob =
        LspStateBlob::read(state, m.typeId, m.library->parameterCount(m.instance.get()));
    if (!blob) {
        error = invalid;
        return false;
    }

    // The replacement is a module of its own, prepared from the saved values in saved order.
    LspModule replacement(m.typeId, blob->parameters, {}, *m.library);
    // Its own state is empty, so this prepare does not call restoreState again. Ports missing from
    // the saved list keep the new instance's own values, not the running ones.
    if (!replacement.prepare(m.format, error))
        return false;
    Impl &next = *replacement.d;
    for (std::uint32_t index = 0; index < blob->profiles.size(); ++index) {
        const LspProfileRecord &profile = blob->profiles[index];
        if (!profile.empty() && !next.installProfile(next.instance.get(), index, profile)) {
            error = invalid;
            return false;
        }
    }
    // prepare primed the instance before the profiles were in, so types with profile slots need
    // another silent block and reset.
    if (!blob->profiles.empty() && !next.prime(next.instance.get(), false)) {
        error = invalid;
        return false;
    }

    // Only the instance moves over. The move empties the replacement's handle, so its destructor
    // does not destroy what now runs here.
    m.instance = std::move(next.instance);
    m.updateTiming();
    // The sequence advances by one, but the position stays, unlike in applyParameters.
    ++m.timing.lastSequence;
    return true;
}

} // namespace zolv::opensource
