/*
 * Pins down the values and memory layouts that host code shares with the Windows audio interfaces:
 * result codes, wave format structures and task memory. The _data methods supply the rows, and Qt
 * Test runs the test method of the same name once for each row. The last test injects allocation
 * failures, which also reach the format builder because it draws on the same allocator.
 */
#include "platform/host/vocabulary/hresult.h"
#include "platform/host/vocabulary/task_memory.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QTest>

#include <cstddef>

namespace test_host_vocabulary {

using namespace zolv::platform::host;

class TestHostVocabulary : public QObject
{
    Q_OBJECT

private slots:
    void resultCodesKeepTheirValues_data()
    {
        QTest::addColumn<HRESULT>("code");
        QTest::addColumn<quint32>("bits");
        QTest::addColumn<bool>("isFailure");
        QTest::addColumn<bool>("deviceLoss");
        QTest::newRow("S_OK") << S_OK << 0x0u << false << false;
        // Not zero and still a success: code that compares with S_OK instead of calling
        // succeeded() would take it for a failure.
        QTest::newRow("S_FALSE") << S_FALSE << 0x1u << false << false;
        QTest::newRow("E_NOTIMPL") << E_NOTIMPL << 0x80004001u << true << false;
        QTest::newRow("E_FAIL") << E_FAIL << 0x80004005u << true << false;
        QTest::newRow("E_UNEXPECTED") << E_UNEXPECTED << 0x8000FFFFu << true << false;
        QTest::newRow("E_ACCESSDENIED") << E_ACCESSDENIED << 0x80070005u << true << false;
        QTest::newRow("E_OUTOFMEMORY") << E_OUTOFMEMORY << 0x8007000Eu << true << false;
        QTest::newRow("E_INVALIDARG") << E_INVALIDARG << 0x80070057u << true << false;
        QTest::newRow("element not found") << E_ELEMENT_NOT_FOUND << 0x80070490u << true << false;
        QTest::newRow("cancelled") << E_OPERATION_CANCELLED << 0x800704C7u << true << false;
        QTest::newRow("time-out") << E_OPERATION_TIMEOUT << 0x800705B4u << true << false;
        QTest::newRow("device invalidated") << AUDCLNT_E_DEVICE_INVALIDATED << 0x88890004u << true << true;
        QTest::newRow("unsupported format") << AUDCLNT_E_UNSUPPORTED_FORMAT << 0x88890008u << true << false;
        // Device loss is narrower than failure. In this table it covers an invalidated device, a
        // device in use and a service that is not running; the other failures must not be reported
        // as loss.
        QTest::newRow("device in use") << AUDCLNT_E_DEVICE_IN_USE << 0x8889000Au << true << true;
        QTest::newRow("exclusive not allowed") << AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED << 0x8889000Eu << true << false;
        QTest::newRow("endpoint create") << AUDCLNT_E_ENDPOINT_CREATE_FAILED << 0x8889000Fu << true << false;
        QTest::newRow("service not running") << AUDCLNT_E_SERVICE_NOT_RUNNING << 0x88890010u << true << true;
        QTest::newRow("buffer size error") << AUDCLNT_E_BUFFER_SIZE_ERROR << 0x88890016u << true << false;
        QTest::newRow("not aligned") << AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED << 0x88890019u << true << false;
        QTest::newRow("invalid period") << AUDCLNT_E_INVALID_DEVICE_PERIOD << 0x88890020u << true << false;
    }

    void resultCodesKeepTheirValues()
    {
        QFETCH(HRESULT, code);
        QFETCH(quint32, bits);
        QFETCH(bool, isFailure);
        QFETCH(bool, deviceLoss);
        // Compared as unsigned bits, since the failure codes have the top bit set.
        QCOMPARE(quint32(code), bits);
        QCOMPARE(failed(code), isFailure);
        QCOMPARE(succeeded(code), !isFailure);
        QCOMPARE(isDeviceLoss(code), deviceLoss);
        // Eight hexadecimal digits, padded with zeros and in lower case: S_FALSE reads 0x00000001
        // and E_OUTOFMEMORY 0x8007000e.
        QCOMPARE(hresultText(code), QStringLiteral("0x%1").arg(bits, 8, 16, QLatin1Char('0')));
    }

    void formatsHaveTheirPackedLayouts()
    {
        QCOMPARE(offsetof(WAVEFORMATEX, nSamplesPerSec), std::size_t(4));
        QCOMPARE(offsetof(WAVEFORMATEX, cbSize), std::size_t(16));
        // The base structure has 18 bytes and a 2-byte field follows, which puts the mask at 20.
        // Without packing the base would be padded to 20 bytes and the mask would move to 24.
        QCOMPARE(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask), std::size_t(20));
        QCOMPARE(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), std::size_t(24));
    }

    void madeFormatsDescribeTheirSamples_data()
    {
        QTest::addColumn<bool>("isFloat");
        QTest::addColumn<int>("containerBits");
        QTest::addColumn<int>("validBits");
        QTest::addColumn<bool>("extensible");
        QTest::addColumn<int>("expectedValidBits");
        QTest::newRow("plain float") << true << 32 << 32 << false << 32;
        QTest::newRow("extensible float") << true << 32 << 32 << true << 32;
        QTest::newRow("plain 16-bit") << false << 16 << 16 << false << 16;
        // Container and valid bits differ here: each sample takes 4 bytes, of which 24 bits carry
        // signal.
        QTest::newRow("24 in 32") << false << 32 << 24 << true << 24;
        // A valid bit count of 0 stands for the whole container, so 24 is expected back.
        QTest::newRow("valid bits unset") << false << 24 << 0 << true << 24;
    }

    void madeFormatsDescribeTheirSamples()
    {
        QFETCH(bool, isFloat);
        QFETCH(int, containerBits);
        QFETCH(int, validBits);
        QFETCH(bool, extensible);
        QFETCH(int, expectedValidBits);
        WaveFormatPtr format = makeWaveFormat(44100, 2, isFloat, quint16(containerBits), quint16(validBits), extensible);
        QVERIFY(format);
        // Bytes per frame for two channels: 16-bit samples give 2 * 16 / 8 = 4, and the byte rate
        // is then 44100 * 4 = 176400.
        QCOMPARE(int(format->nBlockAlign), 2 * containerBits / 8);
        QCOMPARE(format->nAvgBytesPerSec, 44100u * format->nBlockAlign);
        // Counts the bytes after the base structure: 2 for the valid bits, 4 for the channel mask
        // and 16 for the sub-format make 22. A plain format has none.
        QCOMPARE(format->cbSize, extensible ? quint16(22) : quint16(0));
        QCOMPARE(isFloatFormat(*format), isFloat);
        QCOMPARE(int(validBitsOf(*format)), expectedValidBits);
        if (extensible) {
            // The cast is valid only for an extensible format; a plain one ends before these
            // fields.
            const auto &full = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(*format);
            QCOMPARE(full.dwChannelMask, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
        }
    }

    void taskMemoryFailsWhenTold()
    {
        // The two failures are used up by the two calls below, the direct allocation and the one
        // inside makeWaveFormat, which must then return null. Changing the number of allocations
        // in between would shift a failure onto the next call.
        failNextTaskMemoryAllocations(2);
        QVERIFY(!coTaskMemAlloc(16));
        QVERIFY(!makeWaveFormat(48000, 2, true, 32, 32, true));
        // With the failures spent, even a request for 0 bytes yields a pointer, which has to be
        // freed like any other.
        void *memory = coTaskMemAlloc(0);
        QVERIFY(memory);
        coTaskMemFree(memory);
        // Freeing null must be accepted as a no-op.
        coTaskMemFree(nullptr);
    }
};

} // namespace test_host_vocabulary

QTEST_GUILESS_MAIN(test_host_vocabulary::TestHostVocabulary)
#include "test_host_vocabulary.moc"
