/*
 * Pins down two mappings from type ids: which ids count as oss. modules, and which EffectKind an
 * id stands for. Both tests are table driven and pair the accepted ids with near misses, so exact
 * spelling is part of what they fix.
 */
#include "core/session/effects/effect_kind.h"
#include "core/session/modules/oss_module_types.h"

#include <QTest>

namespace test_effect_kinds {

using namespace zolv::session;

} // namespace test_effect_kinds

// Lets EffectKind be a column type in the test table. The macro has to stand outside any namespace
// and before the first use of the type in addColumn or QFETCH, hence the namespace closed above
// and reopened below.
Q_DECLARE_METATYPE(zolv::session::EffectKind)

namespace test_effect_kinds {

namespace {

// A value no mapping writes, to show that a refusal leaves the caller's kind alone.
constexpr auto kSentinel = static_cast<EffectKind>(0xdeadbeefu);

} // namespace

class TestEffectKinds : public QObject
{
    Q_OBJECT

private slots:
    void ossModuleTypes_data();
    void ossModuleTypes();
    void kindFromType_data();
    void kindFromType();
};

void TestEffectKinds::ossModuleTypes_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<bool>("member");

    for (const char *id : {"oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor",
                           "oss.deesser", "oss.reverb", "oss.limiter", "oss.matcher"})
        QTest::newRow(id) << QString::fromLatin1(id) << true;
    // Prefix, case and spaces all count. The quotes in the row name make the trailing space
    // visible.
    for (const char *id : {"oss.duck", "oss.", "OSS.limiter", "oss.limiter ", "limiter", ""})
        QTest::newRow(qPrintable(QStringLiteral("not '%1'").arg(QLatin1StringView(id))))
            << QString::fromLatin1(id) << false;
}

void TestEffectKinds::ossModuleTypes()
{
    QFETCH(QString, typeId);
    QFETCH(bool, member);
    // The predicate and the list must agree for each id, so a module added to one of them alone
    // fails here.
    QCOMPARE(isOssModuleType(typeId), member);
    QCOMPARE(ossModuleTypeIds().contains(typeId), member);
}

void TestEffectKinds::kindFromType_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<bool>("mapped");
    QTest::addColumn<EffectKind>("kind");

    // oss.denoise shares the Denoise kind with the built-in denoise, while the other seven oss.
    // ids all become Module.
    const struct
    {
        const char *typeId;
        EffectKind kind;
    } mapped[] = {
        {"expander", EffectKind::Expander},     {"equalizer", EffectKind::Equalizer},
        {"compressor", EffectKind::Compressor}, {"deesser", EffectKind::Deesser},
        {"reverb", EffectKind::Reverb},         {"stereo", EffectKind::Stereo},
        {"softclip", EffectKind::SoftClip},     {"adaptiveeq", EffectKind::AdaptiveEq},
        {"transform", EffectKind::Transform},   {"pitch", EffectKind::Pitch},
        {"denoise", EffectKind::Denoise},       {"resonance", EffectKind::Resonance},
        {"vst3", EffectKind::Vst3},             {"voicechanger", EffectKind::VoiceChanger},
        {"oss.denoise", EffectKind::Denoise},   {"oss.autogain", EffectKind::Module},
        {"oss.equalizer", EffectKind::Module},  {"oss.compressor", EffectKind::Module},
        {"oss.deesser", EffectKind::Module},    {"oss.reverb", EffectKind::Module},
        {"oss.limiter", EffectKind::Module},    {"oss.matcher", EffectKind::Module},
    };
    for (const auto &entry : mapped)
        QTest::newRow(entry.typeId) << QString::fromLatin1(entry.typeId) << true << entry.kind;

    // Being a known effect is not enough: voice, gain and smart have no kind here, nor do the
    // free. and pro. types.
    for (const char *typeId :
         {"voice", "gain", "smart", "gate", "free.equalizer8", "free.input", "free.stereo_position",
          "free.voice_delay", "pro.smartVoice", "oss.duck", "oss.", "VST3", "Compressor",
          " compressor", "compressor2", ""})
        QTest::newRow(qPrintable(QStringLiteral("no kind '%1'").arg(QLatin1StringView(typeId))))
            << QString::fromLatin1(typeId) << false << kSentinel;
}

void TestEffectKinds::kindFromType()
{
    QFETCH(QString, typeId);
    QFETCH(bool, mapped);
    QFETCH(EffectKind, kind);

    EffectKind written = kSentinel;
    QCOMPARE(effectKindFromType(typeId, written), mapped);
    // Compared as numbers so that a failure prints values; an untouched sentinel shows as
    // 3735928559.
    QCOMPARE(static_cast<quint32>(written), static_cast<quint32>(kind));
}

} // namespace test_effect_kinds

QTEST_APPLESS_MAIN(test_effect_kinds::TestEffectKinds)
#include "test_effect_kinds.moc"
