#pragma once

#include "core/audio/graph/module_building/module_record.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/module_processor.h"

#include <QJsonObject>
#include <QString>

// Gives the module-backed effects of a description (kind Module: the oss.* module types, the
// free.* types and "pro.smartVoice") their prepared modules: the running graph's module is
// reused when it would come out the same (with parameter events for live changes), otherwise a
// new one is built and prepared.
//
// Thread: the calling control-side thread (main, audio start preparation or tuning). The new
// table is private to the caller; the previous one is only read, while the engine thread may be
// running its instances, which only gain owners here.
namespace zolv::session {

// Walks the document's channel, send and mix effects, fills `next` and sets `module` (and, for
// reused oss.* modules, `parameterEvents`) on every kind-Module entry of the description. False
// with a user text in error on the first failure; `previous` and its instances are untouched.
// The overload with a catalog uses that catalog instead of the process-wide one.
bool buildNativeEffectModules(const QJsonObject &document, GraphSpec &description, const ModuleRecordTable &previous,
                              ModuleRecordTable &next, QString &error, const zolv::modules::ModuleFormat &format);
bool buildNativeEffectModules(const QJsonObject &document, GraphSpec &description, const ModuleRecordTable &previous,
                              ModuleRecordTable &next, QString &error, const zolv::modules::ModuleFormat &format,
                              const QJsonObject &catalog);

// The 176-value state of a free effect from its parameters and its catalog entry's descriptors
// (compact JSON {"schemaVersion": 1, "typeId", "values"}). False with a user text in error when a
// descriptor maps outside the value table.
bool freeEffectValuesState(const QString &typeId, const QJsonObject &parameters, const QJsonObject &catalogEntry,
                           QByteArray &state, QString &error);

} // namespace zolv::session
