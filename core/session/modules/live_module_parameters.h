#pragma once

#include <QString>

#include <string_view>

namespace zolv::session {

// Whether a parameter of a running module of the effect type may change through a parameter
// event, given the module's current "mode" value; every other change needs a new module. Exact
// and case-sensitive; never fails. Allocates nothing, so the audio thread may ask too.
bool isLiveParameter(std::string_view typeId, std::string_view parameterId, double mode);
bool isLiveParameter(const QString &typeId, const QString &parameterId, double mode);

} // namespace zolv::session
