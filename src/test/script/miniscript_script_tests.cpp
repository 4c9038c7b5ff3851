// The miniscript encoder: VERIFY forms chosen from the parent, and the key bytes per context.
#include <script/descriptor_key_contexts.h>
#include <script/miniscript.h>
#include <script/miniscript_decoder.h>
#include <script/signing_satisfiers.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <test/script/miniscript_test_util.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace miniscript_test;

std::string ScriptHex(const CScript& script) { return HexEncode(std::span<const unsigned char>{script.data(), script.size()}); }
std::string BytesHex(const std::vector<unsigned char>& bytes) { return HexEncode(bytes); }

// Built on the first call and kept until the program ends, so the returned reference stays usable.
// A key's place here is the integer the trees carry: Pk(1) stands for Keys()[1]. The third key is
// uncompressed, so its full form is 65 bytes instead of 33.
const std::vector<CPubKey>& Keys()
{
    static const std::vector<CPubKey> keys{FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey(), FixedKey(3, /*compressed=*/false).GetPubKey()};
    return keys;
}

TEST(MiniscriptToScript, VerifyFormsFollowTheParent)
{
    const TreeBuilder<uint32_t> wsh{MiniscriptContext::P2WSH};
    const TreeBuilder<uint32_t> tap{MiniscriptContext::TAPSCRIPT};
    const ScriptMaker wsh_maker{Keys(), MiniscriptContext::P2WSH};
    const ScriptMaker tap_maker{Keys(), MiniscriptContext::TAPSCRIPT};
    const std::string a{BytesHex(wsh_maker.KeyBytes(0))};
    const std::string b{BytesHex(wsh_maker.KeyBytes(1))};
    const std::string xa{BytesHex(tap_maker.KeyBytes(0))};
    const std::string xb{BytesHex(tap_maker.KeyBytes(1))};
    const std::string h32(64, 'a');

    // Only the check under v: changes, from CHECKSIG (ac) to CHECKSIGVERIFY (ad); the last one
    // keeps ac and leaves its result on the stack.
    EXPECT_EQ(ScriptHex(wsh.AndV(wsh.V(wsh.Pk(0)), wsh.Pk(1)).ToScript(wsh_maker)), "21" + a + "ad21" + b + "ac");
    // CHECKSEQUENCEVERIFY (b2) leaves its argument on the stack, so a separate VERIFY (69)
    // follows. 144 is 0x90, whose top bit would read as a minus sign, hence the two-byte push
    // 9000.
    EXPECT_EQ(ScriptHex(wsh.V(wsh.Older(144)).ToScript(wsh_maker)), "029000b269");
    // The size check (82 0120 88) uses EQUALVERIFY in both forms; only the closing 87 becomes 88
    // under v:.
    EXPECT_EQ(ScriptHex(wsh.Sha256(0xaa).ToScript(wsh_maker)), "82012088a820" + h32 + "87");
    EXPECT_EQ(ScriptHex(wsh.V(wsh.Sha256(0xaa)).ToScript(wsh_maker)), "82012088a820" + h32 + "88");
    EXPECT_EQ(ScriptHex(wsh.V(wsh.Multi(Fragment::MULTI, 1, {0, 1})).ToScript(wsh_maker)), "5121" + a + "21" + b + "52af");
    // multi_a ends in a numeric comparison, so here NUMEQUAL turns into NUMEQUALVERIFY (9d). Keys
    // are pushed as 32 bytes (20), without a prefix byte.
    EXPECT_EQ(ScriptHex(tap.V(tap.Multi(Fragment::MULTI_A, 1, {0, 1})).ToScript(tap_maker)), "20" + xa + "ac20" + xb + "ba519d");
    // The node is built anew in each call because either branch moves it away.
    const auto thresh = [&](bool verify) {
        auto node{wsh.Thresh(1, TreeBuilder<uint32_t>::Subs(wsh.Pk(0), wsh.Wrap(Fragment::S_WRAPPER, wsh.Pk(1))))};
        return ScriptHex((verify ? wsh.V(std::move(node)) : std::move(node)).ToScript(wsh_maker));
    };
    EXPECT_EQ(thresh(false), "21" + a + "ac7c21" + b + "ac935187");
    EXPECT_EQ(thresh(true), "21" + a + "ac7c21" + b + "ac935188");
}

TEST(MiniscriptToScript, ScriptMakerKeyBytesPerContext)
{
    const ScriptMaker wsh_maker{Keys(), MiniscriptContext::P2WSH};
    const ScriptMaker tap_maker{Keys(), MiniscriptContext::TAPSCRIPT};
    for (uint32_t i = 0; i < Keys().size(); ++i) {
        const CPubKey& key{Keys()[i]};
        const std::vector<unsigned char> full(key.begin(), key.end());
        // Skips the prefix byte and takes the next 32, the x coordinate in both the compressed and
        // the uncompressed encoding.
        const std::vector<unsigned char> x(key.begin() + 1, key.begin() + 33);
        EXPECT_EQ(wsh_maker.KeyBytes(i), full);
        const CKeyID id{key.GetID()};
        EXPECT_EQ(wsh_maker.KeyHashBytes(i), std::vector<unsigned char>(id.begin(), id.end()));
        EXPECT_EQ(tap_maker.KeyBytes(i), x);
        // Tapscript hashes just the 32 x bytes, so this differs from the key's own ID, which
        // covers the prefix too.
        const uint160 x_hash{Hash160(x)};
        EXPECT_EQ(tap_maker.KeyHashBytes(i), std::vector<unsigned char>(x_hash.begin(), x_hash.end()));
    }
    EXPECT_EQ(wsh_maker.KeyBytes(2).size(), 65U);
}

/** Re-encodes trees over full keys, as ScriptMaker does under P2WSH. */
struct FullKeyMaker {
    std::vector<unsigned char> KeyBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> KeyHashBytes(const CPubKey& key) const
    {
        const CKeyID id{key.GetID()};
        return {id.begin(), id.end()};
    }
};

TEST(MiniscriptToScript, NodeFromScriptReadsTheEncodingBack)
{
    const TreeBuilder<uint32_t> wsh{MiniscriptContext::P2WSH};
    const ScriptMaker maker{Keys(), MiniscriptContext::P2WSH};
    const CScript script{wsh.AndV(wsh.V(wsh.Pk(0)), wsh.Pk(1)).ToScript(maker)};
    SignatureData sigdata;
    const WshSatisfier reader{EMPTY_SIGNING_PROVIDER, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, script};
    const auto node{miniscript::NodeFromScript(script, reader)};
    ASSERT_TRUE(node);
    EXPECT_EQ(node->fragment, Fragment::AND_V);
    // Down through and_v, v: and c: to the pk_k that holds the key.
    EXPECT_EQ(node->subs[0].subs[0].subs[0].keys.front(), Keys()[0]);
    EXPECT_EQ(ScriptHex(node->ToScript(FullKeyMaker{})), ScriptHex(script));

    // Over the size limit: refused before it is read.
    CScript too_long{script};
    // The script is 70 bytes (two checks of 1 + 33 + 1), so 3531 copies of OP_1 bring it to 3601,
    // one over.
    too_long.insert(too_long.begin(), 3600 - script.size() + 1, OP_1);
    EXPECT_FALSE(miniscript::NodeFromScript(too_long, reader));
    EXPECT_FALSE(miniscript::NodeFromScript(BuildScriptFrom(script, OP_1), reader));
}

} // namespace
