/*
 * Pins the exact display text that moduleEnumLabels and modulePortLabels return for item texts and
 * port ids. Each _data slot fills a table of inputs and expected labels, and Qt Test runs the slot
 * of the same name without the suffix once per row. Labels are compared as whole strings, so a
 * changed space, dash or dot fails a row. The only thing the rows share is the constant fallback
 * text.
 */
#include "core/session/modules/module_labels.h"

#include <QTest>

namespace test_module_labels {

using namespace zolv::session;

namespace {

// Goes in as the second argument for every port row. A row expecting it back shows that the id
// matched neither the table nor a pattern.
const QString kFallback = QStringLiteral("Library Name");

} // namespace

class TestModuleLabels : public QObject
{
    Q_OBJECT

private slots:
    void enumLabels_data();
    void enumLabels();
    void portLabels_data();
    void portLabels();
};

void TestModuleLabels::enumLabels_data()
{
    // Column names and types must agree with the QFETCH calls in enumLabels(), and each row
    // streams its values in this column order.
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("label");

    // Exact table entries.
    QTest::newRow("Off") << QStringLiteral("Off") << QStringLiteral("关闭");
    // Both spellings have a label, but "OFF" further down comes back as it is, so case is not
    // folded.
    QTest::newRow("off") << QStringLiteral("off") << QStringLiteral("关闭");
    QTest::newRow("IIR") << QStringLiteral("IIR") << QStringLiteral("最小相位滤波");
    QTest::newRow("Hi-pass") << QStringLiteral("Hi-pass") << QStringLiteral("低切");
    QTest::newRow("Lo-pass") << QStringLiteral("Lo-pass") << QStringLiteral("高切");
    QTest::newRow("Link") << QStringLiteral("Link") << QStringLiteral("链接");
    QTest::newRow("Control Link") << QStringLiteral("Control Link") << QStringLiteral("控制链接");
    QTest::newRow("middle dot") << QStringLiteral("RLC (BT)") << QStringLiteral("谐振 · 双线性");
    // The separator here is U+FF0F, a different code point from the plain slash in the
    // "Left/Right" label.
    QTest::newRow("fullwidth solidus")
        << QStringLiteral("BWC (MT)") << QStringLiteral("巴特／切比 · 匹配变换");
    // Items count from 0 and labels from 1, so 0-7 turns into 1–8.
    QTest::newRow("en dash") << QStringLiteral("Filters 0-7") << QStringLiteral("频段 1–8");
    QTest::newRow("Left/Right") << QStringLiteral("Left/Right") << QStringLiteral("左 / 右");
    QTest::newRow("Linear Phase") << QStringLiteral("Linear Phase") << QStringLiteral("线性相位");
    // Replacement list, applied in order.
    QTest::newRow("A-Weighted") << QStringLiteral("A-Weighted") << QStringLiteral("A 计权");
    QTest::newRow("Herm Thin") << QStringLiteral("Herm Thin") << QStringLiteral("埃尔米特 · 窄");
    QTest::newRow("Exp Wide") << QStringLiteral("Exp Wide") << QStringLiteral("指数 · 宽");
    QTest::newRow("Line Duck") << QStringLiteral("Line Duck") << QStringLiteral("线性 · 闪避");
    QTest::newRow("Line Tail") << QStringLiteral("Line Tail") << QStringLiteral("线性 · 尾部");
    // The slash stays unspaced here, while "True Peak/24 bit" gains a space on both sides of it.
    QTest::newRow("Half x2/16 bit")
        << QStringLiteral("Half x2/16 bit") << QStringLiteral("半带 2 倍/16 位");
    QTest::newRow("Full x8/24 bit")
        << QStringLiteral("Full x8/24 bit") << QStringLiteral("全带 8 倍/24 位");
    QTest::newRow("True Peak/24 bit")
        << QStringLiteral("True Peak/24 bit") << QStringLiteral("真峰值 / 24 位");
    QTest::newRow("7bit") << QStringLiteral("7bit") << QStringLiteral("7 位");
    QTest::newRow("36 dB/oct") << QStringLiteral("36 dB/oct") << QStringLiteral("36 dB/倍频程");
    // Two replacements act on one text: the "LR8" part and the "oct" unit inside the parentheses.
    QTest::newRow("LR8 (48 dB/oct)")
        << QStringLiteral("LR8 (48 dB/oct)") << QStringLiteral("林克维茨八阶 (48 dB/倍频程)");
    QTest::newRow("LR2") << QStringLiteral("LR2") << QStringLiteral("林克维茨二阶");
    QTest::newRow("x4") << QStringLiteral("x4") << QStringLiteral("4 倍");
    // Every occurrence is replaced, and nothing is put between the two results.
    QTest::newRow("x3 twice") << QStringLiteral("x3x3") << QStringLiteral("3 倍3 倍");
    QTest::newRow("x5 is not a factor") << QStringLiteral("x5") << QStringLiteral("x5");
    // Unchanged.
    QTest::newRow("2048") << QStringLiteral("2048") << QStringLiteral("2048");
    QTest::newRow("0.5 dB") << QStringLiteral("0.5 dB") << QStringLiteral("0.5 dB");
    QTest::newRow("Static") << QStringLiteral("Static") << QStringLiteral("Static");
    QTest::newRow("OFF is not in the table") << QStringLiteral("OFF") << QStringLiteral("OFF");
    // "Off" alone has an entry, yet it is not translated as part of a longer text.
    QTest::newRow("table entries match whole texts")
        << QStringLiteral("Off Bell") << QStringLiteral("Off Bell");
    QTest::newRow("empty") << QString() << QString();
}

void TestModuleLabels::enumLabels()
{
    QFETCH(QString, item);
    QFETCH(QString, label);
    QCOMPARE(moduleEnumLabels(item), label);
}

void TestModuleLabels::portLabels_data()
{
    QTest::addColumn<QString>("portId");
    QTest::addColumn<QString>("label");

    // Exact table entries.
    QTest::newRow("bypass") << QStringLiteral("bypass") << QStringLiteral("旁通");
    QTest::newRow("th") << QStringLiteral("th") << QStringLiteral("限幅阈值");
    QTest::newRow("fft_sz") << QStringLiteral("fft_sz") << QStringLiteral("FFT 大小");
    // The id ends in _l like a meter field, so the table must be searched before the patterns.
    QTest::newRow("table before meter pattern")
        << QStringLiteral("e_sc_l") << QStringLiteral("长期侧链电平显示");
    QTest::newRow("table before band pattern")
        << QStringLiteral("hpf_f") << QStringLiteral("高通频率");
    QTest::newRow("tfall_s") << QStringLiteral("tfall_s") << QStringLiteral("短期增益下降时间");
    // Band fields.
    QTest::newRow("f_3") << QStringLiteral("f_3") << QStringLiteral("频段 4 · 频率");
    QTest::newRow("hue_7") << QStringLiteral("hue_7") << QStringLiteral("频段 8 · 颜色");
    QTest::newRow("ft_0") << QStringLiteral("ft_0") << QStringLiteral("频段 1 · 类型");
    QTest::newRow("s_15") << QStringLiteral("s_15") << QStringLiteral("频段 16 · 斜率");
    // The band number is the suffix plus one: 31 gives band 32.
    QTest::newRow("xm_31") << QStringLiteral("xm_31") << QStringLiteral("频段 32 · 静音");
    // Meter fields.
    QTest::newRow("sfe_r") << QStringLiteral("sfe_r") << QStringLiteral("侧链频谱 · 右");
    QTest::newRow("grgv_l") << QStringLiteral("grgv_l") << QStringLiteral("增益曲线 · 左");
    // Only a lower-case l gives left in these rows; 3 and L both give right. The number is not
    // read as a band here.
    QTest::newRow("ife_3") << QStringLiteral("ife_3") << QStringLiteral("输入频谱 · 右");
    QTest::newRow("ife_L") << QStringLiteral("ife_L") << QStringLiteral("输入频谱 · 右");
    // Peak filter fields.
    QTest::newRow("pk1_on") << QStringLiteral("pk1_on") << QStringLiteral("峰值滤波 1 · 启用");
    QTest::newRow("pk2_q") << QStringLiteral("pk2_q") << QStringLiteral("峰值滤波 2 · 品质");
    QTest::newRow("pk1_x") << QStringLiteral("pk1_x") << QStringLiteral("峰值滤波 1 · ");
    // Library name.
    QTest::newRow("ref_1") << QStringLiteral("ref_1") << kFallback;
    QTest::newRow("f_x") << QStringLiteral("f_x") << kFallback;
    QTest::newRow("_1") << QStringLiteral("_1") << kFallback;
    QTest::newRow("f_") << QStringLiteral("f_") << kFallback;
    // A signed suffix is refused; plain integer parsing would accept -1 and lead to band 0.
    QTest::newRow("f_-1") << QStringLiteral("f_-1") << kFallback;
    QTest::newRow("pk3_f") << QStringLiteral("pk3_f") << kFallback;
    QTest::newRow("upper case") << QStringLiteral("BYPASS") << kFallback;
    QTest::newRow("empty") << QString() << kFallback;
}

void TestModuleLabels::portLabels()
{
    QFETCH(QString, portId);
    QFETCH(QString, label);
    QCOMPARE(modulePortLabels(portId, kFallback), label);
}

} // namespace test_module_labels

// Builds a main() without an application object, which is enough for tests that only handle
// strings.
QTEST_APPLESS_MAIN(test_module_labels::TestModuleLabels)
#include "test_module_labels.moc"
