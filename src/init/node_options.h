// Every option the node programs accept, registered once before anything is parsed. The daemon's
// entry point calls it on the start-up thread; the GUI adds its own options beside these.
#ifndef ZELTAR_INIT_NODE_OPTIONS_H
#define ZELTAR_INIT_NODE_OPTIONS_H

#include <common/system.h>

#include <cstddef>
#include <optional>

class ArgsManager;

/**
 * Registers the node's options in their fixed order with finished help texts; "-ipcbind" only
 * when can_listen_ipc. total_memory decides the "-dbcache" default the help states. Registering
 * twice on one registry trips the registry's duplicate check.
 */
void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc = false,
                         std::optional<size_t> total_memory = GetTotalPhysicalMemory());

#endif // ZELTAR_INIT_NODE_OPTIONS_H
