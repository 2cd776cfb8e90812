#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace zolv::engine {

// What a session graph application reads of one isolated plug-in instance. The plug-in control
// subsystem owns the instances; an application only compares them by identity and reads these.
class HostedPlugin
{
public:
    static constexpr int kReady = 1;

    virtual ~HostedPlugin() = default;
    virtual std::uint32_t latencyFrames() const = 0;
    // Unsigned: a worker may report "endless" as the largest value.
    virtual std::uint64_t tailFrames() const = 0;
    virtual int status() const = 0;
    // False once the worker was told to stop through its shared audio block; true without a block.
    virtual bool workerSettled() const = 0;
};

// One "vst3" effect of a document (or a sound-effect slot copy keyed "runtime:<key>") with the
// parameters its instance holds and its plug-in, which may be absent.
struct PluginInstance
{
    QJsonObject parameters;
    std::shared_ptr<HostedPlugin> plugin;
};

// Effect id -> instance, ordered by the ids.
using PluginInstanceMap = std::map<QString, PluginInstance>;

// 64-bit effect key -> plug-in; two indexes are equal only when they hold the same keys with the
// very same plug-ins.
using PluginInstanceIndex = std::map<std::uint64_t, std::shared_ptr<HostedPlugin>>;

// The key of an effect id: the decimal number after "runtime:" for sound-effect slot instances,
// else fnv1a64 of the id.
std::uint64_t pluginEffectKey(const QString &effectId);

// The index of an instance map; when two ids give one key the first in id order wins.
PluginInstanceIndex indexPluginInstances(const PluginInstanceMap &instances);

} // namespace zolv::engine
