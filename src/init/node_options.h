// Every option the node programs accept, registered once before anything is parsed.
#ifndef ZELTAR_INIT_NODE_OPTIONS_H
#define ZELTAR_INIT_NODE_OPTIONS_H

class ArgsManager;

/** Registers the daemon's options in help order; the GUI adds its own beside them. */
void RegisterNodeOptions(ArgsManager& args);

#endif // ZELTAR_INIT_NODE_OPTIONS_H
