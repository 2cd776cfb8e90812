/*
 * Adds or rewrites one equaliser in an effect chain so that it carries the capture's three
 * suggested band gains. The entry point checks the gains, then picks the LSP path for an empty
 * chain or one with an oss. module, and the eight-band path otherwise. Both paths scan the chain
 * before they build anything and hand it back unchanged when they meet an entry they must not work
 * beside; otherwise they fill in the parameters, record ownership and place the entry. The caller
 * gets no reason for an unchanged chain.
 */
#include "apps/engine/tuning/analysis/tuning_proposals.h"

#include "apps/engine/tuning/analysis/json_lookup.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/effects/effect_kind.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"

#include <QStringList>

#include <cmath>

namespace zolv::engine {

namespace {

const QString kOrigin = QStringLiteral("smartTuning");
constexpr double kLspQ = 0.7071067690849304;   // the 32-bit float nearest to √½
constexpr double kEightBandQ = 0.7071067811865476;

// A gain in dB as the linear factor's nearest 32-bit float.
double linearGain(float db)
{
    // Computed in double, then rounded to float and widened again: 0 dB gives 1, 3 dB about 1.4125
    // and -3 dB about 0.7079.
    return double(float(std::pow(10.0, double(db) / 20.0)));
}

bool usable(const SmartTuning::CaptureQuality &quality)
{
    for (const float gain : {quality.lowGainDb, quality.midGainDb, quality.highGainDb}) {
        // The finite test is needed besides the range test, since NaN > 3 is false and would pass.
        // Exactly 3 or -3 dB is still accepted.
        if (!std::isfinite(gain) || std::abs(gain) > 3.0f)
            return false;
    }
    return quality.ok;
}

QString typeOf(const QJsonValue &entry)
{
    return entry.toObject().value(kTypeKey).toString();
}

// The last position of the named filter in the port's upstream items, or -1.
qsizetype filterIndex(const QJsonObject &descriptors, const QString &port, const QString &name)
{
    const QJsonArray items = descriptors.value(port).toObject().value(QStringLiteral("upstreamItems")).toArray();
    qsizetype found = -1;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items.at(i).toString() == name)
            found = i;
    }
    return found;
}

// Starts from the module's defaults and overwrites the ports of eight bands: bands 0 to 2 get
// filter, frequency, linear gain and Q, while bands 3 to 7 just have their filter selector set to
// 0. Band 1, for example, writes ft_1, f_1 = 1500, g_1 and q_1.
QJsonObject lspParameters(const SmartTuning::CaptureQuality &quality)
{
    QJsonObject parameters = session::defaultModuleParameters(QStringLiteral("oss.equalizer"));
    const QJsonObject descriptors =
        session::cachedModuleDescriptorCatalog(QStringLiteral("oss.equalizer")).value(kParametersKey).toObject();
    struct Band {
        const char *filter;
        int hz;
        float db;
    };
    const Band bands[3] = {{"Lo-shelf", 220, quality.lowGainDb},
                           {"Bell", 1500, quality.midGainDb},
                           {"Hi-shelf", 4500, quality.highGainDb}};
    for (int band = 0; band < 3; ++band) {
        const QString suffix = QString::number(band);
        const qsizetype filter = filterIndex(descriptors, QStringLiteral("ft_") + suffix, QString::fromLatin1(bands[band].filter));
        // The selector is looked up by name because its value is a position in the descriptor's
        // list; a name that is not found leaves the default in place.
        if (filter >= 0)
            parameters.insert(QStringLiteral("ft_") + suffix, double(filter));
        parameters.insert(QStringLiteral("f_") + suffix, bands[band].hz);
        parameters.insert(QStringLiteral("g_") + suffix, linearGain(bands[band].db));
        parameters.insert(QStringLiteral("q_") + suffix, kLspQ);
    }
    for (int band = 3; band < 8; ++band)
        parameters.insert(QStringLiteral("ft_") + QString::number(band), 0);
    return parameters;
}

QJsonArray arrayOf(std::initializer_list<QJsonValue> values)
{
    QJsonArray array;
    for (const QJsonValue &value : values)
        array.append(value);
    return array;
}

// The catalog defaults of "free.equalizer8" with the proposal's bands; empty without defaults.
QJsonObject eightBandParameters(const SmartTuning::CaptureQuality &quality)
{
    QJsonObject defaults;
    for (const QJsonValue &entry : session::effectCatalog().value(QStringLiteral("effects")).toArray()) {
        if (typeOf(entry) == QStringLiteral("free.equalizer8"))
            defaults = entry.toObject().value(QStringLiteral("defaults")).toObject();
    }
    // An empty result tells eightBandProposal to leave the chain alone.
    if (defaults.isEmpty())
        return {};
    // The arrays are parallel, one slot per band: index 2 is on, has type 0 and sits at 1500 Hz
    // with the mid gain. Gains stay in dB here, unlike the linear g_ ports of the LSP module, and
    // the bands that are off get 0 dB.
    defaults.insert(QStringLiteral("eqBandEnabled"), arrayOf({true, false, true, false, true, false, false, false}));
    defaults.insert(QStringLiteral("eqType"), arrayOf({1, 0, 0, 0, 2, 0, 0, 0}));
    defaults.insert(QStringLiteral("eqHz"), arrayOf({220, 500, 1500, 3000, 4500, 8000, 12000, 16000}));
    defaults.insert(QStringLiteral("eqDb"), arrayOf({double(quality.lowGainDb), 0, double(quality.midGainDb), 0,
                                                     double(quality.highGainDb), 0, 0, 0}));
    QJsonArray qs;
    QJsonArray slopes;
    for (int band = 0; band < 8; ++band) {
        qs.append(kEightBandQ);
        slopes.append(12);
    }
    defaults.insert(QStringLiteral("eqQ"), qs);
    defaults.insert(QStringLiteral("eqSlope"), slopes);
    return defaults;
}

// Writes the entry back at its index, or inserts it before the first entry of the listed types.
QJsonArray placed(QJsonArray chain, const QJsonObject &entry, qsizetype owned, const QStringList &before)
{
    if (owned >= 0) {
        chain.replace(owned, entry);
        return chain;
    }
    // With no listed type in the chain, the position stays at the end and the entry is appended.
    // With oss.denoise, oss.compressor, oss.limiter the equaliser goes in at index 1, ahead of the
    // compressor.
    qsizetype at = chain.size();
    for (qsizetype i = 0; i < chain.size(); ++i) {
        if (before.contains(typeOf(chain.at(i)))) {
            at = i;
            break;
        }
    }
    chain.insert(at, entry);
    return chain;
}

QJsonArray lspProposal(const QJsonArray &chain, const SmartTuning::CaptureQuality &quality, std::uint64_t generation)
{
    qsizetype owned = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QJsonObject entry = chain.at(i).toObject();
        const QString type = entry.value(kTypeKey).toString();
        if (type == QStringLiteral("oss.matcher") && entry.value(kEnabledKey) == QJsonValue(true))
            return chain;
        if (type == QStringLiteral("oss.equalizer")) {
            // One equaliser whose ownership holds is reused. A second one, or one whose ownership
            // does not hold, returns the chain as it came, so its settings are not overwritten.
            if (owned >= 0 || !session::eqOwnershipHolds(entry))
                return chain;
            owned = i;
        }
        static const QStringList refused{QStringLiteral("vst3"), QStringLiteral("equalizer"),
                                         QStringLiteral("free.equalizer8"), QStringLiteral("voice"),
                                         QStringLiteral("adaptiveeq")};
        if (refused.contains(type))
            return chain;
    }
    // A reused entry keeps its id and its other keys; a new one takes its id from the generation,
    // such as tune-7-lsp-eq for generation 7.
    QJsonObject entry = owned >= 0 ? chain.at(owned).toObject()
                                   : QJsonObject{{QStringLiteral("id"), QStringLiteral("tune-%1-lsp-eq").arg(generation)},
                                                 {kTypeKey, QStringLiteral("oss.equalizer")},
                                                 {kEnabledKey, true}};
    entry.insert(kParametersKey, lspParameters(quality));
    entry.insert(kEnabledKey, true);
    // Ownership is recorded after the parameters and the switch are set, so the call receives the
    // entry with its final settings.
    entry = session::makeEqOwnership(entry, kOrigin, false);
    return placed(chain, entry, owned,
                  {QStringLiteral("oss.compressor"), QStringLiteral("oss.deesser"), QStringLiteral("oss.reverb"),
                   QStringLiteral("oss.limiter")});
}

QJsonArray eightBandProposal(const QJsonArray &chain, const SmartTuning::CaptureQuality &quality,
                             std::uint64_t generation)
{
    static const QStringList refused{QStringLiteral("voice"),     QStringLiteral("equalizer"),
                                     QStringLiteral("adaptiveeq"), QStringLiteral("resonance"),
                                     QStringLiteral("vst3"),       QStringLiteral("pro.smartVoice")};
    static const QStringList passed{QStringLiteral("gain"), QStringLiteral("free.input"),
                                    QStringLiteral("free.stereo_position"), QStringLiteral("free.voice_delay")};
    qsizetype owned = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QJsonObject entry = chain.at(i).toObject();
        const QString type = entry.value(kTypeKey).toString();
        if (type == QStringLiteral("free.equalizer8")) {
            if (owned >= 0)
                return chain;
            owned = i;
            if (!session::eqOwnershipHolds(entry))
                return chain;
            continue;
        }
        if (refused.contains(type))
            return chain;
        session::EffectKind kind;
        // The return value is what counts here; kind itself is not read. A type that is neither a
        // known effect kind nor on the passed list leaves the chain unchanged, so a new type has
        // to be added to one of them before this path accepts it.
        if (!session::effectKindFromType(type, kind) && !passed.contains(type))
            return chain;
    }
    const QJsonObject parameters = eightBandParameters(quality);
    if (parameters.isEmpty())
        return chain;
    QJsonObject entry = owned >= 0 ? chain.at(owned).toObject()
                                   : QJsonObject{{QStringLiteral("id"), QStringLiteral("tune-%1-eq8").arg(generation)},
                                                 {kTypeKey, QStringLiteral("free.equalizer8")},
                                                 {kEnabledKey, true}};
    entry.insert(kParametersKey, parameters);
    entry = session::makeEqOwnership(entry, kOrigin, false);
    return placed(chain, entry, owned,
                  {QStringLiteral("compressor"), QStringLiteral("deesser"), QStringLiteral("reverb")});
}

} // namespace

QJsonArray buildTuningProposals(const QJsonArray &chain, const SmartTuning::CaptureQuality &quality,
                                std::uint64_t generation)
{
    if (!usable(quality))
        return chain;
    // One oss. entry is enough to choose the LSP path, even among built-in types: gain with
    // oss.denoise takes it, gain alone takes the eight-band path.
    bool openSource = chain.isEmpty();
    for (const QJsonValue &entry : chain)
        openSource = openSource || typeOf(entry).startsWith(QStringLiteral("oss."));
    return openSource ? lspProposal(chain, quality, generation) : eightBandProposal(chain, quality, generation);
}

} // namespace zolv::engine
