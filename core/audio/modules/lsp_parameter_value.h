#pragma once

#include <QJsonObject>

#include <string>
#include <vector>

namespace zolv::opensource {

// One setting of an LSP module: a control port id of the DSP-module library and its value.
// Booleans travel as 1 and 0.
struct LspParameterValue {
    std::string id;
    float value = 0.0f;

    friend bool operator==(const LspParameterValue &, const LspParameterValue &) = default;
};

// An effect's "parameters" object as a parameter list, in key order: a boolean gives 1 or 0, any
// other value its number (0 when it is not a number).
std::vector<LspParameterValue> lspParameterList(const QJsonObject &parameters);

} // namespace zolv::opensource
