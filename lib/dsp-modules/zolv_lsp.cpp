// The exported C interface: argument checks and the no-throw boundary around Headless and the
// module metadata.

#include "lib/dsp-modules/zolv_lsp.h"

#include "lib/dsp-modules/headless.h"
#include "lib/dsp-modules/lsp_constants.h"
#include "lib/dsp-modules/module_metadata.h"
#include "lib/dsp-modules/module_types.h"
#include "lib/dsp-modules/unit_names.h"

#include <cstddef>
#include <utility>

using zolv::lsp::Headless;
using zolv::lsp::ModuleMetadata;
using zolv::lsp::PortMetadata;

// Callers compiled separately rely on these offsets, so a changed field or another pointer size
// stops the build here. item_count sits at 40 and ends at 44, leaving the final four of the 48
// bytes.
static_assert(sizeof(zolv_lsp_descriptor) == 48, "the descriptor record crosses the boundary");
static_assert(offsetof(zolv_lsp_descriptor, item_count) == 40, "the descriptor record layout");

namespace {

// The opaque handle is the Headless pointer itself under another type; zolv_lsp_create makes the
// opposite cast. Null stays null, so callers test the handle before they dereference the result.
Headless *headless(zolv_lsp_instance *handle)
{
    return reinterpret_cast<Headless *>(handle);
}

// Nothing may leave the library as an exception; a failure becomes the function's refusal value.
template <typename Result, typename Work>
Result guarded(Result refusal, Work &&work) noexcept
{
    try {
        // catch (...) also covers failed allocations, and the refusal is already held by value, so
        // returning it needs nothing from the failed work.
        return std::forward<Work>(work)();
    } catch (...) {
        return refusal;
    }
}

const ModuleMetadata *metadataOf(const char *typeId) noexcept
{
    // A throw during the lookup turns into null, which parameterPort and zolv_lsp_descriptor_count
    // both treat as having no parameters.
    return guarded<const ModuleMetadata *>(nullptr, [&] { return ModuleMetadata::find(typeId); });
}

// Parameter index of a type or instance: its control port, or null past the end.
const PortMetadata *parameterPort(const ModuleMetadata *metadata, std::uint32_t index)
{
    if (metadata == nullptr || index >= metadata->controls().size())
        return nullptr;
    // Two steps: controls() holds positions in ports(), so if its first entry is 4, parameter 0 is
    // ports()[4]. Parameter indexes therefore differ from port indexes.
    return &metadata->ports()[metadata->controls()[index]];
}

// Every field but the last four bytes, which belong to the caller.
std::int32_t writeDescriptor(const PortMetadata *port, zolv_lsp_descriptor *record)
{
    // On refusal the record is left untouched.
    if (port == nullptr || record == nullptr)
        return 0;
    // The text pointers are borrowed from the metadata's strings; the caller must not free them.
    record->id = port->id.c_str();
    record->name = port->name.c_str();
    record->unit = port->unit;
    record->flags = port->flags;
    record->minimum = port->minimum;
    record->maximum = port->maximum;
    record->default_value = port->defaultValue;
    record->step = port->step;
    record->item_count = static_cast<std::uint32_t>(port->items.size());
    return 1;
}

const char *itemText(const PortMetadata *port, std::uint32_t item)
{
    // The upper limit is the item_count that writeDescriptor reports for the same port.
    if (port == nullptr || item >= port->items.size())
        return nullptr;
    return port->items[item].c_str();
}

} // namespace

extern "C" {

uint32_t zolv_lsp_api_version(void)
{
    return zolv::lsp::kApiVersion;
}

uint32_t zolv_lsp_type_count(void)
{
    return zolv::lsp::kListedTypeCount;
}

// Valid indexes run from 0 to zolv_lsp_type_count() - 1. "oss.duck" does not appear here, although
// findModuleType knows it.
const char *zolv_lsp_type_id(uint32_t index)
{
    const zolv::lsp::ModuleType *type = zolv::lsp::listedType(index);
    return type != nullptr ? type->typeId : nullptr;
}

zolv_lsp_instance *zolv_lsp_create(const char *type_id, int32_t sample_rate,
                                   uint32_t max_block_frames)
{
    return guarded<zolv_lsp_instance *>(nullptr, [&] {
        // release hands ownership to the caller, who must give the handle back once through
        // zolv_lsp_destroy. Null means failure, whether create returned nothing or threw.
        return reinterpret_cast<zolv_lsp_instance *>(
            Headless::create(type_id, sample_rate, max_block_frames).release());
    });
}

void zolv_lsp_destroy(zolv_lsp_instance *handle)
{
    // Deleting null does nothing, so a handle from a failed create may be passed here.
    delete headless(handle);
}

int32_t zolv_lsp_process(zolv_lsp_instance *handle, const float *input, const float *sidechain,
                         float *output, uint32_t frames)
{
    return handle != nullptr ? headless(handle)->process(input, sidechain, output, frames) : 0;
}

uint32_t zolv_lsp_latency(zolv_lsp_instance *handle)
{
    // A null handle reports 0, the same answer as an instance without latency.
    return handle != nullptr ? headless(handle)->latency() : 0;
}

int64_t zolv_lsp_tail(zolv_lsp_instance *handle)
{
    return handle != nullptr ? headless(handle)->tail() : 0;
}

int32_t zolv_lsp_reset(zolv_lsp_instance *handle)
{
    // && stops at a null handle before the call is made, and the bool becomes 1 or 0 for C
    // callers; set, get and validate follow the same pattern.
    return handle != nullptr && headless(handle)->reset() ? 1 : 0;
}

uint64_t zolv_lsp_parameter_count(zolv_lsp_instance *handle)
{
    return handle != nullptr ? headless(handle)->metadata().controls().size() : 0;
}

int32_t zolv_lsp_parameter(zolv_lsp_instance *handle, uint32_t index, zolv_lsp_descriptor *record)
{
    if (handle == nullptr)
        return 0;
    // Shares parameterPort and writeDescriptor with zolv_lsp_descriptor_parameter, so both calls
    // number and fill parameters by the same rules.
    return writeDescriptor(parameterPort(&headless(handle)->metadata(), index), record);
}

const char *zolv_lsp_parameter_item(zolv_lsp_instance *handle, uint32_t index, uint32_t item)
{
    if (handle == nullptr)
        return nullptr;
    return itemText(parameterPort(&headless(handle)->metadata(), index), item);
}

int32_t zolv_lsp_set(zolv_lsp_instance *handle, const char *port_id, float value)
{
    return handle != nullptr && headless(handle)->set(port_id, value) ? 1 : 0;
}

int32_t zolv_lsp_get(zolv_lsp_instance *handle, const char *port_id, float *value)
{
    return handle != nullptr && headless(handle)->get(port_id, value) ? 1 : 0;
}

int32_t zolv_lsp_validate(zolv_lsp_instance *handle, const char *port_id, float value)
{
    return handle != nullptr && headless(handle)->validate(port_id, value) ? 1 : 0;
}

// The descriptor calls start from a type id and need no instance, so a host can list parameters
// before creating one.
uint32_t zolv_lsp_descriptor_count(const char *type_id)
{
    const ModuleMetadata *metadata = metadataOf(type_id);
    return metadata != nullptr ? static_cast<uint32_t>(metadata->controls().size()) : 0;
}

int32_t zolv_lsp_descriptor_parameter(const char *type_id, uint32_t index,
                                      zolv_lsp_descriptor *record)
{
    // A failed lookup passes through as null: parameterPort returns null for it, and
    // writeDescriptor then returns 0.
    return writeDescriptor(parameterPort(metadataOf(type_id), index), record);
}

const char *zolv_lsp_descriptor_item(const char *type_id, uint32_t index, uint32_t item)
{
    return itemText(parameterPort(metadataOf(type_id), index), item);
}

uint32_t zolv_lsp_descriptor_kind(const char *type_id, uint32_t index)
{
    const PortMetadata *port = parameterPort(metadataOf(type_id), index);
    // 0 stands both for an ordinary parameter and for a missing one; comparing the index with
    // zolv_lsp_descriptor_count tells them apart.
    return port != nullptr ? zolv::lsp::parameterKind(port->unit) : 0;
}

const char *zolv_lsp_unit_name(uint32_t unit)
{
    // Null is a normal answer for codes without a name, so callers must check before printing.
    return zolv::lsp::unitName(unit);
}

// LSP's LV2 build carries path ports, meshes and the matcher's profiles only in the private
// messages of its own user interface, so no hosted module has a path or mesh port and none is the
// matcher: these calls refuse, as the interface does for a module without such a port.

int32_t zolv_lsp_set_path(zolv_lsp_instance *, const char *, const char *)
{
    return 0;
}

uint32_t zolv_lsp_mesh(zolv_lsp_instance *, const char *, float *, uint32_t, uint32_t *, uint32_t *)
{
    // The output pointers are not written, so the caller's buffer and counts keep their earlier
    // contents.
    return 0;
}

uint64_t zolv_lsp_profile_get(zolv_lsp_instance *, uint32_t, uint32_t *, float *, uint32_t)
{
    return 0;
}

int32_t zolv_lsp_profile_set(zolv_lsp_instance *, uint32_t, const uint32_t *, const float *,
                             uint32_t)
{
    return 0;
}

} // extern "C"
