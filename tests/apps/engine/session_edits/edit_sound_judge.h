#pragma once

// Judges what a sink played while a steady tone ran through a chain that was being edited: after
// each edit, no run of exact zeros as long as a millisecond or longer, and no step between two
// samples larger than a limit (a few times the dry tone's own largest step, measured in the same
// recording before the first edit); after a control's move, also no jump of the tone's level or
// phase larger than a limit (a fraction of the dry tone's amplitude), at whatever phase of the tone
// it lands. Works on interleaved stereo float recordings and on the frame at which each edit was
// asked for; knows nothing of the engine.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <numbers>
#include <vector>

namespace edit_sound_judge {

constexpr int kRate = 48000;
constexpr std::size_t kFramesPerMs = kRate / 1000;
// The time after an edit in which its effects are judged.
constexpr std::size_t kJudgedFrames = kRate;

// One edit: the row it belongs to, what it did, the recording's frame count when it was asked for and
// when that was (monotonic clock, nanoseconds; 0 when unknown).
struct Mark {
    QString row;
    QString edit;
    std::size_t frame = 0;
    std::int64_t askedNs = 0;
    // A control moved: the tone keeps its frequency and changes its level or phase only smoothly,
    // so its jumps are judged too.
    bool controlMove = false;
};

// A fault found after a mark.
struct Fault {
    std::size_t mark = 0;
    std::size_t frame = 0;       // where it starts in the recording
    std::size_t zeroFrames = 0;  // a run of exact zeros: its length; 0 for a step
    double step = 0.0;           // a step: its size
    double jump = 0.0;           // a jump of the tone's level or phase: its size
};

// The largest step between two neighbouring samples of either channel in [from, to).
inline double largestStep(const std::vector<float> &recording, std::size_t from, std::size_t to)
{
    const std::size_t frames = recording.size() / 2;
    to = std::min(to, frames);
    double largest = 0.0;
    for (std::size_t n = std::max<std::size_t>(from, 1); n < to; ++n)
        for (std::size_t channel = 0; channel < 2; ++channel)
            largest = std::max(largest, std::fabs(double(recording[2 * n + channel]) - recording[2 * (n - 1) + channel]));
    return largest;
}

// The median over the windows of `windowFrames` that fit in [from, to) of `largestIn(start, end)`;
// -1 when none fits.
template <typename Largest>
double medianOfWindows(std::size_t from, std::size_t to, std::size_t windowFrames, const Largest &largestIn)
{
    std::vector<double> windows;
    for (std::size_t start = from; windowFrames > 0 && start + windowFrames <= to; start += windowFrames)
        windows.push_back(largestIn(start, start + windowFrames));
    if (windows.empty())
        return -1.0;
    const auto middle = windows.begin() + std::ptrdiff_t(windows.size() / 2);
    std::nth_element(windows.begin(), middle, windows.end());
    return *middle;
}

// The tone's own largest step in [from, to): the median of the largest steps of its windows of
// `windowFrames` (a period of the tone or more, so that each window holds the steepest part of
// a cycle). A hole or a click of a sink that ran dry in the span moves a few windows only, where
// the span's largest step would take the click for the tone's and loosen every limit set from it.
inline double toneStep(const std::vector<float> &recording, std::size_t from, std::size_t to, std::size_t windowFrames)
{
    to = std::min(to, recording.size() / 2);
    const double median = medianOfWindows(from, to, windowFrames,
                                          [&](std::size_t start, std::size_t end) { return largestStep(recording, start, end); });
    return median >= 0.0 ? median : largestStep(recording, from, to);
}

// Frames over which the tone's predictor's residual is summed into a jump: a period of the tone
// at 1 kHz.
constexpr std::size_t kJumpFrames = 48;

// The jumps of a steady tone's level or phase. For a sine of angular frequency omega (radians a
// frame) the predictor x[n+1] + x[n-1] - 2 cos(omega) x[n] leaves 0. A jump at n0 adds to the tone a
// sine d of its own frequency (the new tone less the old one's continuation), which the predictor
// turns into d[n0] at n0 - 1 and -d[n0 - 1] at n0; their sum weighted by e^(-i omega k) has the size
// |d| sin(omega) whatever the tone's phase at the jump (and when a resampler spreads it over a few
// frames). The frames are weighted by a raised cosine, 1 in the middle, so that a pair cut by the
// span's edge counts little. A ramp adds up what it changed within the span.
class JumpMeter
{
public:
    explicit JumpMeter(double omega) : m_twoCos(2.0 * std::cos(omega)), m_sin(std::sin(omega))
    {
        for (std::size_t j = 0; j < kJumpFrames; ++j) {
            const double taper = std::pow(std::sin(std::numbers::pi * (double(j) + 0.5) / double(kJumpFrames)), 2.0);
            m_weights[j] = {taper * std::cos(omega * double(j)), -taper * std::sin(omega * double(j))};
        }
    }

    // The size of the jump about the middle of the kJumpFrames frames up to n, of either channel
    // (the amplitude of the sine it added). Needs frames n - kJumpFrames to n + 1.
    double at(const std::vector<float> &recording, std::size_t n) const
    {
        double largest = 0.0;
        for (std::size_t channel = 0; channel < 2; ++channel) {
            double real = 0.0;
            double imaginary = 0.0;
            const std::size_t first = n + 1 - kJumpFrames;
            for (std::size_t j = 0; j < kJumpFrames; ++j) {
                const std::size_t k = first + j;
                const double residual = double(recording[2 * (k + 1) + channel]) + recording[2 * (k - 1) + channel]
                                      - m_twoCos * recording[2 * k + channel];
                real += residual * m_weights[j].real;
                imaginary += residual * m_weights[j].imaginary;
            }
            largest = std::max(largest, std::hypot(real, imaginary) / m_sin);
        }
        return largest;
    }

private:
    // A frame's weight times e^(-i omega j), j its place in the span.
    struct Weight {
        double real = 0.0;
        double imaginary = 0.0;
    };
    double m_twoCos;
    double m_sin;
    std::array<Weight, kJumpFrames> m_weights{};
};

// A sine's amplitude from its largest step.
inline double toneAmplitude(double toneStep, double omega)
{
    return toneStep / (2.0 * std::sin(omega / 2.0));
}

// The tone's own largest jump in [from, to), read as toneStep reads its step; 0 when no window fits.
inline double toneJump(const std::vector<float> &recording, std::size_t from, std::size_t to, std::size_t windowFrames, double omega)
{
    const JumpMeter meter(omega);
    to = std::min(to, recording.size() / 2 - 1);
    from = std::max<std::size_t>(from, kJumpFrames);
    const double median = medianOfWindows(from, to, windowFrames, [&](std::size_t start, std::size_t end) {
        double largest = 0.0;
        for (std::size_t n = start; n < end; ++n)
            largest = std::max(largest, meter.at(recording, n));
        return largest;
    });
    return std::max(median, 0.0);
}

// What the jumps are judged against: the tone's angular frequency and the largest jump it may
// make after a control's move (0: jumps are not judged).
struct JumpCheck {
    double omega = 0.0;
    double limit = 0.0;
};

// Every run of frames whose two samples are exactly zero that lasts `minimumFrames` or longer, and
// every step over `stepLimit`, from the first mark to a second after the last, and after each mark
// of a control's move every jump over `jumps.limit` up to the next mark, each given to the latest
// mark at or before it and at most a second after it (a fault later than that follows no edit and
// is given to no mark: `unattributed` counts them).
// Also the largest step after each mark and the largest jump after each control's move, over the
// limit or not (how near a row came to it).
struct Judgement {
    std::vector<Fault> faults;
    // Runs of exact zeros of two frames or more but shorter than a hole: no fault, but where a sink
    // ran dry for a moment (their edges step).
    std::vector<Fault> shortHoles;
    std::size_t unattributed = 0;
    std::vector<double> largestSteps;
    // The largest jump after each control's move.
    std::vector<double> largestJumps;
};

inline Judgement judge(const std::vector<float> &recording, const std::vector<Mark> &marks, double stepLimit,
                       const JumpCheck &jumps = {}, std::size_t minimumFrames = kFramesPerMs)
{
    Judgement judgement;
    judgement.largestSteps.assign(marks.size(), 0.0);
    judgement.largestJumps.assign(marks.size(), 0.0);
    if (marks.empty())
        return judgement;
    const std::size_t frames = recording.size() / 2;
    const JumpMeter meter(jumps.omega);
    const std::size_t from = marks.front().frame;
    const std::size_t to = std::min(frames, marks.back().frame + kJudgedFrames);
    // The mark a frame belongs to; marks are in order of their frames.
    const auto owner = [&](std::size_t frame, std::size_t &mark) {
        const auto after = std::upper_bound(marks.begin(), marks.end(), frame,
                                            [](std::size_t value, const Mark &m) { return value < m.frame; });
        if (after == marks.begin())
            return false;
        mark = std::size_t(after - marks.begin()) - 1;
        return frame - marks[mark].frame < kJudgedFrames;
    };
    const auto give = [&](Fault fault) {
        if (owner(fault.frame, fault.mark))
            judgement.faults.push_back(fault);
        else
            ++judgement.unattributed;
    };
    std::size_t zeroStart = 0;
    std::size_t zeroRun = 0;
    std::size_t current = 0;
    for (std::size_t n = from; n < to; ++n) {
        while (current + 1 < marks.size() && marks[current + 1].frame <= n)
            ++current;
        const bool zero = recording[2 * n] == 0.0f && recording[2 * n + 1] == 0.0f;
        if (zero) {
            if (zeroRun++ == 0)
                zeroStart = n;
        }
        if ((!zero || n + 1 == to) && zeroRun > 0) {
            if (zeroRun >= minimumFrames)
                give({0, zeroStart, zeroRun, 0.0});
            else if (zeroRun >= 2)
                judgement.shortHoles.push_back({0, zeroStart, zeroRun, 0.0});
            zeroRun = 0;
        }
        if (n == 0)
            continue;
        double step = 0.0;
        for (std::size_t channel = 0; channel < 2; ++channel)
            step = std::max(step, std::fabs(double(recording[2 * n + channel]) - recording[2 * (n - 1) + channel]));
        if (n - marks[current].frame < kJudgedFrames)
            judgement.largestSteps[current] = std::max(judgement.largestSteps[current], step);
        if (step > stepLimit)
            give({0, n, 0, step});
        const bool jumpJudged = jumps.limit > 0.0 && marks[current].controlMove && n - marks[current].frame < kJudgedFrames
                             && n >= kJumpFrames && n + 1 < frames;
        if (jumpJudged) {
            const double jump = meter.at(recording, n);
            judgement.largestJumps[current] = std::max(judgement.largestJumps[current], jump);
            if (jump > jumps.limit)
                give({0, n, 0, 0.0, jump});
        }
    }
    return judgement;
}

inline double framesToMs(std::size_t frames)
{
    return double(frames) / double(kFramesPerMs);
}

// A fault the host's stall accounts for, and that stall's length.
struct Excused {
    Fault fault;
    double stallMs = 0.0;
};

inline std::int64_t framesToNs(std::size_t frames)
{
    return std::int64_t(frames * 1000000000ULL / kRate);
}

// When the recording's first frame played, at the latest (monotonic clock, nanoseconds): a sink's
// frames keep to the clock, and the recorder lags least at the mark that found the most frames for
// its time. 0 when no mark was timed.
inline std::int64_t recordingOriginNs(const std::vector<Mark> &marks)
{
    std::int64_t originNs = 0;
    for (const Mark &mark : marks)
        if (mark.askedNs != 0)
            originNs = originNs == 0 ? mark.askedNs - framesToNs(mark.frame) : std::min(originNs, mark.askedNs - framesToNs(mark.frame));
    return originNs;
}

// Takes out of `judgement` the holes the host made, and the steps at their edges (also those of a
// run of zeros too short to be a hole): a hole whose time
// lies within a stall at least as long as the hole, or longer by up to `restartMs` (an output that
// ran dry fills its queue again before it plays on), as `longestStallMs(fromNs, toNs)` gives the
// longest stall that ended between the two. A sink's frames keep to the clock (a stalled sink catches
// up), so a frame's time is the recording's start plus its frames; what the recorder has written lags
// what it heard, least at the mark that found the most frames for its time, which sets the start
// (a loaded host holds the recorder back far longer at other marks). The window runs `recorderLagMs`
// either side of the hole, for what lag that mark still had and for the stall's end; a stall's length
// is known to within the witnesses' grid, `stallMarginMs`.
inline std::vector<Excused> excuseHostStalls(Judgement &judgement, const std::vector<Mark> &marks,
                                             const std::function<double(std::int64_t, std::int64_t)> &longestStallMs,
                                             int recorderLagMs, double stallMarginMs, double restartMs = 0.0)
{
    std::vector<Excused> excused;
    std::vector<Fault> kept;
    std::vector<Excused> excusedHoles;
    const std::int64_t lagNs = std::int64_t(recorderLagMs) * 1000000;
    const std::int64_t originNs = recordingOriginNs(marks);
    const bool timed = std::any_of(marks.begin(), marks.end(), [](const Mark &mark) { return mark.askedNs != 0; });
    // The holes, and the runs of zeros too short to be one, whose edges step as well.
    std::vector<Fault> holes = judgement.shortHoles;
    for (const Fault &fault : judgement.faults)
        if (fault.zeroFrames > 0)
            holes.push_back(fault);
    for (const Fault &hole : holes) {
        if (!timed)
            continue;
        const std::int64_t startNs = originNs + framesToNs(hole.frame);
        const std::int64_t endNs = startNs + framesToNs(hole.zeroFrames);
        const double stallMs = longestStallMs(startNs - lagNs, endNs + lagNs);
        if (stallMs > 0.0 && stallMs + stallMarginMs + restartMs >= framesToMs(hole.zeroFrames)) {
            excusedHoles.push_back({hole, stallMs});
        }
    }
    // A step into an excused hole or out of it goes with the hole: within the stall's length of its
    // edges, and at least a millisecond (the stall disturbs the stream over its whole length, the hole
    // lies within it, and a sink that ran dry may take a few frames to take up the stream again).
    for (const Fault &fault : judgement.faults) {
        const auto hole = std::find_if(excusedHoles.begin(), excusedHoles.end(), [&](const Excused &excusedHole) {
            const std::size_t edge = std::max(kFramesPerMs, std::size_t(excusedHole.stallMs * double(kFramesPerMs)));
            return fault.frame + edge >= excusedHole.fault.frame
                && fault.frame <= excusedHole.fault.frame + excusedHole.fault.zeroFrames + edge;
        });
        if (hole == excusedHoles.end())
            kept.push_back(fault);
        else
            excused.push_back({fault, hole->stallMs});
    }
    judgement.faults = kept;
    return excused;
}

// Takes out of `judgement` the faults after a mark around which the engine counted a skip of its
// own outputs (frames dropped or lacked to keep an output's queue at its target, an output that
// starved or rebuffered): `skipsAtMark[k]` is the engine's count as it stood when mark k's edit was
// answered, and a fault after mark k is the output's when the count grew between the answers of
// mark k - `marksBefore` and mark k + `marksAfter` (the engine's account is as old as its last push).
inline std::vector<Fault> excuseOutputSkips(Judgement &judgement, const std::vector<double> &skipsAtMark,
                                            std::size_t marksBefore, std::size_t marksAfter)
{
    std::vector<Fault> excused;
    std::vector<Fault> kept;
    for (const Fault &fault : judgement.faults) {
        if (skipsAtMark.empty() || fault.mark >= skipsAtMark.size()) {
            kept.push_back(fault);
            continue;
        }
        const std::size_t from = fault.mark > marksBefore ? fault.mark - marksBefore : 0;
        const std::size_t to = std::min(skipsAtMark.size() - 1, fault.mark + marksAfter);
        (skipsAtMark[to] > skipsAtMark[from] ? excused : kept).push_back(fault);
    }
    judgement.faults = kept;
    return excused;
}

// What one row showed on one sink: its edits, the ones with a fault, and the faults' extremes.
struct RowSummary {
    int edits = 0;
    int failingEdits = 0;
    int zeroRuns = 0;
    double shortestZerosMs = 0.0;
    double longestZerosMs = 0.0;
    double earliestZerosMs = 0.0; // after the request
    double latestZerosMs = 0.0;
    int steps = 0;
    double largestStep = 0.0;    // of the steps over the limit
    double largestAnyStep = 0.0; // of every step after the row's edits
    int jumps = 0;
    double largestJump = 0.0;    // of the jumps over the limit
    double largestAnyJump = 0.0; // of every jump after the row's control moves
    QStringList firstFaults; // the first few, each naming its edit, when and what
};

// The faults of a judgement row by row, in the order rows first appear among the marks.
inline std::vector<std::pair<QString, RowSummary>> summarise(const std::vector<Mark> &marks, const Judgement &judgement,
                                                             double dryStep, double dryAmplitude, int listed = 4)
{
    std::vector<std::pair<QString, RowSummary>> rows;
    std::map<QString, std::size_t> rowIndex;
    const auto rowOf = [&](const QString &row) -> RowSummary & {
        const auto found = rowIndex.find(row);
        if (found != rowIndex.end())
            return rows[found->second].second;
        rowIndex.emplace(row, rows.size());
        rows.push_back({row, RowSummary{}});
        return rows.back().second;
    };
    std::vector<bool> failing(marks.size(), false);
    for (std::size_t mark = 0; mark < marks.size(); ++mark) {
        RowSummary &row = rowOf(marks[mark].row);
        ++row.edits;
        if (mark < judgement.largestSteps.size())
            row.largestAnyStep = std::max(row.largestAnyStep, judgement.largestSteps[mark]);
        if (mark < judgement.largestJumps.size())
            row.largestAnyJump = std::max(row.largestAnyJump, judgement.largestJumps[mark]);
    }
    for (const Fault &fault : judgement.faults) {
        const Mark &mark = marks[fault.mark];
        RowSummary &row = rowOf(mark.row);
        if (!failing[fault.mark]) {
            failing[fault.mark] = true;
            ++row.failingEdits;
        }
        const double afterMs = framesToMs(fault.frame - mark.frame);
        QString what;
        if (fault.zeroFrames > 0) {
            const double lengthMs = framesToMs(fault.zeroFrames);
            if (row.zeroRuns++ == 0) {
                row.shortestZerosMs = row.longestZerosMs = lengthMs;
                row.earliestZerosMs = row.latestZerosMs = afterMs;
            }
            row.shortestZerosMs = std::min(row.shortestZerosMs, lengthMs);
            row.longestZerosMs = std::max(row.longestZerosMs, lengthMs);
            row.earliestZerosMs = std::min(row.earliestZerosMs, afterMs);
            row.latestZerosMs = std::max(row.latestZerosMs, afterMs);
            what = QStringLiteral("%1 ms of zeros").arg(lengthMs, 0, 'f', 1);
        } else if (fault.jump > 0.0) {
            ++row.jumps;
            row.largestJump = std::max(row.largestJump, fault.jump);
            what = QStringLiteral("a jump of %1 (%2 of the dry tone's amplitude)").arg(fault.jump, 0, 'f', 4).arg(fault.jump / dryAmplitude, 0, 'f', 3);
        } else {
            ++row.steps;
            row.largestStep = std::max(row.largestStep, fault.step);
            what = QStringLiteral("a step of %1 (%2x the dry tone's)").arg(fault.step, 0, 'f', 4).arg(fault.step / dryStep, 0, 'f', 1);
        }
        if (row.firstFaults.size() < listed)
            row.firstFaults << QStringLiteral("%1, %2 ms after the request (recording %3 s): %4")
                                   .arg(mark.edit)
                                   .arg(afterMs, 0, 'f', 1)
                                   .arg(double(fault.frame) / kRate, 0, 'f', 3)
                                   .arg(what);
    }
    return rows;
}

} // namespace edit_sound_judge
