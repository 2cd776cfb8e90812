#pragma once

#include "core/session/modules/native_module_instance.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace zolv::session {

// One prepared module of one effect, as the runtime keeps it next to the graph that runs it.
struct ModuleRecord {
    QString typeId;          // for example "oss.limiter" or "free.equalizer8"
    QJsonObject parameters;  // what the module was built or last updated with
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray nativeState;  // the decoded "nativeState" of oss.* modules; empty for the others
    std::uint8_t updatedLive = 0; // a free.* module took a live update after it was built
};

// Effect identifier text -> module record, ordered by case-sensitive comparison of the texts.
// The runtime keeps the table of the running graph; every build fills a new one.
using ModuleRecordTable = std::map<QString, ModuleRecord>;

} // namespace zolv::session
