/*
 * Answers from fixed lists of parameter ids whether a change can reach a running module as an
 * event. Ids are compared as UTF-8 bytes, and an id or type that no list covers is answered with
 * false, apart from the gain ports accepted for types in general. The QString form converts its
 * arguments and hands over to the other.
 */
#include "core/session/modules/live_module_parameters.h"

#include <QByteArray>

#include <algorithm>
#include <initializer_list>

namespace zolv::session {

namespace {

using namespace std::string_view_literals;

bool isOneOf(std::string_view id, std::initializer_list<std::string_view> ids)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// The order of the tests matters: reverb is answered from its own list before the common gain
// ports are considered. For the equaliser, prefixes decide: "f_0" qualifies in mode 0, but "ft_0"
// does not, since it lacks the underscore in second place.
bool isLiveParameter(std::string_view typeId, std::string_view parameterId, double mode)
{
    if (typeId == "oss.reverb"sv)
        return isOneOf(parameterId, {"dry", "wet", "early", "roomMs", "detune", "lowCutHz", "highCutHz",
                                     "lowDampRate", "highDampRate"});
    // Accepted without looking at the type, so an unknown type also gets true for these two ids.
    if (isOneOf(parameterId, {"g_in", "g_out"}))
        return true;
    if (typeId == "oss.compressor"sv || typeId == "oss.duck"sv)
        return isOneOf(parameterId, {"al", "at", "rt", "cr", "kn", "mk", "hold", "rrl", "cdr", "cwt", "cdw"});
    if (typeId == "oss.deesser"sv)
        return isOneOf(parameterId, {"att", "rel", "knee", "hold", "ratio", "thresh"});
    if (typeId == "oss.limiter"sv)
        return isOneOf(parameterId, {"alr_at", "alr_rt", "knee", "th"});
    if (typeId == "oss.matcher"sv)
        return parameterId == "blend"sv;
    if (typeId == "oss.autogain"sv)
        return isOneOf(parameterId, {"silence", "max_amp", "max_on", "level", "drift"});
    // The equaliser's band settings are live only in its plain filter mode.
    if (typeId == "oss.equalizer"sv)
        return mode == 0.0
               && (parameterId.starts_with("f_"sv) || parameterId.starts_with("g_"sv)
                   || parameterId.starts_with("q_"sv));
    // Types without a list, such as "oss.denoise", end here, so their other parameters call for a
    // new module.
    return false;
}

bool isLiveParameter(const QString &typeId, const QString &parameterId, double mode)
{
    // Named variables keep the bytes alive while the views point into them. These conversions may
    // allocate; the string_view form does not.
    const QByteArray type = typeId.toUtf8();
    const QByteArray parameter = parameterId.toUtf8();
    return isLiveParameter(std::string_view(type.constData(), static_cast<std::size_t>(type.size())),
                           std::string_view(parameter.constData(), static_cast<std::size_t>(parameter.size())),
                           mode);
}

} // namespace zolv::session
