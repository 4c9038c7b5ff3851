#include <init/node_options.h>

void RegisterNodeOptions(ArgsManager&)
{
}
