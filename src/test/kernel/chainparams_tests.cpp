/*
 * Compares the parameter record of each network with values written out here a second time, and
 * recomputes those that follow from others. Magic bytes are derived again from the signet
 * challenge, genesis output keys from a seed text, authority addresses from their witness
 * programs, and the main post-quantum key is checked through a stored signature. Records are built
 * directly by factory functions, so the tests do not depend on a selected chain. The option tests
 * then show which fields the signet and regtest options change and which stay fixed.
 */
#include <kernel/chainparams.h>

#include <bech32.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <crypto/slhdsa.h>
#include <hash.h>
#include <pow.h>
#include <test/data/main_authority_pq_pop.h>
#include <test/util/chain_params.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/witness_text.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The loops over this list cover only what is in it, so a new network has to be added here as well
// as to the table below.
constexpr ChainType ALL_CHAINS[] = {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};

// A version 0 witness address.
std::string EncodeWitnessV0(const std::string& hrp, const Bytes& program)
{
    return WitnessText(hrp, bech32::Encoding::BECH32, 0, program);
}

TEST(Bech32Encode, MatchesThePublishedChecksumVectors)
{
    // Valid strings published with the bech32 definition.
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32, "a", {}), "a12uel5l");
    // All 32 five-bit values in order, so every character of the encoding alphabet appears once in
    // the data part.
    std::vector<uint8_t> every_value(32);
    for (uint8_t v = 0; v < 32; ++v) every_value[v] = v;
    EXPECT_EQ(bech32::Encode(bech32::Encoding::BECH32, "abcdef", every_value), "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
}

TEST(ChainParams, RecordValuesOfEveryNetwork)
{
    // Shared by the four test networks. The order must match that of base58Prefixes, as the lists
    // are compared position by position.
    const Bytes test_prefixes[] = {{0x6f}, {0xc4}, {0xef}, {0x04, 0x35, 0x87, 0xcf}, {0x04, 0x35, 0x83, 0x94}};
    const std::string loose_limit{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    constexpr int64_t NO_TIMEOUT{std::numeric_limits<int64_t>::max()};
    // The largest int serves as an activation height that no block reaches, which keeps a rule
    // off.
    constexpr int NEVER{std::numeric_limits<int>::max()};
    // Rows are filled by position, so the order of these members is part of the table: two
    // neighbouring flags or heights swapped would still compile.
    const struct {
        ChainType chain;
        int halving;
        int64_t vb_start;
        int vb_period, vb_threshold;
        std::string pow_limit;
        bool min_difficulty, kep94, no_retarget;
        int64_t timespan;
        bool signet;
        std::string authority;
        int registry_height, zltm_v2, zltm_pq;
        size_t pq_key_size;
        MessageStartChars magic; // all zero: derived from the challenge, checked below
        uint16_t port;
        uint64_t prune_after;
        std::vector<std::string> seeds;
        std::vector<Bytes> prefixes;
        std::string hrp;
        bool consistency_checks, mockable;
        size_t snapshots;
        double tx_rate;
        HeadersSyncParams headers_sync;
    } cases[] = {
        {ChainType::MAIN, 210000, -2, 2016, 1815, loose_limit, false, false, false, 1209600, false,
         "zt1quxxyaylnh05uxxdr5f205n2xuqfu4uw2zjyd3l", 1111, 5000, 6333, 64, {0xf9, 0xb4, 0xb4, 0xd9}, 1618, 100000,
         {"seed1.zeltar.invalid", "seed2.zeltar.invalid"}, {{0x00}, {0x05}, {0x80}, {0x04, 0x88, 0xb2, 0x1e}, {0x04, 0x88, 0xad, 0xe4}},
         "zt", false, false, 0, 0, {209, 6068}},
        {ChainType::TESTNET, 210000, -2, 2016, 1512, loose_limit, true, false, false, 1209600, false,
         "zt1qzdar5e33vzsduj9nu54zy0cd0t7p5rqcj875f4", 1000, 0, NEVER, 0, {'Z', 'L', 'T', 'N'}, 11618, 1000,
         {}, {std::begin(test_prefixes), std::end(test_prefixes)}, "tzt", false, false, 0, 0, {632, 15009}},
        {ChainType::TESTNET4, 210000, -2, 2016, 1512, loose_limit, true, true, false, 1209600, false,
         "zt1qzdar5e33vzsduj9nu54zy0cd0t7p5rqcj875f4", 1000, 0, NEVER, 0, {'Z', 'L', 'T', '4'}, 21618, 1000,
         {}, {std::begin(test_prefixes), std::end(test_prefixes)}, "tzt", false, false, 0, 0, {632, 15009}},
        {ChainType::SIGNET, 210000, -2, 2016, 1815, "00000377ae000000000000000000000000000000000000000000000000000000", false, false, false, 1209600, true,
         "zt1q3u5a2xd8g8hpn778m6dt46nl0tqtchhu2lzg5g", 1000, 0, NEVER, 0, {}, 31618, 1000,
         {}, {std::begin(test_prefixes), std::end(test_prefixes)}, "tzt", false, false, 0, 0, {632, 15009}},
        {ChainType::REGTEST, 150, 0, 144, 108, loose_limit, true, false, true, 86400, false,
         "zt1q3u5a2xd8g8hpn778m6dt46nl0tqtchhu2lzg5g", 1000, 0, NEVER, 0, {'Z', 'L', 'R', 'T'}, 41618, 1000,
         {"seed.regtest.invalid"}, {std::begin(test_prefixes), std::end(test_prefixes)}, "ztrt", true, true, 3, 0.001, {275, 7017}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ChainTypeName(c.chain));
        const auto params{BuildChainParams(c.chain)};
        const Consensus::Params& cons{params->consensus};
        EXPECT_EQ(params->chainType, c.chain);
        EXPECT_EQ(cons.subsidyHalvingInterval, c.halving);
        EXPECT_TRUE(cons.scriptFlagExceptions.empty());
        for (const int height : {cons.kep34Height, cons.kep65Height, cons.kep66Height, cons.csvHeight, cons.segwitHeight, cons.taprootHeight}) {
            EXPECT_EQ(height, 1);
        }
        EXPECT_TRUE(cons.kep34Hash.IsNull());
        EXPECT_EQ(cons.extraHeight, 0);
        const Consensus::VersionBitsDeployment& dummy{cons.deployments[Consensus::DEPLOYMENT_TESTDUMMY]};
        EXPECT_EQ(dummy.bit, 28);
        EXPECT_EQ(dummy.startTime, c.vb_start);
        EXPECT_EQ(dummy.timeout, NO_TIMEOUT);
        EXPECT_EQ(dummy.minActivationHeight, 0);
        // On testnet 1512 of 2016 blocks is 75%, on main 1815 is just over 90%; regtest has 75%
        // with 108 of 144.
        EXPECT_EQ(dummy.period, c.vb_period);
        EXPECT_EQ(dummy.threshold, c.vb_threshold);
        EXPECT_EQ(cons.powLimit.ToHex(), c.pow_limit);
        EXPECT_EQ(cons.allowMinDifficultyBlocks, c.min_difficulty);
        EXPECT_EQ(cons.enforceKep94, c.kep94);
        EXPECT_EQ(cons.noPowRetargeting, c.no_retarget);
        EXPECT_EQ(cons.powTargetSpacing, 600);
        // Together with the 600-second spacing this gives the retarget interval: 1209600 / 600 =
        // 2016 blocks, on regtest 86400 / 600 = 144.
        EXPECT_EQ(cons.powTargetTimespan, c.timespan);
        EXPECT_TRUE(cons.nMinimumChainWork.IsNull());
        EXPECT_TRUE(cons.defaultAssumeValid.IsNull());
        EXPECT_EQ(cons.signetBlocks, c.signet);
        EXPECT_EQ(cons.signetChallenge.empty(), !c.signet);
        EXPECT_EQ(cons.IPFSCommitEnforceHeight, NEVER);
        EXPECT_EQ(cons.IPFSCommitV2Height, NEVER);
        EXPECT_EQ(cons.IPFSCommitBurnPerByte, 0);
        EXPECT_EQ(cons.IPFSCommitV2BurnPerByte, 0);
        EXPECT_EQ(cons.ISO1FeePerByte, 0);
        EXPECT_EQ(cons.minerAuthorityAddress, c.authority);
        EXPECT_EQ(cons.MinerRegistryHeight, c.registry_height);
        EXPECT_EQ(cons.ZLTMv2Height, c.zltm_v2);
        EXPECT_EQ(cons.ZLTMPQHeight, c.zltm_pq);
        EXPECT_EQ(cons.minerAuthorityPQPubKey.size(), c.pq_key_size);
        if (c.signet) {
            // Signet has no fixed magic in the table. The challenge is hashed with its length
            // prefix, as HashWriter serializes it, and the first four hash bytes are the magic.
            HashWriter hasher;
            hasher << cons.signetChallenge;
            EXPECT_EQ(HexEncode(params->messageStart), HexEncode(std::span{hasher.GetHash().begin(), 4}));
        } else {
            EXPECT_EQ(params->messageStart, c.magic);
        }
        EXPECT_EQ(params->defaultPort, c.port);
        EXPECT_EQ(params->pruneAfterHeight, c.prune_after);
        EXPECT_EQ(params->assumedBlockchainSize, 0U);
        EXPECT_EQ(params->assumedChainStateSize, 0U);
        EXPECT_EQ(params->dnsSeeds, c.seeds);
        EXPECT_TRUE(params->fixedSeeds.empty());
        EXPECT_EQ(std::vector<Bytes>(params->base58Prefixes.begin(), params->base58Prefixes.end()), c.prefixes);
        EXPECT_EQ(params->bech32Hrp, c.hrp);
        EXPECT_EQ(params->defaultConsistencyChecks, c.consistency_checks);
        EXPECT_EQ(params->isMockableChain, c.mockable);
        EXPECT_EQ(params->assumeutxoData.size(), c.snapshots);
        EXPECT_EQ(params->chainTxData.time, 0);
        EXPECT_EQ(params->chainTxData.txCount, 0U);
        EXPECT_EQ(params->chainTxData.txRate, c.tx_rate);
        EXPECT_EQ(params->headersSyncParams.commitmentPeriod, c.headers_sync.commitmentPeriod);
        EXPECT_EQ(params->headersSyncParams.redownloadBufferSize, c.headers_sync.redownloadBufferSize);
    }
}

TEST(ChainParams, SnapshotHeightsOnlyOnRegtest)
{
    for (const ChainType chain : ALL_CHAINS) {
        const std::vector<int> expected{chain == ChainType::REGTEST ? std::vector<int>{110, 200, 299} : std::vector<int>{}};
        EXPECT_EQ(BuildChainParams(chain)->ListSnapshotHeights(), expected) << ChainTypeName(chain);
    }
    const auto regtest{CChainParams::RegTest({})};
    // At heights 110 and 200 the counts equal one transaction per block, genesis included (110 + 1
    // and 200 + 1). At height 299 the count is 34 more than the 300 blocks.
    const uint64_t counts[] = {111, 201, 334};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(regtest->assumeutxoData[i].chainTxCount, counts[i]);
}

TEST(GenesisBlock, MainCoinbasePushesNumbersAndTimestamp)
{
    const auto params{CChainParams::Main()};
    const CTransaction& coinbase{*params->genesis.vtx.at(0)};
    // The script is part of the coinbase, so one changed byte would change the merkle root and
    // with it the genesis hash.
    EXPECT_EQ(HexEncode(coinbase.vin.at(0).scriptSig),
              "04ffff001d0104335a656c7461722047656e6573697320323032362d30342d3136202d204275696c7420666f722074686520636f6d6d756e697479");
    EXPECT_TRUE(coinbase.vin[0].prevout.IsNull());
    EXPECT_EQ(coinbase.vin[0].nSequence, 0xffffffffU);
    EXPECT_EQ(coinbase.version, 1U);
    EXPECT_EQ(coinbase.nLockTime, 0U);
    ASSERT_EQ(coinbase.vout.size(), 1U);
    EXPECT_EQ(coinbase.vout[0].nValue, 5'000'000'000);
    const CScript& out{coinbase.vout[0].scriptPubKey};
    ASSERT_EQ(out.size(), 67U); // push of 65 bytes, the key, OP_CHECKSIG
    EXPECT_EQ(out[0], 65);
    // The first key byte 0x04 marks an uncompressed point, hence 65 bytes where a compressed key
    // has 33.
    EXPECT_EQ(out[1], 0x04);
    EXPECT_EQ(out[66], 0xac);
}

TEST(GenesisBlock, TimestampPushPrefixFollowsItsLength)
{
    // 75 bytes still fit a direct push; from 76 on OP_PUSHDATA1 carries the length.
    for (const size_t length : {75U, 76U, 255U}) {
        const std::string text(length, 'z');
        const CBlock block{CreateGenesisBlock(text, CScript{}, 0, 0, 0x207fffff, 1)};
        const CScript& sig{block.vtx.at(0)->vin.at(0).scriptSig};
        // The two number pushes before the text take five and two bytes, so the text's own push
        // starts at offset 7. A text of 75 has one prefix byte and a script of 7 + 1 + 75 = 83
        // bytes; one of 255 has two, giving 264.
        const Bytes prefix{sig.begin() + 7, sig.begin() + (length < 76 ? 8 : 9)};
        const Bytes expected{length < 76 ? Bytes{static_cast<unsigned char>(length)} : Bytes{0x4c, static_cast<unsigned char>(length)}};
        EXPECT_EQ(prefix, expected) << length;
        EXPECT_EQ(sig.size(), 7 + prefix.size() + length);
    }
}

TEST(GenesisBlock, EmbeddedValuesFollowFromTheDerivation)
{
    const struct {
        ChainType chain;
        uint64_t counter; // of the key derivation in contrib/genesis
        const char* hash;
        const char* merkle_root;
        uint32_t time, nonce, bits;
    } cases[] = {
        {ChainType::MAIN, 0, "7d508d5285500c1b366d97a9134ddb7a204bf5b0629501393bc3401676e52805", "9c0f31d6348871be10be6653e70be3ac2e3c2cace325007328dec3ade7c1af93", 1744761600, 3, 0x207fffff},
        {ChainType::TESTNET, 0, "0ab46a0b93b54a43f0edabca6537ed265d6b2cdedcd03460c0e294b0cb3e2012", "dcb7860ff401351385bf8224151de3ee72444f5bd37473ec2dbda3779baa2d90", 1776990761, 2, 0x207fffff},
        {ChainType::TESTNET4, 0, "6dbb0163a874b2320efc3374bf7c02eb88a1bd38404884c7d1661e26e9a1f0d8", "90bf23f9eb20058c5ad8454f1c232c74e29c4c24c1e2f8b917f378228ed4f1a9", 1776990761, 0, 0x207fffff},
        {ChainType::SIGNET, 27702739, "00000284c0f13a4c7770afe54c88965d87749fe22e18c3d5490c14adf58bf949", "ea15c59553df697fdcfed2e6a54dc880f83140ac526e014a665e2687a81e4ca6", 1744761600, 8703756, 0x1e0377ae},
        {ChainType::REGTEST, 1, "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c", "65ba9b00a8ed5771b938bbb2ac85b8751432219a7ce89b7abce791303b67f44e", 1776990761, 0, 0x207fffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ChainTypeName(c.chain));
        const auto params{BuildChainParams(c.chain)};
        const CBlock& genesis{params->genesis};
        // Both the hash computed from the header and the constant kept in the consensus parameters
        // are compared, so neither can drift from the other.
        EXPECT_EQ(genesis.GetHash().ToHex(), c.hash);
        EXPECT_EQ(params->consensus.hashGenesisBlock.ToHex(), c.hash);
        EXPECT_EQ(ComputeBlockMerkleRoot(genesis).ToHex(), c.merkle_root);
        EXPECT_EQ(genesis.hashMerkleRoot.ToHex(), c.merkle_root);
        EXPECT_EQ(genesis.nVersion, 1);
        EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
        EXPECT_EQ(genesis.nTime, c.time);
        EXPECT_EQ(genesis.nNonce, c.nonce);
        // Signet's 0x1e0377ae stands for a 30-byte number, 0377ae followed by 27 zero bytes, which
        // is exactly its proof-of-work limit above. The value 0x207fffff lies just under the
        // looser limit of the others.
        EXPECT_EQ(genesis.nBits, c.bits);
        EXPECT_TRUE(CheckProofOfWork(genesis.GetHash(), genesis.nBits, params->consensus));

        const std::string seed{"Zeltar genesis output key/" + ChainTypeName(c.chain) + "/" + std::to_string(c.counter)};
        // A compressed point is a parity byte, here 0x02, followed by a 32-byte x coordinate. The
        // hash of the seed text serves as x, so no private key takes part in making this key.
        unsigned char candidate[33]{0x02};
        CSHA256().Write(reinterpret_cast<const unsigned char*>(seed.data()), seed.size()).Finalize(candidate + 1);
        secp256k1_pubkey point;
        // Only about half of all x values lie on the curve, so a hash can be unusable; the counter
        // in the table has to name one that parses.
        ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, candidate, sizeof(candidate)));
        const bool main{c.chain == ChainType::MAIN};
        unsigned char key[65];
        // Capacity on the way in, bytes written on the way out. Main stores the uncompressed form
        // of 65 bytes, the others the compressed one of 33.
        size_t key_size{main ? 65U : 33U};
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, key, &key_size, &point, main ? SECP256K1_EC_UNCOMPRESSED : SECP256K1_EC_COMPRESSED);
        CScript expected_script;
        expected_script.AppendPushLength(key_size);
        expected_script.insert(expected_script.end(), key, key + key_size);
        expected_script.push_back(0xac);
        EXPECT_EQ(HexEncode(genesis.vtx.at(0)->vout.at(0).scriptPubKey), HexEncode(expected_script));
    }
}

TEST(ChainParams, AuthorityAddressesEncodeTheirWitnessPrograms)
{
    // These addresses use the prefix zt on every network, even where bech32Hrp is tzt or ztrt, so
    // they must not be built from the network's own prefix.
    const std::string main_address{EncodeWitnessV0("zt", HexBytes("e18c4e93f3bbe9c319a3a254fa4d46e013caf1ca"))};
    const std::string test_address{EncodeWitnessV0("zt", HexBytes("137a3a663160a0de48b3e52a223f0d7afc1a0c18"))};
    const std::string development_address{EncodeWitnessV0("zt", HexBytes("8f29d519a741ee19fbc7de9abaea7f7ac0bc5efc"))};
    const std::pair<ChainType, std::string> cases[] = {
        {ChainType::MAIN, main_address},
        {ChainType::TESTNET, test_address},
        {ChainType::TESTNET4, test_address},
        {ChainType::SIGNET, development_address},
        {ChainType::REGTEST, development_address},
    };
    for (const auto& [chain, address] : cases) {
        const std::string embedded{BuildChainParams(chain)->consensus.minerAuthorityAddress};
        EXPECT_EQ(embedded, address) << ChainTypeName(chain);
        // Two characters of prefix, the separator, the version, 32 for 20 bytes in groups of five
        // bits, and 6 of checksum: 42.
        EXPECT_EQ(embedded.size(), 42U);
    }
}

// The stored signature has to come from the private key that belongs to this public key, so
// verifying it shows that the embedded bytes are a usable key and not merely of the right length.
TEST(ChainParams, MainPostQuantumKeyVerifiesItsProofOfPossession)
{
    const Bytes key{CChainParams::Main()->consensus.minerAuthorityPQPubKey};
    ASSERT_EQ(key.size(), 64U);
    const std::string message{"Zeltar main-network miner authority post-quantum key"};
    const std::string context{"zeltar/authority-key-pop"};
    const Bytes proof{HexBytes(MAIN_AUTHORITY_PQ_POP_HEX)};
    ASSERT_EQ(proof.size(), SLH_DSA_SHA2_256s.signature_size);
    // The spans only view the strings, which therefore must be named objects that outlive the
    // call.
    auto bytes = [](const std::string& s) { return std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()}; };
    EXPECT_TRUE(SLH_DSA_SHA2_256s.Verify(bytes(message), proof, bytes(context), key));
    // Changing one bit of the key must break verification, which shows that the check depends on
    // the embedded key.
    Bytes flipped{key};
    flipped[40] ^= 0x01; // in PK.root
    EXPECT_FALSE(SLH_DSA_SHA2_256s.Verify(bytes(message), proof, bytes(context), flipped));

    for (const ChainType chain : {ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        EXPECT_TRUE(BuildChainParams(chain)->consensus.minerAuthorityPQPubKey.empty()) << ChainTypeName(chain);
    }
}

TEST(GetNetworkForMagic, FindsEachNetworkByItsMessageStart)
{
    for (const ChainType chain : ALL_CHAINS) {
        EXPECT_EQ(GetNetworkForMagic(BuildChainParams(chain)->messageStart), chain) << ChainTypeName(chain);
    }
    EXPECT_EQ(GetNetworkForMagic({'Z', 'L', 'R', 'T'}), ChainType::REGTEST);
    EXPECT_EQ(GetNetworkForMagic({0, 0, 0, 0}), std::nullopt);
    // A custom challenge gives another magic than the default signet, so the lookup does not
    // recognise its network.
    const auto custom{CChainParams::SigNet({.challenge = Bytes{0x51}, .seeds = std::nullopt})};
    EXPECT_EQ(GetNetworkForMagic(custom->messageStart), std::nullopt);
}

TEST(SigNet, DefaultChallengeIsOneOfTwoMultisig)
{
    // Must exist before SigNet is called, because the challenge is logged while the record is
    // built.
    LogCapture log;
    ASSERT_TRUE(log.started());
    const auto params{CChainParams::SigNet({})};
    const Bytes& challenge{params->consensus.signetChallenge};
    // The 71 bytes are the opcode for one signature, two 33-byte keys each with a length byte, the
    // opcode for two keys and the final opcode: 1 + 34 + 34 + 1 + 1.
    ASSERT_EQ(challenge.size(), 71U);
    EXPECT_EQ(challenge[0], 0x51);
    EXPECT_EQ(challenge[1], 0x21);
    EXPECT_EQ(challenge[35], 0x21);
    EXPECT_EQ(challenge[69], 0x52);
    EXPECT_EQ(challenge[70], 0xae);
    for (const size_t offset : {2U, 36U}) {
        secp256k1_pubkey point;
        EXPECT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, challenge.data() + offset, 33)) << offset;
    }
    // 0x47 is 71, the length prefix written by hand. This repeats the serialization without
    // HashWriter, so the derivation is checked in a second way.
    Bytes serialized{0x47};
    serialized.insert(serialized.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(HexEncode(params->messageStart), HexEncode(std::span{Hash(serialized).begin(), 4}));
    EXPECT_EQ(log.Count("Signet with challenge " + HexEncode(challenge)), 1U);
    EXPECT_TRUE(params->dnsSeeds.empty());
}

TEST(SigNet, CustomChallengeChangesOnlyTheMagic)
{
    const auto default_signet{CChainParams::SigNet({})};
    // An empty challenge is a value of its own and gives its own magic; it does not fall back to
    // the default challenge.
    const struct {
        Bytes challenge;
        MessageStartChars magic;
    } cases[] = {
        {{0x51}, {0x54, 0xd2, 0x6f, 0xbd}},
        {{}, {0x14, 0x06, 0xe0, 0x58}},
    };
    for (const auto& c : cases) {
        const auto params{CChainParams::SigNet({.challenge = c.challenge, .seeds = std::nullopt})};
        EXPECT_EQ(params->consensus.signetChallenge, c.challenge);
        EXPECT_EQ(params->messageStart, c.magic);
        // The genesis block is not derived from the challenge, so these signets share it and
        // differ in their magic.
        EXPECT_EQ(params->consensus.hashGenesisBlock, default_signet->consensus.hashGenesisBlock);
        EXPECT_TRUE(params->dnsSeeds.empty());
    }
    // Seeds are taken as given: neither sorted nor split at the colon.
    const auto seeded{CChainParams::SigNet({.challenge = std::nullopt, .seeds = std::vector<std::string>{"b", "a:5"}})};
    EXPECT_EQ(seeded->dnsSeeds, (std::vector<std::string>{"b", "a:5"}));
}

// Options replace single fields of the regtest record and leave the rest at the network's
// defaults.
TEST(RegTest, OptionsReachTheRecord)
{
    CChainParams::RegTestOptions options;
    // Height 0 is accepted, and deployments not listed stay at height 1, as checked below.
    options.activationHeights = {{Consensus::DEPLOYMENT_SEGWIT, 0}, {Consensus::DEPLOYMENT_CSV, 500}};
    options.fastprune = true;
    options.enforceKep94 = true;
    // Setting this height leaves ZLTMv2Height at 0; the two are independent.
    options.zltmPQHeight = 10;
    options.minerRegistryHeight = 7;
    // The builder takes the text as it is, address or not.
    options.minerAuthority = "not checked here";
    options.minerAuthorityPQPubKey = Bytes(64, 0xab);
    // No period or threshold is given here, so the regtest values 144 and 108 must survive.
    options.versionBitsParameters[Consensus::DEPLOYMENT_TESTDUMMY] = {.startTime = -1, .timeout = 99, .minActivationHeight = 288};
    const auto params{CChainParams::RegTest(options)};
    const Consensus::Params& cons{params->consensus};
    EXPECT_EQ(cons.segwitHeight, 0);
    EXPECT_EQ(cons.csvHeight, 500);
    for (const int height : {cons.kep34Height, cons.kep65Height, cons.kep66Height, cons.taprootHeight}) EXPECT_EQ(height, 1);
    EXPECT_EQ(params->pruneAfterHeight, 100U);
    EXPECT_TRUE(cons.enforceKep94);
    EXPECT_EQ(cons.ZLTMPQHeight, 10);
    EXPECT_EQ(cons.ZLTMv2Height, 0);
    EXPECT_EQ(cons.MinerRegistryHeight, 7);
    EXPECT_EQ(cons.minerAuthorityAddress, "not checked here");
    EXPECT_EQ(cons.minerAuthorityPQPubKey, Bytes(64, 0xab));
    const Consensus::VersionBitsDeployment& dummy{cons.deployments[Consensus::DEPLOYMENT_TESTDUMMY]};
    EXPECT_EQ(dummy.startTime, -1);
    EXPECT_EQ(dummy.timeout, 99);
    EXPECT_EQ(dummy.minActivationHeight, 288);
    EXPECT_EQ(dummy.period, 144);
    EXPECT_EQ(dummy.threshold, 108);
    // The genesis block does not depend on the options.
    EXPECT_EQ(cons.hashGenesisBlock, CChainParams::RegTest({})->consensus.hashGenesisBlock);
}

} // namespace
