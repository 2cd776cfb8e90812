// The text of one state message on a running engine over the simulated machine: Qt's writer on the
// whole message, as every push used to pay, against the text that keeps the unchanged parts of the
// message before. The messages are a series of the engine's own documents 100 ms apart, as the
// periodic tick pushes them, sent in turn.

#include "bench/session_graph/runtime_on_running_engine.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/control/state_message_text.h"
#include "apps/engine/state/writing/json_text_object.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QJsonObject>

#include <vector>

namespace {

using namespace zolv::engine;

constexpr int kDocuments = 20;
constexpr int kTickMs = 100;

std::vector<QJsonObject> engineMessages(benchmark::State &state)
{
    static std::vector<QJsonObject> messages;
    if (!messages.empty())
        return messages;
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return {};
    for (int k = 0; k < kDocuments; ++k) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kTickMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, kTickMs);
        messages.push_back(QJsonObject{{QStringLiteral("type"), QStringLiteral("state")},
                                       {QStringLiteral("revision"), double(k + 1)},
                                       {QStringLiteral("state"), running.runtime().buildStateSnapshot()}});
    }
    return messages;
}

// Runs `write` over the engine's messages in turn, each iteration one message.
template <typename Write>
void overEachMessage(benchmark::State &state, Write write)
{
    const std::vector<QJsonObject> messages = engineMessages(state);
    if (messages.empty())
        return;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(messages[next]));
        next = (next + 1) % messages.size();
    }
}

void BM_StateMessageWholeText(benchmark::State &state)
{
    overEachMessage(state, [](const QJsonObject &message) { return controlLine(message); });
}
BENCHMARK(BM_StateMessageWholeText)->Unit(benchmark::kMicrosecond);

void BM_StateMessageReusedText(benchmark::State &state)
{
    StateMessageText text;
    overEachMessage(state, [&text](const QJsonObject &message) { return text.line(message); });
}
BENCHMARK(BM_StateMessageReusedText)->Unit(benchmark::kMicrosecond);

// The state line made from the state document itself, its sections looked up by key, against the
// message before.
void BM_StateLineReusedText(benchmark::State &state)
{
    StateMessageText text;
    overEachMessage(state, [&text](const QJsonObject &message) {
        return text.stateLine(message.value(QLatin1StringView("revision")).toDouble(),
                              message.value(QLatin1StringView("state")).toObject(), {});
    });
}
BENCHMARK(BM_StateLineReusedText)->Unit(benchmark::kMicrosecond);

// Every part of the message written afresh by the engine's own writer, as a section that changed is.
void BM_StateMessageWrittenAfresh(benchmark::State &state)
{
    overEachMessage(state, [](const QJsonObject &message) { return jsonValueText(message); });
}
BENCHMARK(BM_StateMessageWrittenAfresh)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return bench_session_graph::runBenchmarks(argc, argv);
}
