// Test access to the write batches a closed LevelDB database received since it was last opened,
// read from its newest write-ahead log file (LevelDB's documented log format): each batch's puts
// and deletes in order, keys and stored values byte for byte. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_LEVELDB_LOG_H
#define ZELTAR_TEST_UTIL_LEVELDB_LOG_H

#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct LoggedOperation {
    bool put;
    std::string key;
    /** Empty for a delete. */
    std::string value;

    bool operator==(const LoggedOperation&) const = default;
};
using LoggedBatch = std::vector<LoggedOperation>;

/** Readable failure messages: "put <key hex> = <value hex>" or "delete <key hex>". */
inline void PrintTo(const LoggedOperation& operation, std::ostream* os)
{
    *os << (operation.put ? "put " : "delete ") << ToHexText(operation.key);
    if (operation.put) *os << " = " << ToHexText(operation.value);
}

namespace leveldb_log_detail {
constexpr size_t BLOCK_SIZE{32768};
constexpr size_t HEADER_SIZE{7};

inline uint32_t ReadVarint32(std::string_view& in)
{
    uint32_t value{0};
    for (int shift{0}; shift <= 28 && !in.empty(); shift += 7) {
        const auto byte{static_cast<unsigned char>(in.front())};
        in.remove_prefix(1);
        value |= uint32_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return value;
    }
    ADD_FAILURE() << "bad varint in the log";
    return 0;
}

inline std::string ReadLengthPrefixed(std::string_view& in)
{
    const uint32_t length{ReadVarint32(in)};
    if (length > in.size()) {
        ADD_FAILURE() << "truncated slice in the log";
        return {};
    }
    std::string bytes{in.substr(0, length)};
    in.remove_prefix(length);
    return bytes;
}

/** A batch's representation: sequence number (8 bytes), count (4), then its operations. */
inline LoggedBatch ParseBatch(std::string_view rep)
{
    LoggedBatch batch;
    if (rep.size() < 12) {
        ADD_FAILURE() << "short batch in the log";
        return batch;
    }
    rep.remove_prefix(12);
    while (!rep.empty()) {
        const char tag{rep.front()};
        rep.remove_prefix(1);
        LoggedOperation operation{tag == 1, ReadLengthPrefixed(rep), {}};
        if (operation.put) operation.value = ReadLengthPrefixed(rep);
        batch.push_back(std::move(operation));
    }
    return batch;
}
} // namespace leveldb_log_detail

/** The batches of the newest "NNNNNN.log" file in the database directory, oldest first. */
inline std::vector<LoggedBatch> LoggedBatches(const fs::path& db_dir)
{
    using namespace leveldb_log_detail;
    fs::path newest;
    for (const auto& entry : fs::directory_iterator{db_dir}) {
        if (entry.path().extension() == ".log" && (newest.empty() || entry.path().filename() > newest.filename())) newest = entry.path();
    }
    std::vector<LoggedBatch> batches;
    if (newest.empty()) return batches;
    const std::string file{ReadRaw(newest)};
    std::string record;
    for (size_t block{0}; block < file.size(); block += BLOCK_SIZE) {
        std::string_view rest{std::string_view{file}.substr(block, BLOCK_SIZE)};
        // Each fragment: checksum (4), length (2, little-endian), type (1: whole, 2: first, 3: middle, 4: last).
        while (rest.size() >= HEADER_SIZE) {
            const size_t length{static_cast<unsigned char>(rest[4]) | size_t{static_cast<unsigned char>(rest[5])} << 8};
            const int type{rest[6]};
            if (type == 0 || HEADER_SIZE + length > rest.size()) break; // padding or the unwritten tail
            record.append(rest.substr(HEADER_SIZE, length));
            rest.remove_prefix(HEADER_SIZE + length);
            if (type == 1 || type == 4) {
                batches.push_back(ParseBatch(record));
                record.clear();
            }
        }
    }
    return batches;
}

#endif // ZELTAR_TEST_UTIL_LEVELDB_LOG_H
