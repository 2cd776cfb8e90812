#pragma once

#include "core/audio/modules/lsp_parameter_value.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The saved state of an LSP module: tag "ZLS", a version byte (2 written, 1 and 2 read), the type
// id, every parameter with its value and, from version 2 on, the matcher's learned profiles.
// Integers and floats are little-endian. Pure data; any thread.

namespace zolv::opensource {

// One matcher profile as the DSP-module library exchanges it: eight header words and the
// spectrum values. No values stands for an empty profile (and then the header means nothing).
struct LspProfileRecord {
    std::array<std::uint32_t, 8> header{};
    std::vector<float> values;

    bool empty() const { return values.empty(); }
};

struct LspStateBlob {
    std::string typeId;
    std::vector<LspParameterValue> parameters;
    std::vector<LspProfileRecord> profiles; // three for the matcher, none for the other types

    // The blob of a module of typeId with parameterCount parameters, or nothing when the bytes
    // are not such a blob: wrong size, tag, version, type or parameter count, a record cut
    // short, a repeated parameter id, a value that is not finite, a profile record of another
    // count than the type has or with too many, negative or non-finite values, or bytes left over.
    static std::optional<LspStateBlob> read(const QByteArray &bytes, std::string_view typeId,
                                            std::uint64_t parameterCount);

    // The version 2 blob; empty when a text is too long for its length field.
    QByteArray write() const;
};

// How many profile records a version 2 blob of the type carries.
std::uint32_t lspProfileCount(std::string_view typeId);

} // namespace zolv::opensource
