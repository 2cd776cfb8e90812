#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace zolv::engine {

// One running process: its id and the names it goes by, lower-case (the executable's file name and,
// for programs under Wine, the first word of its command line).
struct RunningProcess
{
    qint64 pid = 0;
    QString executable;
    QStringList aliases;
};

// One top-level window that a user sees: viewable, not transient for another.
struct TopLevelWindow
{
    qint64 pid = 0;
    QString title;
};

// A streaming companion program recognised by its window: the executable names it must run under
// (empty: any), the title texts of which one must appear (case counts), and the executables whose
// windows never count for it (a text found in the executable's name).
struct CompanionWindowRule
{
    QString label;
    QStringList executables;
    QStringList titleParts;
    QStringList excludedExecutables;
};

// What the system shows of its processes and windows. Main thread only.
class StreamingSystemView
{
public:
    virtual ~StreamingSystemView() = default;
    virtual QList<RunningProcess> processes() = 0;
    // Empty without a display.
    virtual QList<TopLevelWindow> windows() = 0;
};

// The host's processes (as the program installed them: this machine's, or a simulated world's) and
// the X display of DISPLAY, when there is one, for the windows.
std::unique_ptr<StreamingSystemView> makeSystemStreamingView();

// The companion rules of this engine, in the order they are tried.
const QList<CompanionWindowRule> &companionWindowRules();

// The label OBS Studio is reported under.
QString obsStudioLabel();

// The streaming programs seen: OBS Studio by its process, the companions by their windows, each once,
// in the order OBS Studio then the rules.
QJsonArray detectStreamingClients(const QList<RunningProcess> &processes, const QList<TopLevelWindow> &windows,
                                  const QList<CompanionWindowRule> &rules);

} // namespace zolv::engine
