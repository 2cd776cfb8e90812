/*
 * Turns the LV2 description of a hosted module into the port list the library exposes, plus a
 * binding for each LV2 port. find() picks the slot of the type and lets one thread build it;
 * build() holds the lilv lock while readPorts() walks the ports, then derives the control list and
 * the sorted identifier index. Bindings are indexed by LV2 port and exposed ports by their own
 * position, so hidden ports make the two numberings drift apart; exposedPort and lv2Index
 * translate between them. Once built, lookups read plain vectors and need no lock.
 */
#include "lib/dsp-modules/module_metadata.h"

#include "lib/dsp-modules/lsp_constants.h"
#include "lib/dsp-modules/lv2_world.h"
#include "lib/dsp-modules/signal_guards.h"
#include "lib/dsp-modules/unit_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace zolv::lsp {

namespace {

constexpr const char *kLspLv2UriPrefix = "http://lsp-plug.in/plugins/lv2/";

// Band ports of a banded module end in "_<band>"; the band type port begins with "ft_" and
// switches the band off at 0.
constexpr std::string_view kBandTypePrefix = "ft_";
constexpr float kBandTypeOff = 0.0f;
// The equaliser's filter selector pages through the bands eight at a time, one item per page.
constexpr std::string_view kFilterSelectorId = "fsel";
constexpr std::uint32_t kBandsPerSelectorPage = 8;

// Owns a node that lilv hands over.
struct NodeHolder {
    LilvNode *node = nullptr;
    explicit NodeHolder(LilvNode *owned = nullptr) : node(owned) {}
    // Freeing null is allowed in lilv, so a holder for a property the port lacks needs no check.
    ~NodeHolder() { lilv_node_free(node); }
    NodeHolder(const NodeHolder &) = delete;
    NodeHolder &operator=(const NodeHolder &) = delete;
};

// Accepts integer nodes as well as floats, because metadata may write a bound as 1 or 1.0. A
// missing node or one of another type, such as a string, gives the fallback.
float nodeFloat(const LilvNode *node, float fallback)
{
    if (node == nullptr || !(lilv_node_is_float(node) || lilv_node_is_int(node)))
        return fallback;
    return lilv_node_as_float(node);
}

// The band number of a port identifier of the form "<field>_<band>", or -1.
long bandNumber(std::string_view id)
{
    // The last underscore counts, so "a_1_3" gives 3. "ft_12" gives 12, while "g_in", "x_" and
    // "x_3a" give -1: the whole rest of the text has to be a number.
    const std::size_t separator = id.rfind('_');
    if (separator == std::string_view::npos || separator + 1 >= id.size())
        return -1;
    long band = -1;
    const char *first = id.data() + separator + 1;
    const char *last = id.data() + id.size();
    const auto [end, error] = std::from_chars(first, last, band);
    return (error == std::errc() && end == last) ? band : -1;
}

// Collects the LV2 port indexes for which a UI of the plug-in requests notifications with the peak
// protocol; readPorts() marks those meters with kFlagPeak. The information hangs on the UI
// descriptions, not on the ports, so it is gathered once before the port walk. A port named by
// several UIs appears once in the set.
std::set<std::uint32_t> peakMeterIndexes(Lv2World &lv2, const LilvPlugin *plugin)
{
    const Lv2World::Vocabulary &words = lv2.vocabulary();
    std::set<std::uint32_t> indexes;
    LilvUIs *uis = lilv_plugin_get_uis(plugin);
    LILV_FOREACH (uis, uiIt, uis) {
        const LilvNode *ui = lilv_ui_get_uri(lilv_uis_get(uis, uiIt));
        LilvNodes *notifications = lilv_world_find_nodes(lv2.world(), ui, words.portNotification,
                                                         nullptr);
        LILV_FOREACH (nodes, it, notifications) {
            const LilvNode *notification = lilv_nodes_get(notifications, it);
            // lilv_world_get returns a new node that the caller frees, hence the holders; the
            // notification itself belongs to the collection.
            NodeHolder protocol(lilv_world_get(lv2.world(), notification, words.protocol, nullptr));
            NodeHolder index(lilv_world_get(lv2.world(), notification, words.portIndex, nullptr));
            // The sign is checked before the cast, which would turn -1 into 4294967295.
            if (protocol.node != nullptr && index.node != nullptr
                && lilv_node_equals(protocol.node, words.peakProtocol)
                && lilv_node_is_int(index.node) && lilv_node_as_int(index.node) >= 0)
                indexes.insert(static_cast<std::uint32_t>(lilv_node_as_int(index.node)));
        }
        lilv_nodes_free(notifications);
    }
    lilv_uis_free(uis);
    return indexes;
}

// A unit is either a URI from the units vocabulary or a node described in place, which is
// recognised by its symbol. The URI case is tested first because only a described unit is expected
// to carry a symbol of its own. A port without a unit, or a described unit without a string
// symbol, gives kUnitNone.
std::uint32_t portUnit(Lv2World &lv2, const LilvPlugin *plugin, const LilvPort *port)
{
    NodeHolder unit(lilv_port_get(plugin, port, lv2.vocabulary().unit));
    if (unit.node == nullptr)
        return kUnitNone;
    if (lilv_node_is_uri(unit.node))
        return unitCodeForLv2Unit(lilv_node_as_uri(unit.node));
    NodeHolder symbol(lilv_world_get(lv2.world(), unit.node, lv2.vocabulary().unitSymbol, nullptr));
    if (symbol.node == nullptr || !lilv_node_is_string(symbol.node))
        return kUnitNone;
    return unitCodeForSymbol(lilv_node_as_string(symbol.node));
}

std::vector<std::string> enumerationItems(const LilvPlugin *plugin, const LilvPort *port)
{
    std::vector<std::pair<float, std::string>> points;
    LilvScalePoints *scalePoints = lilv_port_get_scale_points(plugin, port);
    LILV_FOREACH (scale_points, it, scalePoints) {
        const LilvScalePoint *point = lilv_scale_points_get(scalePoints, it);
        const LilvNode *label = lilv_scale_point_get_label(point);
        points.emplace_back(nodeFloat(lilv_scale_point_get_value(point), 0.0f),
                            label != nullptr ? lilv_node_as_string(label) : "");
    }
    // Labels were copied into strings above, so the points can go before sorting.
    lilv_scale_points_free(scalePoints);
    // lilv does not keep the order of the metadata; item i stands for the value minimum + i.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> items;
    items.reserve(points.size());
    for (auto &point : points)
        items.push_back(std::move(point.second));
    return items;
}

// Guards the metadata of one type. Null after the flag is set means that the build failed, and
// that answer stays.
struct ModuleMetadataSlot {
    std::once_flag once;
    std::unique_ptr<ModuleMetadata> metadata;
};

} // namespace

// Applies this port's own flags and range, so the result follows any later change to maximum, as
// in the selector case of readPorts().
float PortMetadata::limit(float value) const
{
    return limitValue(flags, minimum, maximum, value);
}

// The caller must not hold Lv2World::lock(): the first call for a type takes that non-recursive
// mutex in build() and would deadlock.
const ModuleMetadata *ModuleMetadata::find(const char *typeId)
{
    const ModuleType *type = findModuleType(typeId);
    if (type == nullptr)
        return nullptr;
    static std::array<ModuleMetadataSlot, kModuleTypeCount> metadataSlots;
    ModuleMetadataSlot &slot = metadataSlots[moduleTypeSlot(*type)];
    // A null result counts as a completed call, so a module not found at the first lookup stays
    // unknown until the process ends. Other threads asking for the same type wait here until the
    // build is done.
    std::call_once(slot.once, [&] { slot.metadata = build(*type); });
    return slot.metadata.get();
}

std::int32_t ModuleMetadata::findPort(const char *id) const
{
    if (id == nullptr)
        return -1;
    // strcmp orders by unsigned character, as std::string does in the sort of build(); the search
    // relies on both orders agreeing. For equal identifiers it lands on the port that comes first
    // in ports_.
    const auto found = std::lower_bound(byId_.begin(), byId_.end(), id,
                                        [this](std::uint32_t index, const char *wanted) {
                                            return std::strcmp(ports_[index].id.c_str(), wanted) < 0;
                                        });
    // The search yields the first identifier not below the wanted one: looking for "b" among "a"
    // and "c" stops at "c", so equality still has to be tested.
    if (found == byId_.end() || ports_[*found].id != id)
        return -1;
    return static_cast<std::int32_t>(*found);
}

std::unique_ptr<ModuleMetadata> ModuleMetadata::build(const ModuleType &type)
{
    Lv2World &lv2 = Lv2World::instance();
    // Held until the function returns, because readPorts() reads lilv without taking the lock
    // itself.
    auto lock = lv2.lock();
    const LilvPlugin *plugin = lv2.findPlugin(std::string(kLspLv2UriPrefix) + type.hostedPluginId);
    if (plugin == nullptr)
        return nullptr;

    auto metadata = std::unique_ptr<ModuleMetadata>(new ModuleMetadata());
    // Both pointers must be set before readPorts(), which takes the band limit from the type and
    // the ports from the plug-in.
    metadata->type_ = &type;
    metadata->plugin_ = plugin;
    if (!metadata->readPorts())
        return nullptr;

    // ports_ is complete from here on, so the positions stored in both lists stay valid. Audio
    // ports and meters are left out of controls_ but can still be found by identifier.
    for (std::uint32_t i = 0; i < metadata->ports_.size(); ++i) {
        const std::uint32_t role = metadata->ports_[i].role;
        if (role == kRoleControl || role == kRoleBypass)
            metadata->controls_.push_back(i);
        metadata->byId_.push_back(i);
    }
    std::stable_sort(metadata->byId_.begin(), metadata->byId_.end(),
                     [&ports = metadata->ports_](std::uint32_t a, std::uint32_t b) {
                         return ports[a].id < ports[b].id;
                     });
    return metadata;
}

// Gives each LV2 port a binding and appends the visible ones to ports_ in LV2 order. Atom ports,
// the latency output and bands beyond the limit keep exposedPort at -1. Returns false at the first
// port that is neither atom, audio nor control, and build() then drops the whole description. The
// caller holds the lilv lock.
bool ModuleMetadata::readPorts()
{
    Lv2World &lv2 = Lv2World::instance();
    const Lv2World::Vocabulary &words = lv2.vocabulary();
    const std::set<std::uint32_t> peakMeters = peakMeterIndexes(lv2, plugin_);
    const std::uint32_t portCount = lilv_plugin_get_num_ports(plugin_);
    // Sized once up front, so the reference taken in each round stays valid and unexposed ports
    // have an entry too.
    bindings_.resize(portCount);

    for (std::uint32_t index = 0; index < portCount; ++index) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin_, index);
        const bool input = lilv_port_is_a(plugin_, port, words.inputPort);
        Lv2Binding &binding = bindings_[index];

        if (lilv_port_is_a(plugin_, port, words.atomPort)) {
            binding.kind = input ? Lv2PortKind::AtomInput : Lv2PortKind::AtomOutput;
            NodeHolder size(lilv_port_get(plugin_, port, words.minimumSize));
            const int bytes = size.node != nullptr && lilv_node_is_int(size.node)
                                  ? lilv_node_as_int(size.node)
                                  : 0;
            // A missing or negative size becomes 0 and is then raised to the minimum: 4096 gives
            // 8192, while 65536 is kept.
            binding.atomBytes = std::max(static_cast<std::uint32_t>(std::max(bytes, 0)),
                                         kMinAtomBufferBytes);
            continue;
        }
        const bool audio = lilv_port_is_a(plugin_, port, words.audioPort);
        if (!audio && !lilv_port_is_a(plugin_, port, words.controlPort))
            return false; // a kind of port this library cannot feed

        PortMetadata meta;
        meta.id = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
        {
            NodeHolder name(lilv_port_get_name(plugin_, port));
            meta.name = name.node != nullptr ? lilv_node_as_string(name.node) : meta.id;
        }
        meta.lv2Index = index;

        if (audio) {
            binding.kind = input ? Lv2PortKind::AudioInput : Lv2PortKind::AudioOutput;
            meta.role = input ? kRoleAudioInput : kRoleAudioOutput;
            meta.flags = input ? 0u : static_cast<std::uint32_t>(kFlagOutput);
            // Read before the append, so it is the index the port is about to get.
            binding.exposedPort = static_cast<std::int32_t>(ports_.size());
            ports_.push_back(std::move(meta));
            continue;
        }

        LilvNode *defaultNode = nullptr;
        LilvNode *minimumNode = nullptr;
        LilvNode *maximumNode = nullptr;
        // The three nodes are handed over to the caller and stay null where the metadata gives no
        // value; the default then falls back to the minimum.
        lilv_port_get_range(plugin_, port, &defaultNode, &minimumNode, &maximumNode);
        meta.minimum = nodeFloat(minimumNode, 0.0f);
        meta.maximum = nodeFloat(maximumNode, 0.0f);
        meta.defaultValue = nodeFloat(defaultNode, meta.minimum);
        lilv_node_free(defaultNode);
        lilv_node_free(minimumNode);
        lilv_node_free(maximumNode);
        // Stored in LV2 terms before the bypass branch turns the default round. Hidden control
        // ports keep this value too, unless a later branch replaces it.
        binding.initialValue = meta.defaultValue;

        // Leaves before anything is appended: the latency output gets a binding but is not listed
        // as a meter.
        if (!input && lilv_port_has_property(plugin_, port, words.reportsLatency)) {
            binding.kind = Lv2PortKind::Latency;
            continue;
        }
        binding.kind = input ? Lv2PortKind::ControlInput : Lv2PortKind::ControlOutput;

        if (lilv_port_has_property(plugin_, port, words.strictBounds))
            meta.flags |= kFlagUpperBound | kFlagLowerBound;
        if (lilv_port_has_property(plugin_, port, words.logarithmic))
            meta.flags |= kFlagLogarithmic;
        if (lilv_port_has_property(plugin_, port, words.integer))
            meta.flags |= kFlagInteger;

        NodeHolder designation(lilv_port_get(plugin_, port, words.designation));
        if (input && designation.node != nullptr && lilv_node_equals(designation.node, words.enabled)) {
            meta.id = kBypassPortId;
            meta.name = kBypassPortName;
            meta.role = kRoleBypass;
            meta.unit = kUnitBoolean;
            meta.flags = kFlagUpperBound | kFlagLowerBound;
            // Has to be set before the conversion in the next line, which reads it. With a range
            // of 0 to 1, an "enabled" default of 1 becomes a bypass default of 0, while the
            // binding keeps the LV2 value 1.
            meta.invertedForLv2 = true;
            meta.defaultValue = meta.fromLv2(meta.defaultValue);
        } else if (!input) {
            meta.role = kRoleMeter;
            meta.flags |= kFlagOutput;
            if (peakMeters.count(index) != 0)
                meta.flags |= kFlagPeak;
            meta.unit = portUnit(lv2, plugin_, port);
        } else if (lilv_port_has_property(plugin_, port, words.toggled)) {
            meta.role = kRoleControl;
            meta.unit = kUnitBoolean;
            // Replaces the flags gathered above, so a switch carries no integer or logarithmic
            // flag and gets no step.
            meta.flags = kFlagUpperBound | kFlagLowerBound;
        } else if (lilv_port_has_property(plugin_, port, words.enumeration)) {
            meta.role = kRoleControl;
            meta.unit = kUnitEnumeration;
            meta.items = enumerationItems(plugin_, port);
        } else {
            meta.role = kRoleControl;
            meta.unit = portUnit(lv2, plugin_, port);
            if ((meta.flags & kFlagInteger) != 0) {
                meta.step = 1.0f;
                meta.flags |= kFlagStep;
            }
        }

        const long band = bandNumber(meta.id);
        // A bandLimit of 0 hides nothing. With a limit of 16, "ft_15" stays visible and "ft_16" is
        // hidden. The limit is cast to long so that -1, meaning no band, compares as below it; in
        // unsigned arithmetic it would count as a huge band number.
        if (type_->bandLimit > 0 && band >= static_cast<long>(type_->bandLimit)) {
            // A hidden band cannot be switched off through the exposed ports, so its type starts
            // at off instead of the module's default.
            if (std::string_view(meta.id).starts_with(kBandTypePrefix))
                binding.initialValue = kBandTypeOff;
            continue; // hidden: connected, never exposed
        }
        if (type_->bandLimit > 0 && meta.id == kFilterSelectorId) {
            // A limit of 16 gives two pages; the lower bound of 1 keeps one page when the limit is
            // under 8.
            const std::size_t pages = std::max<std::size_t>(1, type_->bandLimit / kBandsPerSelectorPage);
            if (meta.items.size() > pages)
                meta.items.resize(pages);
            // Counts the items actually left, which may be fewer than the pages: two items from
            // minimum 0 give maximum 1.
            meta.maximum = meta.minimum + static_cast<float>(meta.items.size()) - 1.0f;
            // Must follow the new maximum, since limit() reads it. The result also goes into the
            // binding, so the module and the exposed port start from the same page.
            meta.defaultValue = meta.limit(meta.defaultValue);
            binding.initialValue = meta.defaultValue;
        }
        binding.exposedPort = static_cast<std::int32_t>(ports_.size());
        ports_.push_back(std::move(meta));
    }
    return true;
}

} // namespace zolv::lsp
