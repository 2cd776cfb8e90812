/*
 * Turns English item texts and port ids into Simplified Chinese labels by table lookup. Both entry
 * points try an exact match first; item texts then fall back to piecewise replacement, while port
 * ids are taken apart at their last underscore or by a peak filter prefix. The constant rows are
 * loaded into hashes on first use and only read afterwards, so calls share no changing state. An
 * item text that nothing matches comes back as it was, and a port id that nothing matches yields
 * the caller's fallback name.
 */
#include "core/session/modules/module_labels.h"

#include <QHash>
#include <QList>
#include <QPair>

#include <limits>
#include <span>

namespace zolv::session {

namespace {

// One row of a label table. Both members point to null-terminated UTF-16 literals with static
// lifetime, so the tables can be constexpr and own nothing.
struct Label
{
    const char16_t *text;
    const char16_t *label;
};

// Several labels carry meaningful spaces and the characters U+00B7, U+FF0F and U+2013.
constexpr Label kEnumItemLabels[] = {
    {u"IIR", u"最小相位滤波"},
    {u"FIR", u"线性相位滤波"},
    {u"FFT", u"频域卷积"},
    {u"SPM", u"频谱处理"},
    {u"RLC (BT)", u"谐振 · 双线性"},
    {u"RLC (MT)", u"谐振 · 匹配变换"},
    {u"BWC (BT)", u"巴特／切比 · 双线性"},
    {u"BWC (MT)", u"巴特／切比 · 匹配变换"},
    {u"LRX (BT)", u"林克维茨 · 双线性"},
    {u"LRX (MT)", u"林克维茨 · 匹配变换"},
    {u"APO (DR)", u"直接设计"},
    {u"Off", u"关闭"},
    {u"off", u"关闭"},
    {u"None", u"无"},
    {u"Bell", u"钟形"},
    {u"Hi-pass", u"低切"},
    {u"Hi-shelf", u"高架"},
    {u"Lo-pass", u"高切"},
    {u"Lo-shelf", u"低架"},
    {u"Notch", u"陷波"},
    {u"Resonance", u"共振"},
    {u"Allpass", u"全通"},
    {u"Bandpass", u"带通"},
    {u"Ladder-pass", u"阶梯带通"},
    {u"Ladder-rej", u"阶梯带阻"},
    {u"Internal", u"内部"},
    {u"Control Link", u"控制链接"},
    {u"Match Link", u"匹配链接"},
    {u"Link", u"链接"},
    {u"Feed-forward", u"前馈"},
    {u"Feed-back", u"反馈"},
    {u"Peak", u"峰值"},
    {u"RMS", u"均方根"},
    {u"LPF", u"低通"},
    {u"SMA", u"移动平均"},
    {u"Down", u"向下压缩"},
    {u"Up", u"向上压缩"},
    {u"Boot", u"提升压缩"},
    {u"Middle", u"中间"},
    {u"Side", u"侧边"},
    {u"Left", u"左"},
    {u"Right", u"右"},
    {u"Min", u"最小值"},
    {u"Max", u"最大值"},
    {u"Left/Right", u"左 / 右"},
    {u"Right/Left", u"右 / 左"},
    {u"Mid/Side", u"中 / 侧"},
    {u"Side/Mid", u"侧 / 中"},
    {u"Classic", u"经典"},
    {u"Modern", u"现代"},
    {u"Linear Phase", u"线性相位"},
    {u"Filters 0-7", u"频段 1–8"},
};

// Keys are matched whole, before any split at an underscore. Ids such as "g_in" therefore need
// their own rows: "g_in" would otherwise split into the band field "g" and the non-numeric suffix
// "in" and end at the fallback name.
constexpr Label kPortLabels[] = {
    {u"bypass", u"旁通"},
    {u"g_in", u"输入增益"},
    {u"g_out", u"输出增益"},
    {u"al", u"压缩阈值"},
    {u"cr", u"压缩比"},
    {u"at", u"启动时间"},
    {u"rt", u"释放时间"},
    {u"kn", u"软拐点"},
    {u"mk", u"补偿增益"},
    {u"hold", u"保持时间"},
    {u"th", u"限幅阈值"},
    {u"lk", u"预读时间"},
    {u"ovs", u"过采样"},
    {u"level", u"目标响度"},
    {u"drift", u"允许波动"},
    {u"silence", u"静音阈值"},
    {u"max_on", u"限制最大增益"},
    {u"max_amp", u"最大增益"},
    {u"lperiod", u"长期测量窗口"},
    {u"speriod", u"短期测量窗口"},
    {u"thresh", u"去齿音阈值"},
    {u"att", u"启动时间"},
    {u"rel", u"释放时间"},
    {u"ratio", u"压缩比"},
    {u"split", u"分频频率"},
    {u"fft_sz", u"FFT 大小"},
    {u"blend", u"匹配比例"},
    {u"preamp", u"侧链前置增益"},
    {u"lkahead", u"侧链预读"},
    {u"scmode", u"侧链模式"},
    {u"weight", u"响度计权"},
    {u"qamp", u"快速增益调整"},
    {u"insp_id", u"检查频段"},
    {u"insp_r", u"检查频率范围"},
    {u"insp_on", u"编辑时自动检查"},
    {u"mode", u"处理模式"},
    {u"decramp", u"高频校正"},
    {u"react", u"频谱响应速度"},
    {u"shift", u"频谱显示增益"},
    {u"fsel", u"频段选择"},
    {u"quant", u"吸附音符频率"},
    {u"bal", u"输出平衡"},
    {u"frqs", u"频率偏移"},
    {u"in2lk", u"输入至链接混合"},
    {u"lk2in", u"链接至输入混合"},
    {u"lk2sc", u"链接至侧链混合"},
    {u"ssplit", u"独立左右声道"},
    {u"sscs", u"分离侧链来源"},
    {u"sct", u"侧链类型"},
    {u"scm", u"侧链检测模式"},
    {u"sla", u"侧链预读"},
    {u"scl", u"侧链监听"},
    {u"scs", u"侧链来源"},
    {u"scsl", u"左侧链来源"},
    {u"scsr", u"右侧链来源"},
    {u"scr", u"侧链响应时间"},
    {u"scp", u"侧链前置增益"},
    {u"shpm", u"高通模式"},
    {u"shpf", u"高通频率"},
    {u"slpm", u"低通模式"},
    {u"slpf", u"低通频率"},
    {u"cm", u"压缩模式"},
    {u"rrl", u"释放阈值"},
    {u"bth", u"提升阈值"},
    {u"bsa", u"信号提升量"},
    {u"cdr", u"干声增益"},
    {u"cwt", u"效果增益"},
    {u"cdw", u"干湿平衡"},
    {u"slink", u"立体声联动"},
    {u"xsplit", u"分频模式"},
    {u"slope", u"分频斜率"},
    {u"xlink", u"分频段联动"},
    {u"hpf_s", u"高通斜率"},
    {u"hpf_f", u"高通频率"},
    {u"hpf_q", u"高通品质"},
    {u"lpf_s", u"低通斜率"},
    {u"lpf_f", u"低通频率"},
    {u"lpf_q", u"低通品质"},
    {u"knee", u"软拐点"},
    {u"alr", u"自动电平控制"},
    {u"alr_at", u"自动电平启动时间"},
    {u"alr_rt", u"自动电平释放时间"},
    {u"smooth", u"拐点平滑度"},
    {u"boost", u"增益提升"},
    {u"dith", u"抖动位深"},
    {u"extsc", u"侧链类型"},
    {u"e_sc_l", u"长期侧链电平显示"},
    {u"e_sc_s", u"短期侧链电平显示"},
    {u"e_in_l", u"长期输入电平显示"},
    {u"e_in_s", u"短期输入电平显示"},
    {u"e_out_l", u"长期输出电平显示"},
    {u"e_out_s", u"短期输出电平显示"},
    {u"e_g", u"增益校正显示"},
    {u"vgrow_l", u"长期增益上升量"},
    {u"tgrow_l", u"长期增益上升时间"},
    {u"vfall_l", u"长期增益下降量"},
    {u"tfall_l", u"长期增益下降时间"},
    {u"vgrow_s", u"短期增益上升量"},
    {u"tgrow_s", u"短期增益上升时间"},
    {u"vfall_s", u"短期增益下降量"},
    {u"tfall_s", u"短期增益下降时间"},
};

// Fields of numbered equaliser band ports such as "f_3".
constexpr Label kBandFieldLabels[] = {
    {u"ft", u"类型"},
    {u"fm", u"滤波模型"},
    {u"s", u"斜率"},
    {u"xs", u"独听"},
    {u"xm", u"静音"},
    {u"f", u"频率"},
    {u"w", u"宽度"},
    {u"g", u"增益"},
    {u"q", u"品质"},
    {u"hue", u"颜色"},
};

// Per-channel display switches such as "ife_l".
constexpr Label kMeterFieldLabels[] = {
    {u"ife", u"输入频谱"},
    {u"sfe", u"侧链频谱"},
    {u"ofe", u"输出频谱"},
    {u"rfe", u"返回频谱"},
    {u"igv", u"输入曲线"},
    {u"ogv", u"输出曲线"},
    {u"scgv", u"侧链曲线"},
    {u"grgv", u"增益曲线"},
};

// Fields of the two peak filters, "pk1_" and "pk2_".
constexpr Label kPeakFilterFieldLabels[] = {
    {u"on", u"启用"},
    {u"f", u"频率"},
    {u"g", u"增益"},
    {u"q", u"品质"},
};

using LabelTable = QHash<QString, QString>;

// Comparison in the resulting hash is exact, so "Off" and "off" need separate rows. Should a table
// repeat a key, QHash::insert keeps the later row.
LabelTable buildTable(std::span<const Label> rows)
{
    LabelTable table;
    table.reserve(static_cast<qsizetype>(rows.size()));
    // fromUtf16 gets no length here and reads up to the terminating null of each literal.
    for (const Label &row : rows)
        table.insert(QString::fromUtf16(row.text), QString::fromUtf16(row.label));
    return table;
}

// One hash per key space, so that a short field name counts only in the kind of id it belongs to.
// In a merged table, "on_3" would pass for an equaliser band field although "on" exists only for
// the peak filters.
struct LabelTables
{
    LabelTable enumItems = buildTable(kEnumItemLabels);
    LabelTable ports = buildTable(kPortLabels);
    LabelTable bandFields = buildTable(kBandFieldLabels);
    LabelTable meterFields = buildTable(kMeterFieldLabels);
    LabelTable peakFilterFields = buildTable(kPeakFilterFieldLabels);
};

// The function-local static is initialised once even when several threads make the first call
// together. Nothing modifies the tables afterwards, so iterators into them stay valid while a
// lookup uses them.
const LabelTables &labelTables()
{
    static const LabelTables tables;
    return tables;
}

using Replacements = QList<QPair<QString, QString>>;

// Applied in this order; later pieces see the output of earlier ones.
const Replacements &replacementList()
{
    static const Replacements list = [] {
        // Order matters where one piece contains another: " bit" stands before "bit", so "16 bit"
        // becomes "16 位"; the other way round the original space would remain and two would show.
        // Trailing spaces narrow a match: "Line " does not hit the start of "Linear".
        Replacements built{
            {QStringLiteral("-Weighted"), QStringLiteral(" 计权")},
            {QStringLiteral("Herm "), QStringLiteral("埃尔米特 · ")},
            {QStringLiteral("Exp "), QStringLiteral("指数 · ")},
            {QStringLiteral("Line "), QStringLiteral("线性 · ")},
            {QStringLiteral("Thin"), QStringLiteral("窄")},
            {QStringLiteral("Wide"), QStringLiteral("宽")},
            {QStringLiteral("Tail"), QStringLiteral("尾部")},
            {QStringLiteral("Duck"), QStringLiteral("闪避")},
            {QStringLiteral("Half "), QStringLiteral("半带 ")},
            {QStringLiteral("Full "), QStringLiteral("全带 ")},
            {QStringLiteral("True Peak/"), QStringLiteral("真峰值 / ")},
            {QStringLiteral(" bit"), QStringLiteral(" 位")},
            {QStringLiteral("bit"), QStringLiteral(" 位")},
            {QStringLiteral("/oct"), QStringLiteral("/倍频程")},
        };
        // Puts the number in front of the unit: factor 4 yields the pair "x4" to "4 倍".
        for (const int factor : {1, 2, 3, 4, 6, 8}) {
            const QString number = QString::number(factor);
            built.append({u'x' + number, number + QStringLiteral(" 倍")});
        }
        built.append({QStringLiteral("LR2"), QStringLiteral("林克维茨二阶")});
        built.append({QStringLiteral("LR4"), QStringLiteral("林克维茨四阶")});
        built.append({QStringLiteral("LR8"), QStringLiteral("林克维茨八阶")});
        return built;
    }();
    return list;
}

// Accepts a non-empty run of ASCII digits: "07" gives 7, while "+7" is refused. Callers may use
// number only after a true result, since the early returns leave it untouched.
bool isDecimalNumber(const QString &text, int &number)
{
    if (text.isEmpty())
        return false;
    // toInt alone would also take a sign or surrounding white space, and "-1" would then be shown
    // as band 0.
    for (const QChar character : text) {
        if (character < u'0' || character > u'9')
            return false;
    }
    // Digits alone can still overflow an int: for "2147483648" toInt reports failure through ok.
    bool ok = false;
    number = text.toInt(&ok, 10);
    // The label shows number + 1, so the largest int has no band.
    return ok && number < std::numeric_limits<int>::max();
}

} // namespace

// For example, "Half x4/24 bit" has no exact entry, so its pieces are replaced in turn and give
// "半带 4 倍/24 位".
QString moduleEnumLabels(const QString &itemText)
{
    const LabelTable &enumItems = labelTables().enumItems;
    // An exact entry skips the replacements, so a whole-text label cannot be altered by a piece
    // that happens to occur in it.
    const auto found = enumItems.constFind(itemText);
    if (found != enumItems.constEnd())
        return *found;
    // Pieces are replaced wherever they occur, not just at word boundaries, so a new short piece
    // has to be checked against the other item texts.
    QString label = itemText;
    for (const auto &[piece, replacement] : replacementList())
        label.replace(piece, replacement, Qt::CaseSensitive);
    return label;
}

// Goes from the most to the least specific form: the whole id, then field and suffix, then the
// peak filter prefixes.
QString modulePortLabels(const QString &portId, const QString &fallbackName)
{
    const LabelTables &tables = labelTables();
    const auto found = tables.ports.constFind(portId);
    if (found != tables.ports.constEnd())
        return *found;

    // The band number or channel stands at the end, hence the last underscore: "xm_12" gives the
    // field "xm" and the suffix "12".
    const qsizetype split = portId.lastIndexOf(u'_');
    // Without an underscore the index is -1, and 0 would leave an empty prefix; neither has a
    // field to look up.
    if (split > 0) {
        const QString prefix = portId.left(split);
        const QString suffix = portId.mid(split + 1);
        int band = 0;
        const auto bandField = tables.bandFields.constFind(prefix);
        // Both conditions must hold. Ids count bands from 0 and labels from 1, so "f_3" gives "频段
        // 4 · 频率"; a non-numeric suffix moves on to the next lookup.
        if (bandField != tables.bandFields.constEnd() && isDecimalNumber(suffix, band))
            return QStringLiteral("频段 %1 · %2").arg(QString::number(band + 1), *bandField);
        const auto meterField = tables.meterFields.constFind(prefix);
        if (meterField != tables.meterFields.constEnd()) {
            // Any channel suffix but "l" is the right channel.
            return *meterField
                   + (suffix == u"l" ? QStringLiteral(" · 左") : QStringLiteral(" · 右"));
        }
    }

    // An id such as "pk1_f" gets this far because "pk1" is neither a band nor a display field.
    // Both prefixes are four characters long, and the fixed positions below depend on that: the
    // filter digit is at index 2 and the field starts at 4, giving "峰值滤波 1 · 频率".
    if (portId.startsWith(u"pk1_") || portId.startsWith(u"pk2_")) {
        const QString field = tables.peakFilterFields.value(portId.mid(4));
        return QStringLiteral("峰值滤波 %1 · %2").arg(QString(portId.at(2)), field);
    }
    return fallbackName;
}

} // namespace zolv::session
