#pragma once

#include <QString>

#include <string>

namespace zolv::devicecontrol {

// Bringing the virtual recording endpoints back at the next login, through a drop-in of the user's
// own configuration ($XDG_CONFIG_HOME, else ~/.config), never a system file: for PulseAudio
// "pulse/zolv-virtual-endpoints.pa" and one guarded include of it in "pulse/default.pa"; for
// PipeWire's pulse server "pipewire/pipewire-pulse.conf.d/zolv-virtual-endpoints.conf". What goes
// in is fixed text, never anything read from the server.
class EndpointPersistence
{
public:
    // `pipeWire`: the server's name says it is PipeWire's.
    explicit EndpointPersistence(bool pipeWire);

    // Writes the drop-in (and the include); false with the reason.
    bool persist(QString *error) const;
    // Deletes the drop-in and the lines added for it; false with the reason.
    bool forget(QString *error) const;
    // The drop-in's path, whether it exists.
    QString dropInPath() const;
    bool persisted() const;

    // The fixed texts, for the tests: the PulseAudio script, its include block, the PipeWire file.
    static QString pulseScript();
    static QString includeBlock(const QString &scriptPath, bool withSystemScript);
    static QString pipeWireDropIn();

private:
    QString defaultScriptPath() const;

    bool m_pipeWire;
    QString m_configHome;
};

// The module arguments of a slot's sink and source, as `ensure` loads them.
std::string virtualSinkArguments(int slot);
std::string virtualSourceArguments(int slot);

} // namespace zolv::devicecontrol
