#pragma once

#include "lib/dsp-modules/module_types.h"

#include <lilv/lilv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The description of one module type as LSP's own metadata gives it (port identifiers, roles,
// flags, ranges, defaults, units and enumeration items), rebuilt from the LV2 metadata of the
// module that hosts it, together with how each LV2 port of that module is connected.
//
// Built once per type on first use and never freed: the texts it holds are handed out through
// the C interface for the life of the process. Read-only afterwards, so any thread may use it.

namespace zolv::lsp {

struct PortMetadata {
    std::string id;
    std::string name;
    std::uint32_t unit = 0;
    std::uint32_t role = 0;
    std::uint32_t flags = 0;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float defaultValue = 0.0f;
    float step = 0.0f;
    std::vector<std::string> items;
    std::uint32_t lv2Index = 0;
    // LSP's bypass switch reaches the LV2 module as its "enabled" port, which reads the other way.
    bool invertedForLv2 = false;

    float limit(float value) const;
    // The value the LV2 port receives for this port's value.
    float toLv2(float value) const { return invertedForLv2 ? maximum + minimum - value : value; }
    float fromLv2(float value) const { return toLv2(value); }
};

enum class Lv2PortKind : std::uint8_t {
    AudioInput,
    AudioOutput,
    ControlInput,
    ControlOutput,
    AtomInput,
    AtomOutput,
    Latency,
};

// One per LV2 port, by LV2 port index.
struct Lv2Binding {
    Lv2PortKind kind = Lv2PortKind::ControlInput;
    std::int32_t exposedPort = -1;  // index into ports(), -1 when the port is hidden
    float initialValue = 0.0f;      // LV2 value of a control port at instantiation
    std::uint32_t atomBytes = 0;    // buffer size of an atom port
};

class ModuleMetadata
{
public:
    // The metadata of a type id that can be created or described, or null for an unknown id and
    // for a type whose module is not installed (or cannot be hosted).
    static const ModuleMetadata *find(const char *typeId);

    const ModuleType &type() const { return *type_; }
    const LilvPlugin *plugin() const { return plugin_; }

    // Exposed ports in metadata order.
    const std::vector<PortMetadata> &ports() const { return ports_; }
    // Indexes into ports(): the parameter list (control inputs and the bypass switch).
    const std::vector<std::uint32_t> &controls() const { return controls_; }
    // Index into ports() of the port with that identifier, or -1.
    std::int32_t findPort(const char *id) const;

    const std::vector<Lv2Binding> &bindings() const { return bindings_; }

private:
    static std::unique_ptr<ModuleMetadata> build(const ModuleType &type);
    bool readPorts();

    const ModuleType *type_ = nullptr;
    const LilvPlugin *plugin_ = nullptr;
    std::vector<PortMetadata> ports_;
    std::vector<std::uint32_t> controls_;
    std::vector<std::uint32_t> byId_;  // indexes into ports_, sorted by identifier (stable)
    std::vector<Lv2Binding> bindings_;
};

} // namespace zolv::lsp
