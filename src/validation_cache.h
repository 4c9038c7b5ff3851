// The salted script-execution cache (transactions whose scripts all passed under a flag set) and the
// signature cache, owned together by the chain-state manager. Lookups may run concurrently;
// inserts into the script-execution cache run under cs_main.
#ifndef ZELTAR_VALIDATION_CACHE_H
#define ZELTAR_VALIDATION_CACHE_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <script/sigcache.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstddef>

class CTransaction;

class ValidationCache
{
public:
    /** Has consumed exactly one 64-byte block: the 32-byte salt written twice. Copied per entry. */
    CSHA256 m_script_execution_cache_hasher;
    CuckooCache m_script_execution_cache;
    SignatureCache m_signature_cache;

    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);

    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The entry of (tx's witness hash, flags): the salted hash of the 32 hash bytes and the flags as 8 bytes, least significant first. */
    uint256 ScriptExecutionCacheEntry(const CTransaction& tx, script_verify_flags flags) const;
};

#endif // ZELTAR_VALIDATION_CACHE_H
