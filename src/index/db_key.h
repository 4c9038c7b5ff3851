// The per-block keys that the block filter and coin statistics indexes share: a block of the
// index's branch is stored under 't' and its height (big-endian, so records sort by height), a
// block removed by a reorganisation under 's' and its hash. Plain values; no state.
#ifndef ZELTAR_INDEX_DB_KEY_H
#define ZELTAR_INDEX_DB_KEY_H

#include <crypto/common.h>
#include <dbwrapper.h>
#include <logging.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <utility>

namespace index_util {

inline constexpr uint8_t DB_BLOCK_HASH{'s'};
inline constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

struct DBHeightKey {
    int height{0};

    DBHeightKey() = default;
    explicit DBHeightKey(int height_in) : height{height_in} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ser_writedata8(s, DB_BLOCK_HEIGHT);
        std::array<unsigned char, 4> bytes;
        WriteBE32(bytes.data(), static_cast<uint32_t>(height));
        s.write(std::as_bytes(std::span{bytes}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ser_readdata8(s) != DB_BLOCK_HEIGHT) throw std::ios_base::failure("Invalid format for index DB height key");
        std::array<unsigned char, 4> bytes;
        s.read(std::as_writable_bytes(std::span{bytes}));
        height = static_cast<int>(ReadBE32(bytes.data()));
    }
};

struct DBHashKey {
    uint256 hash;

    explicit DBHashKey(const uint256& hash_in) : hash{hash_in} {}

    SERIALIZE_METHODS(DBHashKey, obj)
    {
        uint8_t prefix{DB_BLOCK_HASH};
        READWRITE(prefix);
        if (prefix != DB_BLOCK_HASH) throw std::ios_base::failure("Invalid format for index DB hash key");
        READWRITE(obj.hash);
    }
};

/**
 * Puts the record of `height` (block hash and value) into `batch` under the block's hash, so a
 * removed block stays readable. False, logged, when the height record is missing or unreadable.
 */
template <typename DBVal>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int height)
{
    DBHeightKey key{height};
    db_it.Seek(key);
    if (!db_it.Valid() || !db_it.GetKey(key) || key.height != height) {
        LogError("unexpected key in %s: expected (%c, %d)", index_name, static_cast<char>(DB_BLOCK_HEIGHT), height);
        return false;
    }
    std::pair<uint256, DBVal> value;
    if (!db_it.GetValue(value)) {
        LogError("unable to read value in %s at key (%c, %d)", index_name, static_cast<char>(DB_BLOCK_HEIGHT), height);
        return false;
    }
    batch.Write(DBHashKey{value.first}, value.second);
    return true;
}

} // namespace index_util

#endif // ZELTAR_INDEX_DB_KEY_H
