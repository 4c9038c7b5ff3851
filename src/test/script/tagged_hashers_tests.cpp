/*
 * Checks the shared hashers that already contain their tag prefix, against known digests of empty
 * data. A hasher is copied before each use, and the last check repeats the first to show that the
 * shared object did not change.
 */
#include <hash.h>
#include <pubkey.h>
#include <script/sighash.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Prints the bytes from begin to end, not in the reversed order used to display block and
// transaction hashes.
std::string StorageHex(const uint256& hash) { return ToHexText(std::vector<unsigned char>(hash.begin(), hash.end())); }

TEST(TaggedHashers, ArePrimedWithTheirTagsAndStayUnchanged)
{
    // Tagged hashes of empty data, storage order; made with Python's hashlib
    // (contrib/testgen/signed_message_hashes.py).
    const struct {
        const char* tag;
        // A reference, so the checks read the shared object itself and would notice a change to
        // it.
        const HashWriter& primed;
        const char* empty_hash;
    } hashers[] = {
        {"TapSighash", TAPSIGHASH_HASHER, "dabc11914abcd8072900042a2681e52f8dba99ce82e224f97b5fdb7cd4b9c803"},
        {"TapLeaf", TAPLEAF_HASHER, "5212c288a377d1f8164962a5a13429f9ba6a7b84e59776a52c6637df2106facb"},
        {"TapBranch", TAPBRANCH_HASHER, "53c373ec4d6f3c53c1f5fb2ff506dcefe1a0ed74874f93fa93c8214cbe9ffddf"},
        {"TapTweak", TAPTWEAK_HASHER, "8aa4229474ab0100b2d6f0687f031d1fc9d8eef92a042ad97d279bff456b15e4"},
    };
    for (const auto& h : hashers) {
        EXPECT_EQ(StorageHex(HashWriter{h.primed}.GetSHA256()), h.empty_hash) << h.tag;

        HashWriter first{h.primed};
        HashWriter second{h.primed};
        first << uint32_t{0xc0ffee};
        second << uint32_t{0xc0ffee};
        const uint256 digest = first.GetSHA256();
        EXPECT_EQ(digest, second.GetSHA256()) << h.tag;
        EXPECT_NE(StorageHex(digest), h.empty_hash) << h.tag;
        EXPECT_EQ(StorageHex(HashWriter{h.primed}.GetSHA256()), h.empty_hash) << h.tag << " after use";
    }
}

} // namespace
