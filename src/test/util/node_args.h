// A registry holding the node's whole option table, filled from a test command line (the program
// name is added) and optionally a configuration text, with the chosen network's section selected.
#ifndef ZELTAR_TEST_UTIL_NODE_ARGS_H
#define ZELTAR_TEST_UTIL_NODE_ARGS_H

#include <common/args.h>
#include <init/node_options.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

/** Registers the node options and parses; a parse error fails the calling test. */
inline void FillNodeArgs(ArgsManager& args, const std::vector<std::string>& command_line, const std::string& config = {})
{
    // A fixed memory size keeps the registration independent of the machine.
    RegisterNodeOptions(args, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
    std::vector<const char*> argv{"zeltard"};
    for (const std::string& word : command_line) argv.push_back(word.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    if (!config.empty()) {
        std::istringstream stream{config};
        EXPECT_TRUE(args.ReadConfigStream(stream, "zeltar.conf", error)) << error;
    }
    args.SelectNetworkSection(ChainTypeName(args.GetSelectedChainType()));
}

#endif // ZELTAR_TEST_UTIL_NODE_ARGS_H
