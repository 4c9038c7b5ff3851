/*
 * Sets up the script-execution and signature caches and derives the keys of the first. The
 * constructor feeds a random salt into a SHA-256 state once; each key is finished from a copy of
 * that state, so the same transaction and flags give different keys in different instances.
 */
#include <validation_cache.h>

#include <crypto/common.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <support/cleanse.h>

#include <array>
#include <cstdint>
#include <limits>

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> salt;
    FillRandomBytes(salt);
    m_script_execution_cache_hasher.Write(salt.data(), salt.size()).Write(salt.data(), salt.size());
    WipeMemory(salt.data(), salt.size());

    // An entry takes 32 bytes, so 64 MiB asks for 2097152 entries. From 2^37 bytes up the quotient
    // would reach 2^32 and wrap in the cast, hence the cap.
    const uint32_t requested{script_execution_cache_bytes < (size_t{1} << 37)
                                 ? static_cast<uint32_t>(script_execution_cache_bytes / 32)
                                 : std::numeric_limits<uint32_t>::max()};
    const size_t entries{m_script_execution_cache.Setup(requested)};
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements",
            (entries * 32) >> 20, script_execution_cache_bytes >> 20, entries);
}

uint256 ValidationCache::ScriptExecutionCacheEntry(const CTransaction& tx, script_verify_flags flags) const
{
    std::array<unsigned char, 8> flag_bytes;
    WriteLE64(flag_bytes.data(), flags);
    uint256 entry;
    CSHA256{m_script_execution_cache_hasher}
        .Write(tx.GetWitnessHash().begin(), 32)
        .Write(flag_bytes.data(), flag_bytes.size())
        .Finalize(entry.begin());
    return entry;
}
