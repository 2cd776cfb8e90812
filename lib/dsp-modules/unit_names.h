#pragma once

#include <cstdint>
#include <string_view>

// LSP's unit codes: their short names, the parameter kinds they imply, and the way back from the
// units the LV2 metadata names.

namespace zolv::lsp {

// LSP's short unit name, or null for the codes without one (0, 1, 2, 39 and 40 and above).
const char *unitName(std::uint32_t unit);

// Kind of a parameter by its unit: 1 boolean, 2 enumeration, 3 amplitude gain, 4 power gain,
// 0 any other.
std::uint32_t parameterKind(std::uint32_t unit);

// Unit code of one of LV2's standard units, given by its URI; kUnitNone when not known.
std::uint32_t unitCodeForLv2Unit(std::string_view uri);

// Unit code whose LSP short name equals a custom unit's symbol; kUnitNone when none does. The gain
// symbol "G" gives the amplitude gain, the first code that carries it.
std::uint32_t unitCodeForSymbol(std::string_view symbol);

} // namespace zolv::lsp
