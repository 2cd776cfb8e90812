/*
 * Exercises alignedDoubleVectorResize through growth, shrinking, regrowth and counts that can't be
 * met. The cases rely on elements being kept, new ones being zero, and a failed resize leaving
 * both size and contents as they were. Each case builds its own vector, so their order doesn't
 * matter.
 */
#include "core/audio/common/aligned_double_vector.h"

#include <QTest>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace test_aligned_double_vector {

using zolv::audio::AlignedDoubleVector;
using zolv::audio::alignedDoubleVectorResize;

using FloatPair = std::array<float, 2>;

class TestAlignedDoubleVector : public QObject {
    Q_OBJECT

private slots:
    void growingKeepsElementsAndZeroFillsTheRest();
    void largeStorageIsAlignedTo32Bytes();
    void impossibleCountsThrowAndLeaveTheVector();
};

void TestAlignedDoubleVector::growingKeepsElementsAndZeroFillsTheRest()
{
    AlignedDoubleVector<double> vector;
    alignedDoubleVectorResize(vector, 3);
    QCOMPARE(vector.size(), std::size_t(3));
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(vector[i], 0.0);
        // Gives 1.5, 3.0 and 4.5: distinct and non-zero, so a lost or misplaced element shows
        // after the move.
        vector[i] = 1.5 * double(i + 1);
    }
    alignedDoubleVectorResize(vector, 700); // a new block: the old elements move along
    QVERIFY(vector.capacity() >= 700);
    QCOMPARE(vector[2], 4.5);
    for (std::size_t i = 3; i < 700; ++i)
        QCOMPARE(vector[i], 0.0);

    // Shrinking keeps the storage; growing again zero-fills what lay beyond the smaller size.
    vector[600] = 9.0;
    // Taken before shrinking. 650 still fits the capacity of at least 700, so the same address
    // must come back after both resizes.
    const double* storage = vector.data();
    alignedDoubleVectorResize(vector, 10);
    QCOMPARE(vector.size(), std::size_t(10));
    alignedDoubleVectorResize(vector, 650);
    QCOMPARE(vector.data(), storage);
    // Index 600 held 9.0, lay outside the 10 elements kept and is inside the 650, so it must have
    // been cleared again.
    QCOMPARE(vector[600], 0.0);
    QCOMPARE(vector[0], 1.5);
}

void TestAlignedDoubleVector::largeStorageIsAlignedTo32Bytes()
{
    // A FloatPair is 8 bytes, so these are blocks of 4096, 9032 and 26112 bytes; the second is not
    // a multiple of 32.
    for (std::size_t count : {std::size_t(512), std::size_t(1129), std::size_t(3264)}) {
        AlignedDoubleVector<FloatPair> vector;
        alignedDoubleVectorResize(vector, count);
        QCOMPARE(reinterpret_cast<std::uintptr_t>(vector.data()) % 32, std::uintptr_t(0));
        QCOMPARE(vector[count - 1], (FloatPair{0.0f, 0.0f}));
    }
}

void TestAlignedDoubleVector::impossibleCountsThrowAndLeaveTheVector()
{
    AlignedDoubleVector<double> vector;
    alignedDoubleVectorResize(vector, 4);
    vector[3] = 2.0;
    // One past the maximum fails as a length; the maximum itself is an allowed length, but no
    // allocator can supply it, hence the different exception below.
    QVERIFY_THROWS_EXCEPTION(std::length_error, alignedDoubleVectorResize(vector, AlignedDoubleVector<double>::maxSize() + 1));
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, alignedDoubleVectorResize(vector, AlignedDoubleVector<double>::maxSize()));
    QCOMPARE(vector.size(), std::size_t(4));
    QCOMPARE(vector[3], 2.0);
}

} // namespace test_aligned_double_vector

QTEST_APPLESS_MAIN(test_aligned_double_vector::TestAlignedDoubleVector)
#include "test_aligned_double_vector.moc"
