// Which parameters of a running module may change through parameter events.

#include "core/session/modules/live_module_parameters.h"

#include <QTest>

namespace test_live_module_parameters {

using zolv::session::isLiveParameter;

// One table of type, parameter and equaliser mode against the expected answer. It covers what is
// live as well as near misses, such as an id that belongs to another type.
class TestLiveModuleParameters : public QObject
{
    Q_OBJECT

private slots:
    void liveParameters_data();
    void liveParameters();
};

void TestLiveModuleParameters::liveParameters_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<QString>("parameterId");
    QTest::addColumn<double>("mode");
    QTest::addColumn<bool>("live");

    QTest::newRow("reverb wet") << "oss.reverb" << "wet" << 0.0 << true;
    QTest::newRow("reverb high damping") << "oss.reverb" << "highDampRate" << 0.0 << true;
    // The same id gives different answers by type: g_out is not live for the reverb, but it is for
    // the compressor two rows down.
    QTest::newRow("reverb gain is not live") << "oss.reverb" << "g_out" << 0.0 << false;
    QTest::newRow("reverb rt20") << "oss.reverb" << "rt20" << 0.0 << false;
    QTest::newRow("compressor output gain") << "oss.compressor" << "g_out" << 0.0 << true;
    QTest::newRow("compressor threshold") << "oss.compressor" << "al" << 0.0 << true;
    QTest::newRow("compressor boost threshold") << "oss.compressor" << "bth" << 0.0 << false;
    QTest::newRow("duck hold") << "oss.duck" << "hold" << 0.0 << true;
    QTest::newRow("deesser threshold") << "oss.deesser" << "thresh" << 0.0 << true;
    QTest::newRow("deesser compressor id") << "oss.deesser" << "al" << 0.0 << false;
    QTest::newRow("limiter threshold") << "oss.limiter" << "th" << 0.0 << true;
    QTest::newRow("limiter lookahead") << "oss.limiter" << "lk" << 0.0 << false;
    QTest::newRow("matcher blend") << "oss.matcher" << "blend" << 0.0 << true;
    QTest::newRow("matcher profile") << "oss.matcher" << "profile" << 0.0 << false;
    QTest::newRow("autogain drift") << "oss.autogain" << "drift" << 0.0 << true;
    // The band parameters f_, q_ and g_ are live only while the mode is exactly 0.
    QTest::newRow("equaliser band frequency, mode 0") << "oss.equalizer" << "f_0" << 0.0 << true;
    QTest::newRow("equaliser band quality, mode 0") << "oss.equalizer" << "q_7" << 0.0 << true;
    QTest::newRow("equaliser band gain, mode 1") << "oss.equalizer" << "g_0" << 1.0 << false;
    // 0.5 must not be rounded or cut down to mode 0.
    QTest::newRow("equaliser band gain, mode 0.5") << "oss.equalizer" << "g_0" << 0.5 << false;
    // The input gain does not depend on the mode, unlike the band gains.
    QTest::newRow("equaliser input gain, mode 1") << "oss.equalizer" << "g_in" << 1.0 << true;
    QTest::newRow("equaliser filter type") << "oss.equalizer" << "ft_0" << 0.0 << false;
    QTest::newRow("equaliser mode") << "oss.equalizer" << "mode" << 0.0 << false;
    QTest::newRow("case matters") << "oss.Compressor" << "al" << 0.0 << false;
    QTest::newRow("another type's list") << "oss.limiter" << "al" << 0.0 << false;
    // A type without a list of its own still has a live input gain.
    QTest::newRow("gain of any other type") << "free.input" << "g_in" << 0.0 << true;
}

void TestLiveModuleParameters::liveParameters()
{
    QFETCH(QString, typeId);
    QFETCH(QString, parameterId);
    QFETCH(double, mode);
    QFETCH(bool, live);

    // The QString and string_view forms must give the same answer for each row.
    QCOMPARE(isLiveParameter(typeId, parameterId, mode), live);
    // The byte arrays are named because a string_view owns nothing; a view of a temporary would
    // dangle before the call below.
    const QByteArray type = typeId.toUtf8();
    const QByteArray parameter = parameterId.toUtf8();
    QCOMPARE(isLiveParameter(std::string_view(type.constData()), std::string_view(parameter.constData()), mode),
             live);
}

} // namespace test_live_module_parameters

// No application object is created, as the function under test needs no event loop. The moc
// include below belongs to the Q_OBJECT class above.
QTEST_APPLESS_MAIN(test_live_module_parameters::TestLiveModuleParameters)
#include "test_live_module_parameters.moc"
