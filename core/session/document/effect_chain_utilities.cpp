/*
 * Shared helpers for effect chains: they make instance ids, merge objects, rank effect types by
 * stage, look for an enabled matcher and test a number against a descriptor. The stage table is
 * the only state kept between calls.
 */
#include "core/session/document/effect_chain_utilities.h"

#include "core/session/common/field_checks.h"

#include <QHash>
#include <QUuid>

#include <initializer_list>
#include <limits>

namespace zolv::session {

namespace {

const QHash<QString, unsigned> &stageTable()
{
    // Built on the first call; C++ makes the initialisation of a local static thread-safe, and the
    // table is only read afterwards.
    static const QHash<QString, unsigned> table = [] {
        // A row's position is its stage, counted from 0: "gain" has 0, "oss.matcher" 6 and
        // "oss.limiter" 12. Inserting a row shifts all stages after it, and types in one row rank
        // as equals.
        const std::initializer_list<std::initializer_list<const char16_t *>> stages{
            {u"gain", u"free.input"},
            {u"denoise", u"oss.denoise"},
            {u"oss.autogain"},
            {u"pitch"},
            {u"expander"},
            {u"equalizer", u"free.equalizer8", u"adaptiveeq", u"resonance", u"oss.equalizer"},
            {u"oss.matcher"},
            {u"compressor", u"oss.compressor"},
            {u"deesser", u"oss.deesser"},
            {u"transform", u"voicechanger", u"stereo", u"free.stereo_position"},
            {u"reverb", u"oss.reverb"},
            {u"free.voice_delay"},
            {u"softclip", u"oss.limiter"},
        };
        QHash<QString, unsigned> built;
        unsigned stage = 0;
        for (const auto &typeIds : stages) {
            for (const char16_t *typeId : typeIds)
                built.insert(QString::fromUtf16(typeId), stage);
            ++stage;
        }
        return built;
    }();
    return table;
}

// A bound the descriptor lacks leaves that side open; one that is not a number reads as 0.
double descriptorBound(const QJsonObject &descriptor, QLatin1StringView bound, double absent)
{
    const auto it = descriptor.constFind(bound);
    if (it == descriptor.constEnd())
        return absent;
    return it->isDouble() ? it->toDouble() : 0.0;
}

} // namespace

QString makeInstanceId(const QString &prefix)
{
    return prefix + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void mergeJsonObjects(QJsonObject &target, const QJsonObject &source)
{
    // A shallow merge: a member present in both is replaced whole, nested objects included, and a
    // null in source is stored rather than removing the member.
    for (auto it = source.constBegin(); it != source.constEnd(); ++it)
        target.insert(it.key(), it.value());
}

unsigned effectChainStage(const QString &typeId)
{
    return stageTable().value(typeId, kLastEffectChainStage);
}

bool hasEnabledMatcher(QJsonArray::const_iterator first, QJsonArray::const_iterator end)
{
    // The end itself is not examined, and an empty range gives false.
    for (auto it = first; it != end; ++it) {
        const QJsonObject effect = it->toObject();
        const QJsonValue type = effect.value(QLatin1StringView("type"));
        // A missing or non-boolean "enabled" reads as false.
        if (type.isString() && type.toString() == u"oss.matcher"
            && effect.value(QLatin1StringView("enabled")).toBool(false))
            return true;
    }
    return false;
}

bool numberWithinDescriptor(const QJsonObject &descriptor, const QJsonValue &value)
{
    // A descriptor with just a "min" of 0 gives the range from 0 to infinity, so -1 falls outside
    // it. The null pointer means that no error text is asked for.
    constexpr double kOpen = std::numeric_limits<double>::infinity();
    return checkNumberField(value, descriptorBound(descriptor, QLatin1StringView("min"), -kOpen),
                            descriptorBound(descriptor, QLatin1StringView("max"), kOpen), nullptr);
}

} // namespace zolv::session
