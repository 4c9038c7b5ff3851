// Builders of descriptor nodes from fixed and extended test keys, for the descriptor class tests
// (the parser's tests read text instead). Test-only.
#ifndef ZELTAR_TEST_SCRIPT_DESCRIPTOR_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_DESCRIPTOR_TEST_UTIL_H

#include <crypto/hex_base.h>
#include <script/descriptor_impl.h>
#include <test/data/kep32_texts.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

using Keys = std::vector<std::unique_ptr<PubkeyProvider>>;
using Subs = std::vector<std::unique_ptr<DescriptorImpl>>;

/** The published extended-key texts of one chain step, by its "vector:path" name ("1:m"). */
inline const ExtKeyTexts& Kep32Text(std::string_view path)
{
    const auto it = std::find_if(std::begin(KEP32_TEXTS), std::end(KEP32_TEXTS), [&](const auto& t) { return path == t.path; });
    EXPECT_NE(it, std::end(KEP32_TEXTS)) << path;
    return it == std::end(KEP32_TEXTS) ? KEP32_TEXTS[0] : *it;
}

/** A fixed-key expression over FixedKey(fill). */
inline std::unique_ptr<PubkeyProvider> ConstKey(uint32_t index, unsigned char fill, bool compressed = true, bool xonly = false)
{
    return std::make_unique<ConstPubkeyProvider>(index, FixedKey(fill, compressed).GetPubKey(), xonly);
}

inline std::unique_ptr<PubkeyProvider> ConstKey(uint32_t index, const CPubKey& pubkey, bool xonly = false)
{
    return std::make_unique<ConstPubkeyProvider>(index, pubkey, xonly);
}

/** Moves the given expressions (or nodes) into one vector, in order. */
template <typename T, typename... Rest>
std::vector<std::unique_ptr<T>> List(std::unique_ptr<T> first, Rest... rest)
{
    std::vector<std::unique_ptr<T>> list;
    list.push_back(std::move(first));
    (list.push_back(std::move(rest)), ...);
    return list;
}

/** Fixed-key expressions over the fills, indexed from 0 in order. */
inline Keys ConstKeys(std::initializer_list<unsigned char> fills)
{
    Keys keys;
    for (const unsigned char fill : fills) keys.push_back(ConstKey(static_cast<uint32_t>(keys.size()), fill));
    return keys;
}

/** Lower-case hex of the key's encoding; x-only drops its first byte. */
inline std::string KeyHex(const CPubKey& pubkey, bool xonly = false)
{
    const std::string hex = HexEncode(std::span<const uint8_t>{pubkey.begin(), pubkey.size()});
    return xonly ? hex.substr(2) : hex;
}

#endif // ZELTAR_TEST_SCRIPT_DESCRIPTOR_TEST_UTIL_H
