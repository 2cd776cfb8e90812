/*
 * Turns an error code into fixed text by using the code as an index into one table; the enum
 * overload converts its value and calls the numeric one.
 */
#include "core/session/graph/session_error.h"

#include <array>

namespace zolv::session {

namespace {

// Entry n is the text of the Error with value n, so both must keep the same order: 7,
// outputPairBound, gives "output endpoint/channel pair already bound".
constexpr std::array<const char *, 21> kErrorTexts{
    "ok",
    "session capacity exceeded",
    "zero object ID",
    "duplicate object ID",
    "missing referenced object",
    "source counted more than once in a mix",
    "duplicate channel-to-mix send",
    "output endpoint/channel pair already bound",
    "invalid or non-finite parameter",
    "effect is not implemented",
    "unsupported sample rate",
    "invalid block capacity",
    "voice transformation and pitch correction must be adjacent, at most one of each per chain",
    "linear-phase kernel cannot meet the accuracy limit for these parameters",
    "effect graph exceeds available preparation resources",
    "plugin format, sidechain or fixed latency differs from its prepared worker",
    "one plugin worker cannot process multiple effect instances in the same graph",
    "native module format or fixed timing differs from its prepared instance",
    "one native processor cannot process multiple effect instances in the same graph",
    "duck trigger channel cannot also be a target in the same mix",
    "voice changer preparation failed",
};

} // namespace

const char *errorText(std::uint32_t code)
{
    // The 21 entries cover codes 0 to 20; 21 and above take the fallback instead of reading past
    // the table.
    return code < kErrorTexts.size() ? kErrorTexts[code] : "unknown error";
}

const char *errorText(Error error)
{
    return errorText(static_cast<std::uint32_t>(error));
}

} // namespace zolv::session
