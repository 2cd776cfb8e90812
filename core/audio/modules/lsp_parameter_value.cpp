/*
 * Flattens a JSON settings object into id and float pairs.
 */
#include "core/audio/modules/lsp_parameter_value.h"

namespace zolv::opensource {

std::vector<LspParameterValue> lspParameterList(const QJsonObject &parameters)
{
    std::vector<LspParameterValue> list;
    list.reserve(static_cast<std::size_t>(parameters.size()));
    for (auto member = parameters.begin(); member != parameters.end(); ++member) {
        const QJsonValue value = member.value();
        const double number = value.isBool() ? (value.toBool() ? 1.0 : 0.0) : value.toDouble();
        list.push_back({member.key().toStdString(), static_cast<float>(number)});
    }
    return list;
}

} // namespace zolv::opensource
