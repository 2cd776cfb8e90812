/*
 * Describes each module type as a JSON entry with its parameters, ranges, defaults and labels.
 * Reverb and denoise parameters come from tables in the program, those of the other types from the
 * module library through a replaceable set of functions. Both routes fill a ParameterSet, onto
 * which the product's own defaults are then laid while the original ones are kept beside them.
 * Callers can have an entry built afresh or take it from a cache that is filled once.
 */
#include "core/session/modules/module_descriptor_catalog.h"

#include "core/session/modules/module_labels.h"
#include "core/session/modules/oss_module_types.h"
#include "core/session/modules/reverb_parameter_table.h"
#include "core/session/packages/effect_package_limits.h"
#include "lib/dsp-modules/lsp_constants.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>

#include <cmath>
#include <cstring>
#include <map>

namespace zolv::session {

namespace {

// Stands in when the library reports no positive step, and serves all reverb rows.
constexpr double kFallbackStep = 0.01;
constexpr int kDefaultProfileVersion = 1;

const QString kFixedTableReverbType = QStringLiteral("oss.reverb");
const QString kFixedTableDenoiseType = QStringLiteral("oss.denoise");
// Unlike the two types above, this one is read from the library; it is named here because its
// parameter visibility and its "productEntry" flag differ.
const QString kFixedTableMatcherType = QStringLiteral("oss.matcher");

QString displayName(const QString &typeId)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("oss.denoise"), QStringLiteral("降噪")},
        {QStringLiteral("oss.autogain"), QStringLiteral("自动增益")},
        {QStringLiteral("oss.equalizer"), QStringLiteral("参数均衡")},
        {QStringLiteral("oss.compressor"), QStringLiteral("压缩")},
        {QStringLiteral("oss.deesser"), QStringLiteral("去齿音")},
        {QStringLiteral("oss.reverb"), QStringLiteral("混响")},
        {QStringLiteral("oss.limiter"), QStringLiteral("限幅")},
        {QStringLiteral("oss.matcher"), QStringLiteral("参考音色匹配")},
    };
    // A type missing from the table gets an empty name, so a new module type needs a row here.
    return names.value(typeId);
}

QString entryVersion(const QString &typeId)
{
    if (typeId == kFixedTableReverbType)
        return QStringLiteral("369e906");
    if (typeId == kFixedTableDenoiseType)
        return QStringLiteral("0.1");
    return QStringLiteral("1.2.35");
}

QString text(const char *utf8)
{
    // Library strings may be passed on unchecked, since a null pointer is caught here.
    return utf8 != nullptr ? QString::fromUtf8(utf8) : QString(QLatin1String(""));
}

// The parts of an entry that depend on where its parameters come from.
struct ParameterSet {
    QJsonObject parameters;
    QJsonObject defaults;
    // QJsonObject sorts its keys, so the intended sequence of the parameters would be lost without
    // this separate list.
    QJsonArray order;

    // Ids must be unique within a set: a repeated id would replace the earlier descriptor but
    // appear twice in the order.
    void add(const QString &id, const QJsonObject &descriptor)
    {
        parameters.insert(id, descriptor);
        defaults.insert(id, descriptor.value(QStringLiteral("default")));
        order.append(id);
    }
};

// Decides by id alone. A hidden parameter stays in the entry with its range and default; just its
// "visible" flag is false.
bool visibleParameter(const QString &typeId, const QString &id)
{
    if (typeId == kFixedTableMatcherType && id != QStringLiteral("blend"))
        return false;
    if (id.startsWith(QStringLiteral("show")) || id.startsWith(QStringLiteral("hue_")))
        return false;
    if (id == QStringLiteral("pause") || id == QStringLiteral("clear") || id == QStringLiteral("zoom")
        || id == QStringLiteral("inspect"))
        return false;
    // The suffix includes the letter before the underscore: an id ending in "v_l" is hidden, while
    // "vgrow_l" ends in "w_l" and stays visible.
    return !(id.endsWith(QStringLiteral("v_l")) || id.endsWith(QStringLiteral("v_r")));
}

ParameterSet reverbParameters()
{
    ParameterSet set;
    int row = 0;
    // The row number becomes the event id, so inserting or moving a row in the table renumbers the
    // events of the rows after it.
    for (const ReverbParameterRow &entry : kReverbParameterRows) {
        const QString unit = QString::fromLatin1(entry.unit);
        // Gains are stored as linear factors but shown in decibels, hence the different display
        // unit and conversion; other units are shown as they are. A row counts as logarithmic when
        // its minimum is above zero, because a logarithmic scale cannot start at zero.
        const bool gain = unit == QStringLiteral("gain");
        set.add(QString::fromLatin1(entry.id),
                QJsonObject{{QStringLiteral("name"), QString::fromUtf16(entry.name)},
                            {QStringLiteral("type"), QStringLiteral("number")},
                            {QStringLiteral("min"), entry.minimum},
                            {QStringLiteral("max"), entry.maximum},
                            {QStringLiteral("default"), entry.defaultValue},
                            {QStringLiteral("unit"), unit},
                            {QStringLiteral("displayUnit"), gain ? QStringLiteral("dB") : unit},
                            {QStringLiteral("conversion"),
                             gain ? QStringLiteral("amplitude-db") : QStringLiteral("linear")},
                            {QStringLiteral("eventId"), row++},
                            {QStringLiteral("step"), kFallbackStep},
                            {QStringLiteral("logarithmic"), entry.minimum > 0},
                            {QStringLiteral("visible"), true}});
    }
    return set;
}

// These descriptors carry neither an "eventId" nor a "logarithmic" member, so readers of the
// catalogue must cope with their absence.
ParameterSet denoiseParameters()
{
    ParameterSet set;
    // Stored as a ratio from 0 to 1 and shown as a percentage: one step of 0.01 is one percent,
    // and the default of 1 is 100 %.
    set.add(QStringLiteral("strength"),
            QJsonObject{{QStringLiteral("name"), QStringLiteral("处理比例")},
                        {QStringLiteral("type"), QStringLiteral("number")},
                        {QStringLiteral("min"), 0},
                        {QStringLiteral("max"), 1},
                        {QStringLiteral("default"), 1},
                        {QStringLiteral("unit"), QStringLiteral("")},
                        {QStringLiteral("displayUnit"), QStringLiteral("%")},
                        {QStringLiteral("conversion"), QStringLiteral("percent-ratio")},
                        {QStringLiteral("step"), 0.01},
                        {QStringLiteral("visible"), true}});
    set.add(QStringLiteral("residualAttenuationDb"),
            QJsonObject{{QStringLiteral("name"), QStringLiteral("间隙残余抑制")},
                        {QStringLiteral("type"), QStringLiteral("number")},
                        {QStringLiteral("min"), 0},
                        {QStringLiteral("max"), 12},
                        {QStringLiteral("default"), 0},
                        {QStringLiteral("unit"), QStringLiteral("dB")},
                        {QStringLiteral("displayUnit"), QStringLiteral("dB")},
                        {QStringLiteral("conversion"), QStringLiteral("linear")},
                        {QStringLiteral("step"), 1},
                        {QStringLiteral("visible"), true}});
    return set;
}

// Turns one library record into a descriptor. The kind decides the value type, the conversion and
// the way the maximum and the default are read; the index becomes the event id.
QJsonObject libraryParameter(const QString &typeId, const QString &id,
                             const zolv_lsp_descriptor &record, std::uint32_t kind,
                             std::uint32_t index, const QByteArray &type,
                             const ModuleDescriptorSource &source)
{
    // Two parallel arrays: position j holds the library's text in one and its display label in the
    // other, so both must grow together.
    QJsonArray upstreamItems;
    QJsonArray items;
    for (std::uint32_t j = 0; j < record.item_count; ++j) {
        const QString item = text(source.item(type.constData(), index, j));
        upstreamItems.append(item);
        items.append(moduleEnumLabels(item));
    }

    const QString upstreamName = text(record.name);
    const QString unit = text(source.unitName(record.unit));
    // Both gain kinds are displayed in decibels, whatever unit the library names. The "unit"
    // member still reports the library's own unit.
    QString displayUnit = (kind == ZOLV_LSP_KIND_AMPLITUDE_GAIN || kind == ZOLV_LSP_KIND_POWER_GAIN) ? QStringLiteral("dB")
                                                                                 : unit;
    if (displayUnit == QStringLiteral("oct"))
        displayUnit = QStringLiteral("倍频程");

    QString valueType = QStringLiteral("number");
    // The boolean test comes first, so a switch that also carries the integer flag remains a
    // boolean.
    if (kind == ZOLV_LSP_KIND_BOOLEAN)
        valueType = QStringLiteral("boolean");
    else if (kind == ZOLV_LSP_KIND_ENUMERATION || (record.flags & lsp::kFlagInteger) != 0)
        valueType = QStringLiteral("integer");

    QString conversion = QStringLiteral("linear");
    // The two gain kinds need separate conversions: a factor of 10 is 20 dB as an amplitude but 10
    // dB as a power.
    if (kind == ZOLV_LSP_KIND_AMPLITUDE_GAIN)
        conversion = QStringLiteral("amplitude-db");
    else if (kind == ZOLV_LSP_KIND_POWER_GAIN)
        conversion = QStringLiteral("power-db");

    const double minimum = record.minimum;
    // An enumeration's upper end follows from its item count, not from the record's maximum: with
    // a minimum of 0 and 4 items the values run from 0 to 3.
    const double maximum = kind == ZOLV_LSP_KIND_ENUMERATION
                               ? minimum + static_cast<double>(record.item_count) - 1.0
                               : static_cast<double>(record.maximum);
    // Switches arrive as floats. Values above 0.5 count as on, so 1.0 gives true and 0.0 gives
    // false, and the JSON default matches the "boolean" type.
    const QJsonValue defaultValue = kind == ZOLV_LSP_KIND_BOOLEAN
                                        ? QJsonValue(record.default_value > 0.5f)
                                        : QJsonValue(static_cast<double>(record.default_value));

    return QJsonObject{{QStringLiteral("name"), modulePortLabels(id, upstreamName)},
                       {QStringLiteral("upstreamName"), upstreamName},
                       {QStringLiteral("type"), valueType},
                       {QStringLiteral("min"), minimum},
                       {QStringLiteral("max"), maximum},
                       {QStringLiteral("default"), defaultValue},
                       {QStringLiteral("unit"), unit},
                       {QStringLiteral("displayUnit"), displayUnit},
                       {QStringLiteral("conversion"), conversion},
                       {QStringLiteral("eventId"), static_cast<qint64>(index)},
                       {QStringLiteral("step"),
                        record.step > 0.0f ? static_cast<double>(record.step) : kFallbackStep},
                       {QStringLiteral("logarithmic"), (record.flags & lsp::kFlagLogarithmic) != 0},
                       {QStringLiteral("visible"), visibleParameter(typeId, id)},
                       {QStringLiteral("items"), items},
                       {QStringLiteral("upstreamItems"), upstreamItems}};
}

// False when a descriptor below the count cannot be read: the whole entry is then refused.
bool readLibraryParameters(const QString &typeId, const ModuleDescriptorSource &source,
                           ParameterSet &set, std::uint32_t &count)
{
    // Holds the UTF-8 bytes for the whole loop, because each library call receives a bare pointer
    // into them.
    const QByteArray type = typeId.toUtf8();
    count = source.count(type.constData());
    for (std::uint32_t index = 0; index < count; ++index) {
        zolv_lsp_descriptor record;
        // Clears the record on every pass, so a field the source leaves unwritten reads as zero or
        // null and not as a leftover.
        std::memset(&record, 0, sizeof(record));
        // At this point set may already hold earlier parameters and count is filled in, so the
        // caller has to discard both.
        if (source.parameter(type.constData(), index, &record) == 0)
            return false;
        const QString id = text(record.id);
        const std::uint32_t kind = source.kind(type.constData(), index);
        // The bypass switch is the effect's own "enabled"; its index stays used, so that every
        // other event id is the library's index.
        if (id == QLatin1StringView(lsp::kBypassPortId))
            continue;
        // Uses the library's index, not the position in the set: with the bypass at index 2, the
        // event ids run 0, 1, 3.
        set.add(id, libraryParameter(typeId, id, record, kind, index, type, source));
    }
    return true;
}

} // namespace

// Builds every type with the default source. A type whose descriptors cannot be read still gets a
// map entry, holding an empty object.
std::map<QString, QJsonObject> buildModuleDescriptorCatalog()
{
    std::map<QString, QJsonObject> catalog;
    for (const QString &typeId : ossModuleTypeIds())
        catalog.emplace(typeId, moduleDescriptorCatalog(typeId));
    return catalog;
}

// Bundles the library's C functions as pointers, so that moduleDescriptorCatalog can run against
// another source with the same signatures.
const ModuleDescriptorSource &libraryDescriptorSource()
{
    static const ModuleDescriptorSource source{&zolv_lsp_descriptor_count,
                                               &zolv_lsp_descriptor_parameter,
                                               &zolv_lsp_descriptor_item,
                                               &zolv_lsp_descriptor_kind,
                                               &zolv_lsp_unit_name};
    return source;
}

QJsonObject cachedModuleDescriptorCatalog(const QString &typeId)
{
    // Built on the first call, with C++ guaranteeing a single initialisation even when threads
    // race. The result then stays for the life of the process: a module that was unavailable at
    // that moment remains so here.
    static const std::map<QString, QJsonObject> catalog = buildModuleDescriptorCatalog();
    const auto found = catalog.find(typeId);
    // An empty object can mean an unknown type or one whose descriptors could not be read; the
    // caller cannot tell these apart.
    return found != catalog.end() ? found->second : QJsonObject();
}

// Works in a fixed sequence: refuse unknown types, collect the parameters, save the original
// defaults, apply the overrides, then assemble the entry.
QJsonObject moduleDescriptorCatalog(const QString &typeId, const ModuleDescriptorSource &source)
{
    if (!isOssModuleType(typeId))
        return {};

    ParameterSet set;
    // Stays true for the two types with built-in tables, whose entries do not consult the library.
    bool available = true;
    if (typeId == kFixedTableReverbType) {
        set = reverbParameters();
    } else if (typeId == kFixedTableDenoiseType) {
        set = denoiseParameters();
    } else {
        std::uint32_t count = 0;
        // A read failure is treated differently from a count of zero: it yields an empty object,
        // while zero yields a full entry marked as unavailable.
        if (!readLibraryParameters(typeId, source, set, count))
            return {};
        // Every LSP module has parameters: none at all means its module is not installed, and an
        // entry that offered it would fail only once the graph tries to build it.
        available = count > 0;
    }

    // Has to be copied before the loop, which writes the product's values into set.defaults.
    const QJsonObject upstreamDefaults = set.defaults;
    const QJsonObject overrides = moduleDefaultOverrides(typeId);
    // Walks the parameters that exist, not the overrides, so an override for a port the library
    // does not offer is ignored and leaves no stray default.
    for (auto it = set.parameters.begin(); it != set.parameters.end(); ++it) {
        QJsonObject descriptor = it.value().toObject();
        // Must come before the override, which replaces "default". For the compressor's "cr",
        // "upstreamDefault" keeps the library's value while "default" becomes 3.
        descriptor.insert(QStringLiteral("upstreamDefault"), descriptor.value(QStringLiteral("default")));
        const auto product = overrides.constFind(it.key());
        if (product != overrides.constEnd()) {
            descriptor.insert(QStringLiteral("default"), product.value());
            // The default is held in two places, the descriptor and the defaults object, and both
            // must change together.
            set.defaults.insert(it.key(), product.value());
        }
        // The descriptor is a copy, so without this assignment the edits would be lost.
        it.value() = descriptor;
    }

    // Refers to the same parameter ids in several members: descriptors, order, both sets of
    // defaults. The type id is stored under two keys with the same value.
    return QJsonObject{{QStringLiteral("typeId"), typeId},
                       {QStringLiteral("type"), typeId},
                       {QStringLiteral("name"), displayName(typeId)},
                       {QStringLiteral("version"), entryVersion(typeId)},
                       {QStringLiteral("contractVersion"), effect_package_limits::kContractVersion},
                       {QStringLiteral("defaultProfileVersion"), kDefaultProfileVersion},
                       {QStringLiteral("tier"), QStringLiteral("free")},
                       {QStringLiteral("available"), available},
                       {QStringLiteral("productEntry"), typeId != kFixedTableMatcherType},
                       {QStringLiteral("parameters"), set.parameters},
                       {QStringLiteral("parameterOrder"), set.order},
                       {QStringLiteral("defaults"), set.defaults},
                       {QStringLiteral("upstreamDefaults"), upstreamDefaults},
                       {QStringLiteral("presets"), QJsonArray()}};
}

// Values are given in the port's own stored form and are not checked against its minimum and
// maximum here, so a changed number has to fit the range the library reports.
QJsonObject moduleDefaultOverrides(const QString &typeId)
{
    if (typeId == QStringLiteral("oss.autogain"))
        return {{QStringLiteral("max_on"), true},   {QStringLiteral("max_amp"), 6},
                {QStringLiteral("silence"), -50},   {QStringLiteral("drift"), 6},
                {QStringLiteral("vgrow_l"), 2},     {QStringLiteral("tgrow_l"), 1000},
                {QStringLiteral("vgrow_s"), 1},     {QStringLiteral("tgrow_s"), 250}};
    // The two gains are linear factors: 0.8414 is 10^(-1.5/20), a cut of 1.5 dB, and 1.1885 is
    // 10^(1.5/20), a boost of 1.5 dB.
    if (typeId == QStringLiteral("oss.equalizer"))
        return {{QStringLiteral("ft_0"), 2},    {QStringLiteral("f_0"), 70},
                {QStringLiteral("q_0"), 0.707}, {QStringLiteral("ft_3"), 1},
                {QStringLiteral("f_3"), 250},   {QStringLiteral("q_3"), 1},
                {QStringLiteral("g_3"), 0.8413951416451951},
                {QStringLiteral("ft_6"), 1},    {QStringLiteral("f_6"), 3000},
                {QStringLiteral("q_6"), 0.7},   {QStringLiteral("g_6"), 1.1885022274370185}};
    // "al" is linear too: 0.1259 is 10^(-18/20), which is -18 dB.
    if (typeId == QStringLiteral("oss.compressor"))
        return {{QStringLiteral("al"), 0.12589254117941673},
                {QStringLiteral("cr"), 3},
                {QStringLiteral("at"), 10},
                {QStringLiteral("rt"), 150},
                {QStringLiteral("mk"), 1},
                {QStringLiteral("shpm"), 1},
                {QStringLiteral("shpf"), 80}};
    // "thresh" equals 10^(-24/20), so it stands at -24 dB.
    if (typeId == QStringLiteral("oss.deesser"))
        return {{QStringLiteral("thresh"), 0.06309573444801933},
                {QStringLiteral("att"), 2},
                {QStringLiteral("rel"), 80},
                {QStringLiteral("hpf_f"), 4000},
                {QStringLiteral("pk1_f"), 6000}};
    // "th" equals 10^(-1/20), or -1 dB. The switches are given as JSON booleans, matching the
    // defaults that boolean ports get.
    if (typeId == QStringLiteral("oss.limiter"))
        return {{QStringLiteral("th"), 0.8912509381337456},
                {QStringLiteral("boost"), false},
                {QStringLiteral("alr"), false},
                {QStringLiteral("lk"), 2},
                {QStringLiteral("rt"), 10}};
    // Types without overrides, such as reverb and denoise, keep their original defaults, so
    // "default" and "upstreamDefault" are equal there.
    return {};
}

} // namespace zolv::session
