/*
 * Builds saved-state blobs in memory and looks up single parameter values of a module by id.
 * stateBlob() walks a BlobParts description in the order tag, version, type, parameter records,
 * profiles, trailing bytes, and pushes each field through a BlobWriter, which settles the byte
 * order. Counts can be set apart from the data they describe, so a blob can contradict itself
 * where a test wants that.
 */
#pragma once

#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_parameter_value.h"
#include "core/audio/modules/lsp_state_blob.h"

#include <QByteArray>
#include <QtEndian>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Helpers of the LSP module tests: saved-state blobs written field by field (so that a test can
// write faulty ones too), and reading a module's current values.

namespace zolv::opensource::test {

// One profile record: its float count, and the header and values behind it (none when 0).
struct BlobProfile {
    std::uint32_t count = 0;
    std::array<std::uint32_t, 8> header{};
    std::vector<float> values;
};

struct BlobParts {
    QByteArray tag = "ZLS";
    std::uint8_t version = 2;
    std::string typeId;
    std::vector<LspParameterValue> parameters;
    std::optional<std::uint32_t> parameterCount; // written instead of the record count
    std::optional<std::uint32_t> profileCount;   // default: the number of profiles given
    std::vector<BlobProfile> profiles;
    bool bigEndianCounts = false;
    QByteArray trailing;
};

class BlobWriter
{
public:
    explicit BlobWriter(bool bigEndian = false) : bigEndian_(bigEndian) {}
    void raw(const QByteArray &bytes) { bytes_ += bytes; }
    void u8(std::uint8_t value) { bytes_.append(static_cast<char>(value)); }
    void u16(std::uint16_t value) { word(value); }
    void u32(std::uint32_t value) { word(value); }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    QByteArray bytes() const { return bytes_; }

private:
    template <typename Word>
    void word(Word value)
    {
        char buffer[sizeof(Word)];
        if (bigEndian_)
            qToBigEndian<Word>(value, buffer);
        else
            qToLittleEndian<Word>(value, buffer);
        bytes_.append(buffer, sizeof(Word));
    }

    bool bigEndian_;
    QByteArray bytes_;
};

inline QByteArray stateBlob(const BlobParts &parts)
{
    // Only the parameter count goes through this second writer, so bigEndianCounts swaps that one
    // field: 6 parameters give the bytes 00 06 instead of 06 00. Id lengths and profile counts
    // stay little-endian.
    BlobWriter counts(parts.bigEndianCounts);
    BlobWriter blob;
    blob.raw(parts.tag);
    blob.u8(parts.version);
    blob.u16(static_cast<std::uint16_t>(parts.typeId.size()));
    blob.raw(QByteArray::fromStdString(parts.typeId));
    counts.u16(static_cast<std::uint16_t>(parts.parameterCount.value_or(parts.parameters.size())));
    blob.raw(counts.bytes());
    for (const LspParameterValue &parameter : parts.parameters) {
        blob.u16(static_cast<std::uint16_t>(parameter.id.size()));
        blob.raw(QByteArray::fromStdString(parameter.id));
        blob.f32(parameter.value);
    }
    // The test is >= 2, so a version 3 blob gets the profile section too and differs from a
    // version 2 blob in its version byte alone.
    if (parts.version >= 2) {
        blob.u32(parts.profileCount.value_or(static_cast<std::uint32_t>(parts.profiles.size())));
        for (const BlobProfile &profile : parts.profiles) {
            blob.u32(profile.count);
            // A count of 0 is the whole record, four bytes long, even when header or values are
            // filled in.
            if (profile.count == 0)
                continue;
            for (const std::uint32_t word : profile.header)
                blob.u32(word);
            for (const float value : profile.values)
                blob.f32(value);
        }
    }
    blob.raw(parts.trailing);
    return blob.bytes();
}

// Gives no value for an id that currentParameters() leaves out, as the module tests show for
// "bypass".
inline std::optional<float> currentValue(const LspModule &module, const std::string &id)
{
    for (const LspParameterValue &parameter : module.currentParameters()) {
        if (parameter.id == id)
            return parameter.value;
    }
    return std::nullopt;
}

} // namespace zolv::opensource::test
