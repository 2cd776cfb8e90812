/*
 * Loads the installed LV2 bundles into one lilv world and gives the rest of the library what it
 * needs to read them: ready-made vocabulary nodes, plug-in lookup and URI mapping. Two mutexes
 * split the work. The one behind lock() is taken by callers around lilv calls, while the URID
 * table guards itself, so a module may call map while its creator holds lock(). The host features
 * point back into the single world object, which therefore has to stay at one address.
 */
#include "lib/dsp-modules/lv2_world.h"

#include <lv2/atom/atom.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>

namespace zolv::lsp {

Lv2World &Lv2World::instance()
{
    // Deliberately never freed: instances may outlive static destruction.
    static Lv2World *const world = new Lv2World();
    return *world;
}

// Runs inside the static initialisation in instance(), so other threads wait until it returns and
// lock() is not needed here.
Lv2World::Lv2World()
{
    world_ = lilv_world_new();
    lilv_world_load_all(world_);

    auto uri = [this](const char *text) { return lilv_new_uri(world_, text); };
    vocabulary_.inputPort = uri(LV2_CORE__InputPort);
    vocabulary_.outputPort = uri(LV2_CORE__OutputPort);
    vocabulary_.audioPort = uri(LV2_CORE__AudioPort);
    vocabulary_.controlPort = uri(LV2_CORE__ControlPort);
    vocabulary_.atomPort = uri(LV2_ATOM__AtomPort);
    vocabulary_.designation = uri(LV2_CORE__designation);
    vocabulary_.enabled = uri(LV2_CORE__enabled);
    vocabulary_.toggled = uri(LV2_CORE__toggled);
    vocabulary_.integer = uri(LV2_CORE__integer);
    vocabulary_.enumeration = uri(LV2_CORE__enumeration);
    vocabulary_.logarithmic = uri(LV2_PORT_PROPS__logarithmic);
    vocabulary_.strictBounds = uri(LV2_PORT_PROPS__hasStrictBounds);
    vocabulary_.reportsLatency = uri(LV2_CORE__reportsLatency);
    vocabulary_.connectionOptional = uri(LV2_CORE__connectionOptional);
    vocabulary_.unit = uri(LV2_UNITS__unit);
    vocabulary_.unitSymbol = uri(LV2_UNITS__symbol);
    vocabulary_.minimumSize = uri(LV2_RESIZE_PORT__minimumSize);
    vocabulary_.portNotification = uri(LV2_UI__portNotification);
    vocabulary_.portIndex = uri(LV2_UI__portIndex);
    vocabulary_.protocol = uri(LV2_UI__protocol);
    vocabulary_.peakProtocol = uri(LV2_UI__peakProtocol);

    uridMap_.handle = this;
    uridMap_.map = &Lv2World::mapCallback;
    uridUnmap_.handle = this;
    uridUnmap_.unmap = &Lv2World::unmapCallback;
    mapFeature_.URI = LV2_URID__map;
    mapFeature_.data = &uridMap_;
    unmapFeature_.URI = LV2_URID__unmap;
    unmapFeature_.data = &uridUnmap_;
    features_[0] = &mapFeature_;
    features_[1] = &unmapFeature_;
    // The null entry ends the list, as LV2 hosts must provide.
    features_[2] = nullptr;
}

std::unique_lock<std::mutex> Lv2World::lock()
{
    return std::unique_lock<std::mutex>(mutex_);
}

const LilvPlugin *Lv2World::findPlugin(const std::string &uri) const
{
    LilvNode *node = lilv_new_uri(world_, uri.c_str());
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    // The node serves only as a search key; the plug-in found belongs to the world and stays valid
    // after this.
    lilv_node_free(node);
    return plugin;
}

LV2_URID Lv2World::map(const char *uri)
{
    if (uri == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(uridMutex_);
    const auto found = urids_.find(uri);
    if (found != urids_.end())
        return found->second;
    uris_.emplace_back(uri);
    // Taken after the append, so the first URI gets 1 and sits at index 0; 0 stays free to mean
    // "no URID".
    const auto urid = static_cast<LV2_URID>(uris_.size());
    urids_.emplace(uris_.back(), urid);
    return urid;
}

LV2_URID Lv2World::mapCallback(LV2_URID_Map_Handle handle, const char *uri)
{
    return static_cast<Lv2World *>(handle)->map(uri);
}

const char *Lv2World::unmapCallback(LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    auto *self = static_cast<Lv2World *>(handle);
    std::lock_guard<std::mutex> guard(self->uridMutex_);
    // URIDs run from 1 to the number of stored texts; anything else has no text.
    if (urid == 0 || urid > self->uris_.size())
        return nullptr;
    return self->uris_[urid - 1].c_str();
}

} // namespace zolv::lsp
