/*
 * Converts an LSP module's saved state between raw bytes and an LspStateBlob. Reading moves a
 * cursor through the fields in order and gives up at the first mismatch, so a caller gets a whole
 * blob or nothing. Writing appends the same fields in the same order to a growing buffer. Both
 * sides repeat one layout by hand, so a field changed in write needs the same change at the same
 * place in read, including readProfile.
 */
#include "core/audio/modules/lsp_state_blob.h"

#include "core/audio/modules/lsp_module_constants.h"

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace zolv::opensource {

namespace {

// Reads little-endian fields from the front of the blob; every read checks what remains.
class BlobReader
{
public:
    // The reader keeps a pointer into the bytes and copies nothing, so they must outlive both the
    // reader and the views it hands out.
    explicit BlobReader(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char *>(bytes.data())), remaining_(bytes.size())
    {
    }

    std::size_t remaining() const { return remaining_; }

    bool bytes(std::size_t count, std::string_view &text)
    {
        if (count > remaining_)
            return false;
        text = std::string_view(reinterpret_cast<const char *>(data_), count);
        skip(count);
        return true;
    }
    bool u16(std::uint16_t &value) { return little(value); }
    bool u32(std::uint32_t &value) { return little(value); }
    bool f32(float &value)
    {
        std::uint32_t bits = 0;
        if (!u32(bits))
            return false;
        // Copying the bits rebuilds the float exactly and avoids reading an integer through a
        // float pointer.
        std::memcpy(&value, &bits, sizeof(value));
        return true;
    }

private:
    template <typename Word>
    bool little(Word &value)
    {
        if (sizeof(Word) > remaining_)
            return false;
        value = qFromLittleEndian<Word>(data_);
        skip(sizeof(Word));
        return true;
    }
    // Callers compare count with remaining_ first; the subtraction is unsigned and would wrap if
    // it went below zero.
    void skip(std::size_t count)
    {
        data_ += count;
        remaining_ -= count;
    }

    const unsigned char *data_;
    std::size_t remaining_;
};

class BlobWriter
{
public:
    void bytes(std::string_view text) { bytes_.append(text.data(), static_cast<qsizetype>(text.size())); }
    void u8(std::uint8_t value) { little(value); }
    void u16(std::uint16_t value) { little(value); }
    void u32(std::uint32_t value) { little(value); }
    void f32(float value)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(value));
        u32(bits);
    }
    // A text behind its 16-bit length; false when it does not fit.
    bool text(const std::string &text)
    {
        // The length field ends at 65535, so a text of 65536 bytes is refused before anything is
        // appended.
        if (text.size() > std::numeric_limits<std::uint16_t>::max())
            return false;
        u16(static_cast<std::uint16_t>(text.size()));
        bytes(text);
        return true;
    }
    QByteArray result() const { return bytes_; }

private:
    template <typename Word>
    void little(Word value)
    {
        // Going through a byte buffer gives the same order on little-endian and big-endian hosts.
        unsigned char buffer[sizeof(Word)];
        qToLittleEndian<Word>(value, buffer);
        bytes_.append(reinterpret_cast<const char *>(buffer), sizeof(Word));
    }

    QByteArray bytes_;
};

bool readProfile(BlobReader &reader, LspProfileRecord &profile)
{
    std::uint32_t count = 0;
    if (!reader.u32(count) || count > kMaxProfileFloats)
        return false;
    // An empty profile is stored as its zero count alone: no header words follow, and the header
    // keeps its zeros.
    if (count == 0)
        return true;
    // Checked before the resize, so a large count without data behind it allocates nothing. With
    // eight header words, 100 values need 4 * (8 + 100) = 432 bytes. Once this holds, the reads
    // below cannot run short, which is why their results are not tested.
    if (reader.remaining() < sizeof(std::uint32_t) * (kProfileHeaderWords + std::size_t{count}))
        return false;
    for (std::uint32_t &word : profile.header)
        reader.u32(word);
    profile.values.resize(count);
    for (float &value : profile.values) {
        reader.f32(value);
        // Negative zero passes; negative values, infinities and NaN do not.
        if (!std::isfinite(value) || value < 0.0f)
            return false;
    }
    return true;
}

} // namespace

std::uint32_t lspProfileCount(std::string_view typeId)
{
    return typeId == kMatcherTypeId ? kMatcherProfileCount : 0;
}

std::optional<LspStateBlob> LspStateBlob::read(const QByteArray &bytes, std::string_view typeId,
                                               std::uint64_t parameterCount)
{
    if (bytes.size() < kLspStateMinBytes || bytes.size() > kLspStateMaxBytes)
        return std::nullopt;
    const std::string_view whole(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const std::string_view tag(kLspStateTag);
    // This index relies on the minimum size covering the tag and the version byte.
    const auto version = static_cast<std::uint8_t>(whole[tag.size()]);
    if (!whole.starts_with(tag) || version < kLspStateFirstVersion || version > kLspStateVersion)
        return std::nullopt;
    BlobReader reader(whole.substr(tag.size() + 1));

    LspStateBlob blob;
    std::uint16_t typeLength = 0;
    std::string_view type;
    if (!reader.u16(typeLength) || !reader.bytes(typeLength, type) || type != typeId)
        return std::nullopt;
    blob.typeId = std::string(type);

    std::uint16_t count = 0;
    if (!reader.u16(count) || count != parameterCount)
        return std::nullopt;
    // The views point into the input bytes and not into blob.parameters, so they stay valid while
    // that vector fills.
    std::unordered_set<std::string_view> seen;
    blob.parameters.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t idLength = 0;
        std::string_view id;
        float value = 0.0f;
        // The order of the tests matters: the id is looked up only after its bytes were read, and
        // an insert that finds the id already present rejects the blob.
        if (!reader.u16(idLength) || !reader.bytes(idLength, id) || !reader.f32(value)
            || !seen.insert(id).second || !std::isfinite(value))
            return std::nullopt;
        blob.parameters.push_back({std::string(id), value});
    }

    // A version 1 blob ends after its parameters, so it yields no profile records even for the
    // matcher.
    if (version >= 2) {
        std::uint32_t profileCount = 0;
        if (!reader.u32(profileCount) || profileCount != lspProfileCount(typeId))
            return std::nullopt;
        blob.profiles.resize(profileCount);
        for (LspProfileRecord &profile : blob.profiles) {
            if (!readProfile(reader, profile))
                return std::nullopt;
        }
    }
    if (reader.remaining() != 0)
        return std::nullopt;
    return blob;
}

// Each failure returns an empty array and drops the partly filled writer, so no truncated blob
// leaves this method.
QByteArray LspStateBlob::write() const
{
    if (parameters.size() > std::numeric_limits<std::uint16_t>::max())
        return {};
    BlobWriter writer;
    writer.bytes(kLspStateTag);
    writer.u8(kLspStateVersion);
    if (!writer.text(typeId))
        return {};
    writer.u16(static_cast<std::uint16_t>(parameters.size()));
    for (const LspParameterValue &parameter : parameters) {
        if (!writer.text(parameter.id))
            return {};
        writer.f32(parameter.value);
    }
    writer.u32(static_cast<std::uint32_t>(profiles.size()));
    for (const LspProfileRecord &profile : profiles) {
        writer.u32(static_cast<std::uint32_t>(profile.values.size()));
        // Matches readProfile, which expects nothing after a zero count.
        if (profile.empty())
            continue;
        for (const std::uint32_t word : profile.header)
            writer.u32(word);
        for (const float value : profile.values)
            writer.f32(value);
    }
    return writer.result();
}

} // namespace zolv::opensource
