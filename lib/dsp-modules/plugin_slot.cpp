/*
 * Builds, runs and tears down one hosted LV2 instance whose ports all point into vectors the slot
 * owns. create sizes those vectors from the metadata's bindings, instantiates the module, connects
 * every port, activates it and runs it once on silence. From then on control values are changed in
 * place, audio ports are moved with connectAudio, and run processes a block. run resets the atom
 * buffers first, and latency reads what the module last wrote to its latency port. The metadata is
 * held by pointer, so it must outlive the slot.
 */
#include "lib/dsp-modules/plugin_slot.h"

#include "lib/dsp-modules/lsp_constants.h"
#include "lib/dsp-modules/lv2_world.h"

#include <lv2/atom/atom.h>

#include <dlfcn.h>

#include <cmath>
#include <set>
#include <string>

namespace zolv::lsp {

namespace {

// Keeps a module's shared object loaded for the rest of the process once an instance has been
// made from it. lilv unloads it with the last instance; LSP's modules leave memory behind on every
// unload, and loading again costs time on the next creation. Caller holds the world's lock.
void pinModuleLibrary(const LilvPlugin *plugin)
{
    static std::set<std::string> pinned;
    const LilvNode *library = lilv_plugin_get_library_uri(plugin);
    if (library == nullptr)
        return;
    char *path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr);
    if (path == nullptr)
        return;
    // RTLD_NOLOAD succeeds only for an object that is already loaded, so this must follow a
    // successful instantiation; RTLD_NODELETE then marks that object to stay. The set limits the
    // call to one per path.
    if (pinned.insert(path).second)
        dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    lilv_free(path);
}

} // namespace

std::unique_ptr<PluginSlot> PluginSlot::create(const ModuleMetadata &metadata, double sampleRate)
{
    Lv2World &lv2 = Lv2World::instance();
    auto slot = std::unique_ptr<PluginSlot>(new PluginSlot());
    slot->metadata_ = &metadata;
    slot->sequenceType_ = lv2.map(LV2_ATOM__Sequence);
    slot->chunkType_ = lv2.map(LV2_ATOM__Chunk);

    const std::vector<Lv2Binding> &bindings = metadata.bindings();
    // These sizes are final: the module is given raw addresses into the vectors below, and a later
    // resize would leave it with dangling ones.
    slot->values_.assign(bindings.size(), 0.0f);
    slot->atomBuffers_.resize(bindings.size());
    slot->settleBuffers_.resize(bindings.size());
    for (std::uint32_t index = 0; index < bindings.size(); ++index) {
        const Lv2Binding &binding = bindings[index];
        switch (binding.kind) {
        case Lv2PortKind::AudioInput:
        case Lv2PortKind::AudioOutput:
            slot->settleBuffers_[index].assign(kSettleFrames, 0.0f);
            break;
        case Lv2PortKind::AtomInput:
        case Lv2PortKind::AtomOutput:
            // Rounds up to whole 64-bit words: 4100 bytes become 513 words, or 4104 bytes.
            slot->atomBuffers_[index].assign((binding.atomBytes + 7) / 8, 0);
            slot->atomIndexes_.push_back(index);
            break;
        case Lv2PortKind::Latency:
            slot->latencyIndex_ = static_cast<std::int32_t>(index);
            // The latency port is a control port too, so it also needs its entry in values_.
            [[fallthrough]];
        case Lv2PortKind::ControlInput:
        case Lv2PortKind::ControlOutput:
            slot->values_[index] = binding.initialValue;
            break;
        }
    }

    {
        auto lock = lv2.lock();
        slot->instance_ = lilv_plugin_instantiate(metadata.plugin(), sampleRate, lv2.features());
        if (slot->instance_ != nullptr)
            pinModuleLibrary(metadata.plugin());
    }
    // The destructor of the unfinished slot sees a null instance_ and returns at once.
    if (slot->instance_ == nullptr)
        return nullptr;

    for (std::uint32_t index = 0; index < bindings.size(); ++index) {
        void *location = nullptr;
        switch (bindings[index].kind) {
        case Lv2PortKind::AudioInput:
        case Lv2PortKind::AudioOutput:
            location = slot->settleBuffers_[index].data();
            break;
        case Lv2PortKind::AtomInput:
        case Lv2PortKind::AtomOutput:
            location = slot->atomBuffers_[index].data();
            break;
        default:
            location = &slot->values_[index];
            break;
        }
        lilv_instance_connect_port(slot->instance_, index, location);
    }
    lilv_instance_activate(slot->instance_);
    slot->active_ = true;
    // The scratch buffers hold exactly kSettleFrames, so any longer run needs every audio port
    // moved by connectAudio first.
    slot->run(kSettleFrames);
    return slot;
}

PluginSlot::~PluginSlot()
{
    if (instance_ == nullptr)
        return;
    if (active_)
        lilv_instance_deactivate(instance_);
    Lv2World &lv2 = Lv2World::instance();
    auto lock = lv2.lock();
    lilv_instance_free(instance_);
}

void PluginSlot::connectAudio(std::uint32_t lv2Index, float *buffer)
{
    lilv_instance_connect_port(instance_, lv2Index, buffer);
}

// Needed before every run, because a module replaces the header of an output atom with the size
// and type of what it wrote.
void PluginSlot::prepareAtomBuffers()
{
    const std::vector<Lv2Binding> &bindings = metadata_->bindings();
    for (const std::uint32_t index : atomIndexes_) {
        if (bindings[index].kind == Lv2PortKind::AtomInput) {
            // An empty event sequence: nothing for the module's user-interface channel.
            auto *sequence = reinterpret_cast<LV2_Atom_Sequence *>(atomBuffers_[index].data());
            // An atom's size leaves out its own header, so an empty sequence still counts its
            // 8-byte body.
            sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
            sequence->atom.type = sequenceType_;
            sequence->body.unit = 0;
            sequence->body.pad = 0;
        } else {
            // The whole buffer is offered for the module to write into, as LV2 asks of hosts.
            auto *atom = reinterpret_cast<LV2_Atom *>(atomBuffers_[index].data());
            // A 4104-byte buffer is offered as 4096, the room left after the 8-byte atom header.
            atom->size = static_cast<std::uint32_t>(atomBuffers_[index].size() * 8 - sizeof(LV2_Atom));
            atom->type = chunkType_;
        }
    }
}

void PluginSlot::run(std::uint32_t frames)
{
    prepareAtomBuffers();
    lilv_instance_run(instance_, frames);
}

std::uint32_t PluginSlot::latency() const
{
    if (latencyIndex_ < 0)
        return 0;
    const float frames = values_[static_cast<std::size_t>(latencyIndex_)];
    // NaN, infinity and negative reports count as no latency, which also keeps lround and the
    // unsigned cast in range; 63.6 gives 64.
    if (!std::isfinite(frames) || frames <= 0.0f)
        return 0;
    return static_cast<std::uint32_t>(std::lround(frames));
}

} // namespace zolv::lsp
