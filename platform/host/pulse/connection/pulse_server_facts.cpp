/*
 * Tells PipeWire's pulse server from others by its name and picks single values out of a module's
 * argument line.
 */
#include "platform/host/pulse/connection/pulse_server_facts.h"

namespace zolv::platform::host {

bool isPipeWirePulseServer(std::string_view serverName)
{
    return serverName.find("(on PipeWire ") != std::string_view::npos;
}

// Scans key=value pairs from the left and returns the first match. With "master=a b='x y'" and key
// "b", the first pass reads master, stops at the blank and moves on; the second returns "x y".
std::string moduleArgumentValue(std::string_view argument, std::string_view key)
{
    std::size_t at = 0;
    while (at < argument.size()) {
        while (at < argument.size() && (argument[at] == ' ' || argument[at] == '\t' || argument[at] == '\n'))
            ++at;
        const std::size_t equals = argument.find('=', at);
        if (equals == std::string_view::npos)
            return {};
        const std::string_view name = argument.substr(at, equals - at);
        // The value: up to the next blank, or within quotes (' or "), a backslash keeping the next character.
        std::string value;
        std::size_t next = equals + 1;
        const char quote = next < argument.size() && (argument[next] == '\'' || argument[next] == '"') ? argument[next] : 0;
        if (quote)
            ++next;
        while (next < argument.size()) {
            const char c = argument[next];
            if (quote ? c == quote : (c == ' ' || c == '\t' || c == '\n'))
                break;
            // The backslash is dropped and the next character taken literally, even a quote or
            // blank. A backslash at the very end stays.
            if (c == '\\' && next + 1 < argument.size())
                ++next;
            value += argument[next++];
        }
        if (quote && next < argument.size())
            ++next;
        if (name == key)
            return value;
        at = next;
    }
    return {};
}

} // namespace zolv::platform::host
