#pragma once

#include <QtGlobal>

#include <atomic>

// The records of a parameter edit on its way from the main thread to the audio thread and of a
// value on its way back.
namespace zolv::plugin {

// One edit: also the point type of a ParameterQueue, where the sequence is 0.
struct ParameterEdit {
    quint32 id = 0;
    double value = 0.0;
    qint32 sampleOffset = 0;
    quint64 sequence = 0;
};

// The latest edit pushed for one parameter, with the value its requester asked for (the plug-in's
// own report of the same parameter may have replaced the value that travels). Main thread only.
struct RequestedValue {
    quint32 id = 0;
    double value = 0.0;
    qint32 sampleOffset = 0;
    quint64 sequence = 0; // 0: nothing requested since creation or the last restore
};

// The last value the processor reported for one parameter, under a sequence lock: the audio thread
// makes the sequence odd, writes value and stamp and makes it even again; the main thread keeps a
// value only when it read the same even sequence before and after it. reset keeps outputOnly.
struct ReturnedValue {
    std::atomic<quint64> sequence{0};
    std::atomic<quint64> stamp{0}; // consumedSequence of the block that produced the value
    std::atomic<double> value{0.0};
    quint64 appliedSequence = 0; // main thread: the sequence last taken over
    // A read-only parameter: its values are what the plug-in reports of its output (a level meter),
    // never a change of its state. Written by the main thread, read by the audio thread.
    std::atomic<bool> outputOnly{false};

    void reset()
    {
        sequence.store(0, std::memory_order_relaxed);
        stamp.store(0, std::memory_order_relaxed);
        value.store(0.0, std::memory_order_relaxed);
        appliedSequence = 0;
    }
};

// A normalized value a host takes: finite and within 0..1 (negative zero counts as 0).
inline bool isNormalizedValue(double value)
{
    return value >= 0.0 && value <= 1.0;
}

} // namespace zolv::plugin
