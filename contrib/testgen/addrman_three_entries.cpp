// Writes src/test/fuzz/corpora/addrman_file/written-three-new: the address file the project's own
// address manager writes after hearing of three addresses from one peer (deterministic bucket
// key, no asmap, a fixed clock). Its rewrite lists the entries in the order of a hash map, so the
// bytes of a second write differ from the first while the manager read back is the same.
// Build and run from the repository root after building fuzz_zeltar in build-fuzz (clang, with
// the sanitizers its libraries were built with):
//   clang++-16 -std=c++20 -fsanitize=address,undefined -Isrc -Ibuild-fuzz/src contrib/testgen/addrman_three_entries.cpp \
//       build-fuzz/src/libzeltar_node.a build-fuzz/src/libzeltar_common.a build-fuzz/src/libzeltar_consensus.a \
//       build-fuzz/src/libzeltar_util.a build-fuzz/src/libzeltar_crypto.a build-fuzz/src/libzeltar_base.a \
//       -o /tmp/addrman_three_entries   (add what the linker asks for, e.g. -levent -lsqlite3)
//   /tmp/addrman_three_entries src/test/fuzz/corpora/addrman_file/written-three-new
#include <addrman.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <streams.h>
#include <util/time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
        return 1;
    }
    constexpr int64_t NOW{1'700'000'000};
    SetMockTime(std::chrono::seconds{NOW});
    const NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*check_ratio=*/1};
    const std::vector<CAddress> heard{
        CAddress{LookupNumeric("1.2.3.4", 8333), NODE_NETWORK, NOW - 3600},
        CAddress{LookupNumeric("5.6.7.8", 8333), NODE_NETWORK, NOW - 7200},
        CAddress{LookupNumeric("2a01:4f8:1::1", 18333), NODE_NETWORK | NODE_WITNESS, NOW - 60},
    };
    if (!addrman.Add(heard, LookupNumeric("9.9.9.9", 8333)) || addrman.Count() != heard.size()) {
        std::fprintf(stderr, "the manager did not take all three addresses\n");
        return 1;
    }
    DataStream stream;
    stream << addrman;
    std::ofstream out{argv[1], std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return out ? 0 : 1;
}
