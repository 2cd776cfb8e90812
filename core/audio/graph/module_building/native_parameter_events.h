#pragma once

#include "core/audio/graph/module_building/module_record.h"
#include "core/session/modules/parameter_event.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <vector>

// When a parameter change can travel to a running module as parameter events instead of a new
// module. Control-side threads; they never fail, they answer false.
namespace zolv::session {

// The most events one change may carry to a module.
inline constexpr std::size_t kMaximumNativeParameterEvents = 64;

// True when the new parameters can reach the record's module by events alone and at least one
// event results; events is then one batch (one fresh batch number) carrying every live parameter,
// changed or not. Non-live parameters must be unchanged. The catalog entry of the record's type
// gives the event indexes; the overload without one reads the process-wide catalog.
bool mapNativeParameterEvents(const ModuleRecord &record, const QJsonObject &parameters,
                              std::vector<ParameterEvent> &events);
bool mapNativeParameterEvents(const ModuleRecord &record, const QJsonObject &parameters,
                              std::vector<ParameterEvent> &events, const QJsonObject &catalogEntry);

// Whether an effect whose "enabled" flag alone changed can be switched on the running graph.
bool isLiveToggleType(const QString &typeId);

// Same number of entries and the same (key, value) pairs.
bool equalIdentityMaps(const std::map<std::uint64_t, std::uint64_t> &a,
                       const std::map<std::uint64_t, std::uint64_t> &b);

// The open-source module types that run as native modules (every one but "oss.denoise").
bool isNativeOssModuleType(const QString &typeId);

} // namespace zolv::session
