// The post-quantum registry proofs signed once by contrib/testgen/zltq_proofs.cpp over the fixture
// of test/util/zltm_fixture.h (regtest): the two test public keys and four signatures, by name.
// Test-only; the file is read once per process.
#ifndef ZELTAR_TEST_UTIL_ZLTQ_PROOFS_H
#define ZELTAR_TEST_UTIL_ZLTQ_PROOFS_H

#include <test/util/file_helpers.h>
#include <util/strencodings.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

/** Names: "key1", "key2", "approve_by_key1", "pqkey_by_key1" (key1 installing key2), "approve_by_key2",
 *  "pqkey_long_by_key1" (an op 6 whose push carries key2 and one byte more). */
inline const std::vector<unsigned char>& ZLTQProofData(const std::string& name)
{
    static const std::map<std::string, std::vector<unsigned char>> data{[] {
        std::map<std::string, std::vector<unsigned char>> read;
        std::istringstream lines{ReadRaw(fs::path{ZELTAR_TEST_DATA_DIR} / "zltq_proofs.txt")};
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] == '#') continue;
            const size_t space{line.find(' ')};
            if (space == std::string::npos) throw std::runtime_error{"bad line in zltq_proofs.txt"};
            const auto bytes{TryParseHex<unsigned char>(line.substr(space + 1))};
            if (!bytes) throw std::runtime_error{"bad hex in zltq_proofs.txt"};
            read[line.substr(0, space)] = *bytes;
        }
        return read;
    }()};
    const auto it{data.find(name)};
    if (it == data.end()) throw std::runtime_error{"no " + name + " in zltq_proofs.txt"};
    return it->second;
}

#endif // ZELTAR_TEST_UTIL_ZLTQ_PROOFS_H
