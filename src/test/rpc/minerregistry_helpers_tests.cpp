// The registry RPC helpers: key-hash addresses, registry scripts (byte for byte, and applied by block
// connection), the authority and post-quantum key of the next block, and the next height.
#include <rpc/minerregistry.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <minerregistry.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <zltmtx.h>
#include <test/script/raw_signer.h>
#include <test/util/authority_chain.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_chainman.h>
#include <test/util/miner_registry_db.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** The key hash 01 02 ... 14. */
CKeyID CountingKeyHash()
{
    // Twenty different bytes, from 0x01 at index 0 to 0x14 at index 19, so a reversed or shifted
    // hash would show up in the expected scripts.
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    return CKeyID{uint160{bytes}};
}

std::string Hex(const CScript& script) { return HexEncode(std::span<const unsigned char>{script.data(), script.size()}); }

/** The open registry for one test: in memory, closed again at the end. */
class OpenRegistry
{
public:
    // Opens the process-wide registry that GetMinerRegistryDB returns, which is where the helpers
    // under test look for it.
    OpenRegistry() { InitMinerRegistryDB(m_dir.path(), /*in_memory=*/true); }
    // The destructor body runs before m_dir is destroyed, so the registry is closed while its
    // directory still exists.
    ~OpenRegistry() { g_miner_registry.reset(); }
    CMinerRegistryDB& db() { return *GetMinerRegistryDB(); }

private:
    TempDir m_dir;
};

} // namespace

TEST(ParseKeyHashAddress, AcceptsOnlyKeyHashesOfThisNetworkWithTheLabelInEachMessage)
{
    SelectChainParams(ChainType::REGTEST);
    const RawSigner signer{0x21};
    const CPubKey pubkey{signer.PubKey()};
    const CScript script{CScript() << OP_TRUE};
    const std::string legacy{EncodeDestination(PKHash{pubkey})};
    const std::string witness{EncodeDestination(WitnessV0KeyHash{pubkey})};
    const CKeyID expected{pubkey.GetID()};
    // Both address forms carry the hash of the same public key, so they must give the same key ID
    // whatever the label.
    EXPECT_EQ(ParseKeyHashAddress(legacy, "miner"), expected);
    EXPECT_EQ(ParseKeyHashAddress(witness, "authority"), expected);

    // These decode on regtest but name no single key hash, so they get error -3. Text that does
    // not decode for this network gets -5 further down.
    const std::vector<std::string> other_kinds{
        EncodeDestination(ScriptHash{script}),
        EncodeDestination(WitnessV0ScriptHash{script}),
        EncodeDestination(WitnessV1Taproot{XOnlyPubKey{pubkey}}),
        EncodeDestination(PayToAnchor{}),
        EncodeDestination(WitnessUnknown{2, std::vector<unsigned char>(32, 0x07)}),
    };
    // The same key hash encoded with the main network's prefix: a valid address elsewhere, but not
    // decodable while regtest is selected.
    const std::string main_network{EncodeDestination(PKHash{pubkey}, *CChainParams::Main())};
    for (const std::string& address : other_kinds) {
        // An empty text would be refused as undecodable instead, and the row would no longer test
        // the address kind.
        ASSERT_FALSE(address.empty());
        // The label opens this message and is capitalised there; in the -5 message it stands
        // mid-sentence and keeps its lower case.
        EXPECT_EQ(RPCErrorText([&] { ParseKeyHashAddress(address, "miner"); }), "-3: Miner address must be P2PKH or P2WPKH (bech32)") << address;
        EXPECT_EQ(RPCErrorText([&] { ParseKeyHashAddress(address, "authority"); }), "-3: Authority address must be P2PKH or P2WPKH (bech32)")
            << address;
    }
    for (const std::string& text : {main_network, std::string{}, std::string{"xyz"}}) {
        EXPECT_EQ(RPCErrorText([&] { ParseKeyHashAddress(text, "miner"); }), "-5: Invalid miner address") << text;
        EXPECT_EQ(RPCErrorText([&] { ParseKeyHashAddress(text, "authority"); }), "-5: Invalid authority address") << text;
    }
}

TEST(BuildZLTMScript, WritesTheValueOnlyForSuspendAndRenew)
{
    const CKeyID h{CountingKeyHash()};
    const std::string hash_hex{HexEncode(std::span<const unsigned char>{h.begin(), h.size()})};
    struct Case {
        uint8_t op;
        int64_t value;
        std::string expected;
    };
    // After 6a comes the push length: 0x21 = 33 is four prefix bytes, one operation byte, 20 hash
    // bytes and eight value bytes; 0x19 = 25 is the same without the value. The value is
    // little-endian: 1,700,000,000 is 0x6553f100, written 00 f1 53 65 and four zero bytes. The
    // 12,345 and 7 given to approve and revoke must leave no trace, while a renewal to 0 still
    // writes its eight bytes.
    const std::vector<Case> cases{
        {ZLTM_SUSPEND, 1'700'000'000, "6a215a4c544d03" + hash_hex + "00f1536500000000"},
        {ZLTM_RENEW, -1, "6a215a4c544d04" + hash_hex + "ffffffffffffffff"},
        {ZLTM_RENEW, 0, "6a215a4c544d04" + hash_hex + "0000000000000000"},
        {ZLTM_APPROVE, 12'345, "6a195a4c544d01" + hash_hex},
        {ZLTM_REVOKE, 7, "6a195a4c544d02" + hash_hex},
        {ZLTM_ROTATE, 0, "6a195a4c544d05" + hash_hex},
    };
    for (const Case& c : cases) {
        const CScript script{BuildZLTMScript(c.op, h, c.value)};
        EXPECT_EQ(Hex(script), c.expected) << int{c.op};
        EXPECT_EQ(script.size(), c.expected.size() / 2);
    }
    // The registry's own test builder, written independently, agrees.
    EXPECT_EQ(BuildZLTMScript(ZLTM_SUSPEND, h, 1'700'000'000), ZLTMScript(ZLTM_SUSPEND, h, 1'700'000'000));

    SelectChainParams(ChainType::REGTEST);
    const CPubKey pubkey{RawSigner{0x22}.PubKey()};
    const CScript from_legacy{BuildZLTMScript(ZLTM_APPROVE, ParseKeyHashAddress(EncodeDestination(PKHash{pubkey}), "miner"), 0)};
    const CScript from_witness{BuildZLTMScript(ZLTM_APPROVE, ParseKeyHashAddress(EncodeDestination(WitnessV0KeyHash{pubkey}), "miner"), 0)};
    EXPECT_EQ(from_legacy, from_witness);
    // One opcode byte, one push-length byte and 25 bytes of data.
    EXPECT_EQ(from_legacy.size(), 27U);
}

TEST(BuildZLTMScript, AnApprovalFromALegacyAddressIsAppliedUnderTheWitnessAddress)
{
    SelectChainParams(ChainType::REGTEST);
    // Declared before the chain, which keeps a pointer to it, so that it is destroyed after the
    // chain. The test passes this registry explicitly and leaves the process-wide one alone.
    CMinerRegistryDB registry{"", 1 << 20, /*in_memory=*/true};
    AuthorityChain chain{&registry};
    const uint160 miner{FilledKeyHash(0x61)};
    // The script carries just the 20-byte hash, so the legacy form of the address is lost here.
    // Block connection has to choose a text for the record, and the lookups below show that it is
    // the witness one.
    const CScript approval{BuildZLTMScript(ZLTM_APPROVE, ParseKeyHashAddress(chain.LegacyAddress(miner), "miner"), 0)};
    ASSERT_TRUE(chain.Mine({chain.Send(approval)}, TestChain::AnyoneCanSpendScript()).IsValid());

    const std::optional<CMinerRecord> record{registry.GetMiner(chain.WitnessAddress(miner))};
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, uint8_t(MinerStatus::APPROVED));
    EXPECT_FALSE(registry.GetMiner(chain.LegacyAddress(miner)));
}

TEST(GetActiveAuthorityAddress, TheRotatedAuthorityAppliesFromZLTMv2Height)
{
    // A low activation height lets the loop at the end check both sides of the boundary with small
    // numbers.
    const auto params{ChangedRegTest([](CChainParams& p) {
        p.consensus.ZLTMv2Height = 10;
        p.consensus.minerAuthorityAddress = "parameter-authority";
    })};
    const auto without_authority{ChangedRegTest([](CChainParams& p) { p.consensus.minerAuthorityAddress.clear(); })};
    // Closes the process-wide registry in case an earlier test left it open; the first two checks
    // need the fallback to the parameter.
    g_miner_registry.reset();
    EXPECT_EQ(GetActiveAuthorityAddress(*params, 10), "parameter-authority") << "registry closed";
    EXPECT_EQ(GetActiveAuthorityAddress(*without_authority, 10), "");

    OpenRegistry registry;
    EXPECT_EQ(GetActiveAuthorityAddress(*params, 10), "parameter-authority") << "nothing rotated";
    // The rotation is committed as a block's registry change, so the lookups below read a stored
    // authority and not a pending one.
    CommitRegistryBlock(registry.db(), [](MinerRegistryOverlay& overlay) { overlay.SetCurrentAuthority("rotated-authority", 1'000); });
    // With ZLTMv2Height at 10, height 9 still gives the parameter and height 10 is the first to
    // give the rotated authority.
    for (const auto& [height, expected] : std::vector<std::pair<int, std::string>>{
             {0, "parameter-authority"}, {9, "parameter-authority"}, {10, "rotated-authority"}, {11, "rotated-authority"}}) {
        EXPECT_EQ(GetActiveAuthorityAddress(*params, height), expected) << height;
    }
}

TEST(GetActivePQAuthorityKey, TheStoredKeyElseTheParameter)
{
    const std::vector<unsigned char> parameter_key(64, 0xab), rotated_key(64, 0xcd);
    const auto params{ChangedRegTest([&](CChainParams& p) { p.consensus.minerAuthorityPQPubKey = parameter_key; })};
    // Unchanged regtest parameters, which set no post-quantum key; without a stored key the result
    // is therefore empty.
    const auto without_key{ChangedRegTest([](CChainParams&) {})};
    g_miner_registry.reset();
    EXPECT_EQ(GetActivePQAuthorityKey(*params), parameter_key);
    EXPECT_TRUE(GetActivePQAuthorityKey(*without_key).empty());

    OpenRegistry registry;
    EXPECT_EQ(GetActivePQAuthorityKey(*params), parameter_key);
    // The ASSERT inside the lambda returns from the lambda alone. A failed write still shows in
    // the comparisons that follow.
    CommitRegistryBlock(registry.db(), [&](MinerRegistryOverlay& overlay) { ASSERT_TRUE(overlay.SetCurrentPQAuthorityKey(rotated_key, 1'000)); });
    EXPECT_EQ(GetActivePQAuthorityKey(*params), rotated_key);
    // A stored key counts even where the parameters name none. Unlike the authority address, this
    // lookup takes no height, so no activation height is weighed here.
    EXPECT_EQ(GetActivePQAuthorityKey(*without_key), rotated_key);
}

TEST(NextBlockHeight, CountsTheActiveChainAndNeedsAChainstateManager)
{
    ConnectFixture fixture;
    // Declared after the fixture whose chainstate manager it lends, so it is destroyed first.
    LentChainman lent{fixture.chain.chainman()};
    JSONRPCRequest request;
    request.context = lent.Context();
    EXPECT_EQ(NextBlockHeight(request), 1) << "genesis only";
    fixture.Advance(2);
    // Genesis has height 0, so the next block is 1; two more blocks bring the tip to 2 and the
    // answer to 3.
    EXPECT_EQ(NextBlockHeight(request), 3);

    // A node context is present but holds no chainstate manager, so the helper must report an
    // error instead of following a null pointer.
    node::NodeContext without_chainman;
    request.context = &without_chainman;
    EXPECT_EQ(RPCErrorText([&] { NextBlockHeight(request); }), "-32603: Node chainman not found");
}
