#pragma once

#include <string>
#include <string_view>

namespace zolv::platform::host {

// What the two servers that speak the protocol report differently, read where their lists are read.
// PipeWire's pulse server names itself "PulseAudio (on PipeWire 0.3.65)"; its remap and virtual
// sources carry no "device.master_device" (PulseAudio's modules set it), so their master is the one
// the owner module was loaded with, as its module listing shows it.

// The server's name is PipeWire's pulse server.
bool isPipeWirePulseServer(std::string_view serverName);

// The value of `key` in a module's argument line ("master=a source_properties='x=1 y=2'"), its
// quotes taken off; empty when the line does not set it.
std::string moduleArgumentValue(std::string_view argument, std::string_view key);

} // namespace zolv::platform::host
