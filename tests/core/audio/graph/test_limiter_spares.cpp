// The mix limiters that a graph built for a running one leaves unused come back as spares, and
// the next graph with the same limiter settings takes one instead of creating it. Switching an
// effect through rebuilt graphs keeps the running limiter going; a spare renders exactly what a
// newly created limiter renders (the same edits with and without spares); a limiter primed for
// other settings is never taken.

#include "core/audio/graph/build/limiter_spares.h"
#include "fixtures/allocation_counter.h"
#include "render_test_support.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <set>

namespace test_limiter_spares {

using namespace zolv::graphtest;
using zolv::session::graph::LimiterSpares;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kGainEffect = 100;
constexpr float kGainOn = 2.0f; // +6 dB
constexpr std::size_t kFramesPerMs = kRate / 1000;

// Source 1 through channel 11, whose chain is a gain effect, into mix 21, protected by the
// library limiter with the given ceiling.
GraphSpec protectedPath(bool gainOn, float ceilingDb)
{
    EffectNodeSpec gain = effect(kGainEffect, EffectKind::Gain, !gainOn);
    gain.gain = kGainOn;
    GraphMix mix = graphMix(21);
    mix.lspDynamics = true;
    mix.limiterCeilingDb = ceilingDb;
    GraphSpec description;
    description.sources = {{1, false}};
    description.channels = {graphChannel(11, {1}, {gain})};
    description.mixes = {mix};
    description.sends = {graphSend(31, 11, 21)};
    return description;
}

double leftRms(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t n = from; n < to; ++n)
        sum += double(samples[2 * n]) * samples[2 * n];
    return std::sqrt(sum / double(to - from));
}

float leftPeak(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t n = from; n < to; ++n)
        peak = std::max(peak, std::fabs(samples[2 * n]));
    return peak;
}

// Empties the spares and keeps at most `capacity` while it lives; the default after.
struct SparesCapacity {
    explicit SparesCapacity(std::size_t capacity)
    {
        LimiterSpares::shared().setCapacity(0);
        LimiterSpares::shared().setCapacity(capacity);
    }
    ~SparesCapacity()
    {
        LimiterSpares::shared().setCapacity(0);
        LimiterSpares::shared().setCapacity(LimiterSpares::kDefaultCapacity);
    }
};

// One edit: the renderer's graph replaced by one built from `description`, as the engine does it
// (the old graph's state handed over, the old graph freed); the new graph's own limiter, before
// the handover, goes to `built`.
void replaceGraph(Renderer &r, const GraphSpec &description, std::vector<const zolv_lsp_instance *> &built)
{
    std::unique_ptr<SessionGraph> next = SessionGraph::create(description, kRate, kBlock);
    QVERIFY(next);
    built.push_back(next->implementation().mixes[0].limiter.get());
    next->takeOver(*r.graph, {}, 0);
    r.graph = std::move(next);
}

// The ceilings of the edits of the second test, and whether the gain is on.
struct Edit {
    float ceilingDb;
    bool gainOn;
};
constexpr float kCeilingA = -3.0f;
constexpr float kCeilingB = -9.0f;
constexpr Edit kEdits[] = {{kCeilingA, false}, {kCeilingB, false}, {kCeilingA, false}, {kCeilingA, true}};
constexpr std::uint64_t kSegmentFrames = kRate / 4;

// A loud tone through the first graph and each edit after it; every mix output frame rendered.
std::vector<float> renderEdits(std::size_t capacity, std::vector<const zolv_lsp_instance *> &built)
{
    SparesCapacity spares(capacity);
    Renderer r(protectedPath(true, kCeilingA));
    r.sources[1] = sine(440.0, 0.45f);
    r.renderFrames(kSegmentFrames, kBlock);
    for (const Edit &edit : kEdits) {
        replaceGraph(r, protectedPath(edit.gainOn, edit.ceilingDb), built);
        r.renderFrames(kSegmentFrames, kBlock);
    }
    return r.mixOutputs[0];
}

} // namespace

class TestLimiterSpares : public QObject
{
    Q_OBJECT

private slots:
    void switchesKeepTheRunningLimiter();
    void spareRendersAsANewLimiter();
};

// A quiet tone (the limiter lets it through) while the gain effect is switched six times, each
// time through a rebuilt graph. The output never falls silent (a limiter started afresh delays by
// its look-ahead: silence at first), settles at the tone's level times the gain in force, and
// after the first rebuild no limiter is created again.
void TestLimiterSpares::switchesKeepTheRunningLimiter()
{
    SparesCapacity spares(LimiterSpares::kDefaultCapacity);
    constexpr float kAmplitude = 0.1f;
    Renderer r(protectedPath(true, -1.0f));
    r.sources[1] = sine(440.0, kAmplitude);
    QVERIFY(r.renderFrames(kRate / 2, kBlock));
    std::vector<const zolv_lsp_instance *> built;
    std::vector<std::size_t> switchedAt;
    bool on = true;
    constexpr std::uint64_t kSwitchFrames = kRate / 5;
    for (int k = 0; k < 6; ++k) {
        on = !on;
        replaceGraph(r, protectedPath(on, -1.0f), built);
        switchedAt.push_back(r.position);
        QVERIFY(r.renderFrames(kSwitchFrames, kBlock));
    }

    const std::vector<float> &out = r.mixOutputs[0];
    const double toneRms = kAmplitude / std::sqrt(2.0);
    for (std::size_t k = 0; k < switchedAt.size(); ++k) {
        const std::size_t from = switchedAt[k];
        const std::size_t to = from + kSwitchFrames;
        for (std::size_t at = from; at + kFramesPerMs <= to; at += kFramesPerMs) {
            const double level = leftRms(out, at, at + kFramesPerMs);
            QVERIFY2(level > 0.5 * toneRms, qPrintable(QStringLiteral("switch %1: %2 ms after it the level fell to %3")
                                                           .arg(k)
                                                           .arg((at - from) / kFramesPerMs)
                                                           .arg(level)));
        }
        const bool gainOn = k % 2 == 1;
        const double settled = leftRms(out, to - kRate / 20, to);
        const double expected = toneRms * (gainOn ? kGainOn : 1.0f);
        QVERIFY2(std::abs(settled / expected - 1.0) < 0.02,
                 qPrintable(QStringLiteral("switch %1: level %2, expected %3").arg(k).arg(settled).arg(expected)));
    }
    // The first successor created its limiter; it came back unused and every later one took it.
    QCOMPARE(std::set<const zolv_lsp_instance *>(built.begin(), built.end()).size(), std::size_t(1));
    QCOMPARE(LimiterSpares::shared().count(), std::size_t(1));

    // The block path with the limiter that went on through the switches.
    std::vector<float> tone(2 * kBlock, kAmplitude);
    const SourceInput input{1, tone.data(), 0};
    bool rendered = false;
    const auto [allocations, frees] =
        zolv::testing::countAllocations([&] { rendered = r.graph->render(&input, 1, kBlock, 0, nullptr); });
    QVERIFY(rendered);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

// The same edits rendered with spares and with none (every graph creates its limiters): equal
// to the last bit. The third edit goes back to the first settings and takes the limiter the first
// edit built and left unused; the second edit's other ceiling gets a limiter of its own, which
// holds the tone at that ceiling.
void TestLimiterSpares::spareRendersAsANewLimiter()
{
    std::vector<const zolv_lsp_instance *> created;
    const std::vector<float> reference = renderEdits(0, created);
    std::vector<const zolv_lsp_instance *> reused;
    const std::vector<float> rendered = renderEdits(LimiterSpares::kDefaultCapacity, reused);

    QCOMPARE(rendered.size(), reference.size());
    const auto differs = std::mismatch(rendered.begin(), rendered.end(), reference.begin(),
                                       [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
    if (differs.first != rendered.end()) {
        const auto frame = (differs.first - rendered.begin()) / 2;
        QFAIL(qPrintable(QStringLiteral("frame %1 (%2 s) differs: %3, a new limiter's %4")
                             .arg(frame)
                             .arg(double(frame) / kRate)
                             .arg(*differs.first)
                             .arg(*differs.second)));
    }

    const std::size_t ceilingB = kSegmentFrames * 2;
    const float peak = leftPeak(rendered, ceilingB + kRate / 20, ceilingB + kSegmentFrames);
    const float ceiling = std::pow(10.0f, kCeilingB / 20.0f);
    QVERIFY2(peak < ceiling * 1.01f, qPrintable(QStringLiteral("peak %1 above the ceiling %2").arg(peak).arg(ceiling)));

    QCOMPARE(reused.size(), std::size(kEdits));
    QCOMPARE(reused[2], reused[0]);
    QVERIFY(reused[1] != reused[0]);
}

} // namespace test_limiter_spares

QTEST_GUILESS_MAIN(test_limiter_spares::TestLimiterSpares)
#include "test_limiter_spares.moc"
