#pragma once

// The process-wide registry of live guarded runs, by record path, and the mutex that guards it
// together with every guard's record fields.
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace zolv::engine {

class PluginRunSafety;

namespace run_registry {

std::mutex &mutex();
std::map<QString, std::weak_ptr<PluginRunSafety>> &entries();
// Erases the entry of `path` when it names `run`.
void erase(const QString &path, const PluginRunSafety *run);

} // namespace run_registry
} // namespace zolv::engine
