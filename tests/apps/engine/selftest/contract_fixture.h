#pragma once

// What the contract self-tests' tests share: the isolated storage root installed in the test
// process (once, as the program does), runtimes counted while they live, a simulated machine nothing
// may touch, the line a contract's failure names, and the source line where a check stands.

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_calls.h"
#include "apps/engine/storage/isolated_storage.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/services.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QMetaType>
#include <QTemporaryDir>

#include <functional>

#include <memory>

namespace zolv::engine::contracts::testing {

// Installs the isolated storage root below a fresh temporary directory; true once installed.
inline bool installIsolatedRootOnce()
{
    static QTemporaryDir root;
    static const bool installed = [] {
        // The program's identity, which the isolated root's locations are made for.
        QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
        QCoreApplication::setApplicationName(QStringLiteral("Zolv.Engine"));
        qputenv("ZOLV_TEST_ROOT", QFile::encodeName(root.path()));
        bindSessionGraphLibrary();
        return installIsolatedStorageRoot().ok;
    }();
    return installed;
}

// A Runtime made as the contracts make theirs, counted in `live` while it exists.
class CountedRuntime : public Runtime
{
public:
    explicit CountedRuntime(int &live) : Runtime(nullptr, false), m_live(live) { ++m_live; }
    ~CountedRuntime() override { --m_live; }

private:
    int &m_live;
};

// The engine's own call table whose runtimes are counted in `live`, with the most that lived at once
// in `most`.
inline ContractCalls countedCalls(int &live, int &most)
{
    ContractCalls calls = ContractCalls::engineOwn();
    calls.makeRuntime = [&live, &most]() -> std::unique_ptr<Runtime> {
        auto runtime = std::make_unique<CountedRuntime>(live);
        most = std::max(most, live);
        return runtime;
    };
    return calls;
}

// The N of "<name> contract failed at line N" in the output, 0 when there is none.
inline int failedLine(const QByteArray &output, const char *name)
{
    const QRegularExpression line(QStringLiteral("%1 contract failed at line (\\d+)\n").arg(QLatin1String(name)));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The 1-based line of the contracts' source file (selftest/contracts/) that holds `snippet`; 0 when
// none or several do.
inline int sourceLineOf(const char *file, const char *snippet)
{
    QFile source(QStringLiteral(ZOLV_SOURCE_DIR "/apps/engine/selftest/contracts/") + QLatin1String(file));
    if (!source.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = source.readAll().split('\n');
    int found = 0;
    for (int index = 0; index < lines.size(); ++index) {
        if (!lines[index].contains(snippet))
            continue;
        if (found != 0)
            return 0;
        found = index + 1;
    }
    return found;
}

// A simulated machine with a headphone output and a microphone, installed as the program's audio
// host while it lives; a contract may touch none of its devices.
class UntouchedMachine
{
public:
    UntouchedMachine()
    {
        using namespace zolv::platform::host;
        auto choice = std::make_unique<AudioHostChoice>();
        auto simulated = std::make_unique<SimAudioWorld>(realServices());
        for (const auto &[id, flow] : {std::pair{u"headphones", SimFlow::Render}, std::pair{u"mic", SimFlow::Capture}}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            endpoint.flow = flow;
            simulated->addEndpoint(endpoint);
        }
        m_world = simulated.get();
        choice->devices = std::move(simulated);
        installAudioHostChoice(std::move(choice));
    }
    ~UntouchedMachine() { installAudioHostChoice(nullptr); }
    UntouchedMachine(const UntouchedMachine &) = delete;
    UntouchedMachine &operator=(const UntouchedMachine &) = delete;

    // The calls of the world's services made so far, added up; 0 while nothing was touched.
    int calls() const
    {
        int total = 0;
        for (std::size_t call = 0; call < std::size_t(zolv::platform::host::SimCall::Count); ++call)
            total += m_world->calls(zolv::platform::host::SimCall(call));
        return total;
    }

private:
    const zolv::platform::host::SimAudioWorld *m_world = nullptr;
};

// A fault planted in a call table: a wrapper that runs the engine's code, then breaks a rule.
using ContractPlant = std::function<void(ContractCalls &calls)>;

} // namespace zolv::engine::contracts::testing

Q_DECLARE_METATYPE(zolv::engine::contracts::testing::ContractPlant)
