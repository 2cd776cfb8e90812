// Cost of the session data core's entry points on the default document and on documents at
// every limit, reported in milliseconds of real time per call (the "Time" column).
#include "limit_documents.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/session_validation.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include <functional>
#include <map>

using namespace zolv::session;

namespace {

// Keys of the prepared inputs: the default session, and four limit documents that differ in the
// effect types filling their chains.
enum class Document { Default, Gain, Voice, Heavy, Equalizer };

const QJsonObject &document(Document which)
{
    // The first call builds all five documents and later calls only look one up. The map lives
    // until the program ends, so the references handed out stay valid. The benchmarks fetch their
    // document before the timed loop, which keeps the building out of the figures.
    static const std::map<Document, QJsonObject> documents{
        {Document::Default, defaultSessionDocument()},
        {Document::Gain, limit_documents::limitDocument({QStringLiteral("gain")})},
        {Document::Voice, limit_documents::limitDocument({QStringLiteral("voice")})},
        {Document::Heavy, limit_documents::limitDocument(limit_documents::heavyTypes())},
        {Document::Equalizer, limit_documents::limitDocument({QStringLiteral("oss.equalizer")})},
    };
    return documents.at(which);
}

// Runs call once a loop; a document that the model refuses is reported as an error instead of a
// figure.
void run(benchmark::State &state, const std::function<bool(QString &)> &call)
{
    QString error;
    // One untimed call decides whether the document is accepted. If it is refused, the loop is
    // never entered and the error text is reported. Inside the loop the result is only kept alive
    // for the optimiser, not checked again.
    if (!call(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state) {
        const bool accepted = call(error);
        benchmark::DoNotOptimize(accepted);
    }
}

void BM_Validate(benchmark::State &state, Document which)
{
    const QJsonObject &input = document(which);
    // The graph is created inside the call, so each round starts from an empty one, and its
    // construction and destruction are part of the time.
    run(state, [&](QString &error) {
        GraphSpec graph;
        return validateSessionDocument(input, graph, error);
    });
}

void BM_Normalise(benchmark::State &state, Document which)
{
    const QJsonObject &input = document(which);
    run(state, [&](QString &error) {
        QJsonObject output;
        return normalizeSessionDocument(output, input, error);
    });
}

// What one edit pays before the operation itself: the document checked and then normalised.
void BM_ValidateAndNormalise(benchmark::State &state, Document which)
{
    const QJsonObject &input = document(which);
    run(state, [&](QString &error) {
        GraphSpec graph;
        QJsonObject output;
        return validateSessionDocument(input, graph, error) && normalizeSessionDocument(output, input, error);
    });
}

void BM_Parse(benchmark::State &state, Document which)
{
    // The text is made once, outside the timed loop, so only the parsing is measured. Its length
    // goes out as the "bytes" counter, which lets times be compared by size.
    const QByteArray text = QJsonDocument(document(which)).toJson(QJsonDocument::Compact);
    state.counters["bytes"] = static_cast<double>(text.size());
    run(state, [&](QString &error) {
        QJsonObject output;
        return parseSessionDocument(output, text, error);
    });
}

// One edit: a channel renamed.
void BM_Operation(benchmark::State &state, Document which)
{
    const QJsonObject &input = document(which);
    const QJsonObject request{{QStringLiteral("id"), QStringLiteral("channel-music")},
                              {QStringLiteral("patch"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Music")}}}};
    run(state, [&](QString &error) {
        // Each round edits a fresh copy, so the shared document stays as it was for the other
        // benchmarks and every round does the same rename. Qt shares the data until the first
        // write, so the copying that the edit causes falls into the measured time.
        QJsonObject edited = input;
        return applySessionOperation(edited, QStringLiteral("channel.update"), request, error);
    });
}

void registerAll()
{
    // The 3152 is 197 chains (32 channels, 160 sends and 5 mixes) times 16 effects, the most that
    // limitDocument can add.
    const std::pair<const char *, Document> documents[] = {
        {"default", Document::Default},     {"gain_3152", Document::Gain}, {"voice_1MiB", Document::Voice},
        {"heavy16_1MiB", Document::Heavy}, {"oss_equalizer_1MiB", Document::Equalizer},
    };
    const std::pair<const char *, void (*)(benchmark::State &, Document)> calls[] = {
        {"Validate", BM_Validate},   {"Normalise", BM_Normalise}, {"ValidateAndNormalise", BM_ValidateAndNormalise},
        {"Parse", BM_Parse},         {"Operation", BM_Operation},
    };
    // Every call is paired with every document, 5 by 5, giving 25 benchmarks with names such as
    // "Validate/default", which a filter on the command line can pick out.
    for (const auto &[callName, call] : calls) {
        for (const auto &[documentName, which] : documents) {
            benchmark::RegisterBenchmark((std::string(callName) + "/" + documentName).c_str(), call, which)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Has to come before RunSpecifiedBenchmarks, which runs what is registered by then.
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
