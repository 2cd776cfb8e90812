/*
 * Turns a VoiceChainSettings record into its flat JSON object and reads single edits or whole
 * objects back with checks. forEachVoiceChainMember supplies each member's name, pointer and
 * limits, and both directions are driven by it. An edit goes from key to declared place to the
 * reader stored there; a whole object is first matched by names, then its values go through the
 * same readers in ascending name order. The lookup tables are function-local statics, built on
 * first use and only read afterwards, and their places all refer to the order of memberEntries().
 */
#include "core/session/settings/voice_chain_parameters.h"

#include "core/session/common/field_checks.h"
#include "core/session/settings/voice_chain_members.h"

#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

namespace zolv::session {

namespace {

const QString kUnknownMemberMessage = QStringLiteral("未知处理参数：");
const QString kInvalidValueMessage = QStringLiteral("参数类型或范围无效：");

// Two overloads under one name let readNumberBands pick the float or the integer reader by the
// element type of its array.
bool readScalar(const QJsonValue &value, float &target, double low, double high, bool wholeOnly)
{
    return readBoundedFloat(value, target, low, high, wholeOnly);
}

bool readScalar(const QJsonValue &value, std::int32_t &target, double low, double high, bool wholeOnly)
{
    return readBoundedInt(value, target, low, high, wholeOnly);
}

// One member of the record: its name and the check that reads a JSON value into it.
struct MemberEntry {
    const char *name;
    std::function<bool(VoiceChainSettings &, const QJsonValue &)> read;
};

// Every member in the declared order, built once.
const std::vector<MemberEntry> &memberEntries()
{
    static const std::vector<MemberEntry> entries = [] {
        std::vector<MemberEntry> built;
        forEachVoiceChainMember([&](const char *name, auto member, const VoiceMemberLimits &limits) {
            // Captures member and limits by copy because the table outlives the visit; a captured
            // reference would dangle at the first edit.
            built.push_back({name, [member, limits](VoiceChainSettings &settings, const QJsonValue &value) {
                                 auto &field = settings.*member;
                                 using Field = std::remove_cvref_t<decltype(field)>;
                                 // Each visit compiles just the branch for its field type. The
                                 // last branch takes what is left, the bool bands, so a field of a
                                 // new type fails to compile there until it gets a branch of its
                                 // own.
                                 if constexpr (std::is_same_v<Field, bool>) {
                                     // toBool() yields false for a non-boolean, so without this
                                     // check a number 1 would be stored as false.
                                     if (!checkBoolField(value, nullptr)) {
                                         return false;
                                     }
                                     field = value.toBool();
                                     return true;
                                 } else if constexpr (std::is_same_v<Field, float>) {
                                     return readBoundedFloat(value, field, limits.low, limits.high, false);
                                 } else if constexpr (std::is_same_v<Field, std::int32_t>) {
                                     return readBoundedInt(value, field, limits.low, limits.high, true);
                                 } else if constexpr (std::is_same_v<Field, std::array<float, kEqualizerBandCount>>) {
                                     return readFloatBands(value, field, limits.low, limits.high, false, false);
                                 } else if constexpr (std::is_same_v<Field, std::array<std::int32_t, kEqualizerBandCount>>) {
                                     return readIntBands(value, field, limits.low, limits.high, true, limits.slopesOnly);
                                 } else {
                                     return readBoolBands(value, field);
                                 }
                             }});
        });
        return built;
    }();
    return entries;
}

// Place of each member in the declared order, by name; built once.
const QHash<QString, int> &memberOrdinals()
{
    static const QHash<QString, int> ordinals = [] {
        QHash<QString, int> built;
        // size() is read before the insert, so the first name gets 0 and each place equals the
        // entry's index in memberEntries(). Names must be unique: a repeated one would not grow
        // the hash, and later places would point at the wrong entries.
        for (const MemberEntry &entry : memberEntries())
            built.insert(QString::fromLatin1(entry.name), int(built.size()));
        return built;
    }();
    return ordinals;
}

// The members' names in the order a JSON object keeps them (ascending), with their places in
// the declared order.
struct AscendingMembers {
    OrderedMembers names{QStringList()};
    // ordinals[i] belongs to the i-th name. With the record's own order, "attackMs" sorts first
    // but is declared thirteenth, so ordinals[0] is 12.
    std::vector<int> ordinals;
};

const AscendingMembers &ascendingMembers()
{
    static const AscendingMembers members = [] {
        AscendingMembers built;
        // The names come from the writer itself, so the set a whole object must match cannot drift
        // from what voiceChainParameters produces; keys() returns them sorted.
        built.names = OrderedMembers(voiceChainParameters(VoiceChainSettings{}).keys());
        for (const QString &name : built.names.names())
            built.ordinals.push_back(memberOrdinals().value(name));
        return built;
    }();
    return members;
}

// ordinal is used as an index without a range check, so it must come from memberOrdinals(). error
// is written on refusal only.
bool readMember(VoiceChainSettings &settings, int ordinal, const QJsonValue &value, QString &error)
{
    const MemberEntry &member = memberEntries()[std::size_t(ordinal)];
    if (member.read(settings, value))
        return true;
    error = kInvalidValueMessage + QLatin1StringView(member.name);
    return false;
}

template <typename T>
bool readNumberBands(const QJsonValue &value, std::array<T, kEqualizerBandCount> &bands, double low,
                     double high, bool wholeOnly, bool slopesOnly)
{
    if (!isArrayOfSize(value, kEqualizerBandCount, kEqualizerBandCount)) {
        return false;
    }
    const QJsonArray array = value.toArray();
    // Elements go into a copy that replaces bands after all six pass. With slopesOnly, 12, 24, 36,
    // 13, 12, 12 fails at band 3, and the three values already read are dropped with the copy.
    std::array<T, kEqualizerBandCount> read = bands;
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        const QJsonValue element = array.at(band);
        if (!readScalar(element, read[band], low, high, wholeOnly)) {
            return false;
        }
        if (slopesOnly && !isBandSlope(element.toDouble())) {
            return false;
        }
    }
    bands = read;
    return true;
}

template <typename T>
QJsonArray bandArray(const std::array<T, kEqualizerBandCount> &bands)
{
    QJsonArray array;
    for (const T &band : bands) {
        if constexpr (std::is_same_v<T, float>) {
            // Widening a float to double is exact, so narrowing on the way back gives the same
            // float: 0.15f is written as about 0.150000006 and reads back as 0.15f.
            array.append(static_cast<double>(band));
        } else {
            array.append(band);
        }
    }
    return array;
}

} // namespace

bool readBoundedFloat(const QJsonValue &value, float &target, double low, double high, bool wholeOnly)
{
    // The range is tested on the JSON double, before narrowing rounds it to the nearest float. The
    // limits must lie within the float range, or the cast could be undefined.
    if (!checkNumberField(value, low, high, nullptr, wholeOnly)) {
        return false;
    }
    target = static_cast<float>(value.toDouble());
    return true;
}

bool readBoundedInt(const QJsonValue &value, std::int32_t &target, double low, double high,
                    bool wholeOnly)
{
    // Bounds outside the 32-bit range would make the truncation below undefined.
    const double lowest = std::max(low, static_cast<double>(std::numeric_limits<std::int32_t>::min()));
    const double highest = std::min(high, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    if (!checkNumberField(value, lowest, highest, nullptr, wholeOnly)) {
        return false;
    }
    // Without wholeOnly the fraction is cut towards zero, so 2.9 becomes 2 and -2.9 becomes -2.
    target = static_cast<std::int32_t>(value.toDouble());
    return true;
}

bool readFloatBands(const QJsonValue &value, std::array<float, kEqualizerBandCount> &bands, double low,
                    double high, bool wholeOnly, bool slopesOnly)
{
    return readNumberBands(value, bands, low, high, wholeOnly, slopesOnly);
}

bool readIntBands(const QJsonValue &value, std::array<std::int32_t, kEqualizerBandCount> &bands,
                  double low, double high, bool wholeOnly, bool slopesOnly)
{
    return readNumberBands(value, bands, low, high, wholeOnly, slopesOnly);
}

bool readBoolBands(const QJsonValue &value, std::array<bool, kEqualizerBandCount> &bands)
{
    if (!isArrayOfSize(value, kEqualizerBandCount, kEqualizerBandCount)) {
        return false;
    }
    const QJsonArray array = value.toArray();
    std::array<bool, kEqualizerBandCount> read{};
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (!checkBoolField(array.at(band), nullptr)) {
            return false;
        }
        read[band] = array.at(band).toBool();
    }
    bands = read;
    return true;
}

QJsonObject voiceChainParameters(const VoiceChainSettings &settings)
{
    QJsonObject parameters;
    forEachVoiceChainMember([&](const char *name, auto member, const VoiceMemberLimits &) {
        const auto &field = settings.*member;
        using Field = std::remove_cvref_t<decltype(field)>;
        const QString key = QString::fromLatin1(name);
        if constexpr (std::is_same_v<Field, float>) {
            parameters.insert(key, static_cast<double>(field));
        } else if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, std::int32_t>) {
            parameters.insert(key, field);
        } else {
            parameters.insert(key, bandArray(field));
        }
    });
    return parameters;
}

bool applyProcessingPatch(VoiceChainSettings &settings, const QString &key, const QJsonValue &value,
                          QString &error)
{
    // constFind tells an unknown key from the member at place 0, which value() would not. The
    // match is exact, so "Gain" does not find gain.
    const auto found = memberOrdinals().constFind(key);
    if (found == memberOrdinals().constEnd()) {
        error = kUnknownMemberMessage + key;
        return false;
    }
    return readMember(settings, found.value(), value, error);
}

// complete tells the two refusals apart: when it is false, error has not been set here and the
// caller supplies the text; when it is true, readMember has named the failing member.
bool readVoiceChainObject(const QJsonObject &object, VoiceChainSettings &settings, bool &complete, QString &error)
{
    const AscendingMembers &ascending = ascendingMembers();
    // Every name is compared before any member is read: a stranger refuses the whole object.
    QList<QJsonValue> values;
    complete = readExactMembers(object, ascending.names, values);
    if (!complete)
        return false;
    // values follows ascending.names, so one position serves both lists. Reading stops at the
    // first failure: with a bad "compressor", "attackMs" has already been stored.
    for (qsizetype position = 0; position < values.size(); ++position) {
        if (!readMember(settings, ascending.ordinals[std::size_t(position)], values[position], error))
            return false;
    }
    return true;
}

} // namespace zolv::session
