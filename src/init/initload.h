// Temporary stand-in for the block import thread until its full version lands.
#ifndef ZELTAR_INIT_INITLOAD_H
#define ZELTAR_INIT_INITLOAD_H

#include <util/fs.h>

#include <vector>

namespace node {
struct NodeContext;
} // namespace node

void StartInitLoadThread(node::NodeContext& node, std::vector<fs::path> import_files);
bool StartIndexBackgroundSync(node::NodeContext& node);

#endif // ZELTAR_INIT_INITLOAD_H
