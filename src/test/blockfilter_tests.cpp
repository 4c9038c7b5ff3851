/*
 * Tests Golomb-coded set filters on their own and as block filters. The GCSFilter tests build a
 * filter from generated elements or adopt encoded bytes, then compare encodings, matches and error
 * texts. The BlockFilter tests add what surrounds the set: keys taken from the block hash, scripts
 * gathered from a block and its undo data, hashes, headers and serialization. Expected filters are
 * either fixed bytes or a GCSFilter built from the parameters the BlockFilter itself reports.
 */
#include <blockfilter.h>

#include <chainparams.h>
#include <crypto/common.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Element = GCSFilter::Element;

// Joins the prefix, n copies of the byte and the suffix: "0014" with 20 bytes of 0x11 gives a
// 22-byte script.
Element Repeat(std::string_view prefix_hex, unsigned char byte, size_t n, std::string_view suffix_hex = "")
{
    Element out{HexBytes(prefix_hex)};
    out.insert(out.end(), n, byte);
    const Element suffix{HexBytes(suffix_hex)};
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
}

GCSFilter::ElementSet Counters(uint32_t n)
{
    GCSFilter::ElementSet set;
    // The number goes into three bytes, lowest first, so 258 becomes 02 01 00 aa. Elements stay
    // distinct up to 2^24, and a smaller n gives a subset of a larger one.
    for (uint32_t i = 0; i < n; ++i) set.insert({static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i >> 16), 0xAA});
    return set;
}

// The keys are the little-endian words of the bytes 00 to 0f, the same that a block hash of
// counting bytes yields in KnownFilterFromItsParts.
const GCSFilter::Params BASIC_TEST_PARAMS{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, BASIC_FILTER_P, BASIC_FILTER_M};

std::string StdExceptionText(auto&& fn)
{
    // Only exceptions derived from std::exception are turned into text; others pass through and
    // fail the test.
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(GCSFilter, EmptySetIsOneZeroByteAndMatchesNothing)
{
    const GCSFilter from_params{BASIC_TEST_PARAMS};
    const GCSFilter from_set{BASIC_TEST_PARAMS, GCSFilter::ElementSet{}};
    // The filter made from parameters alone and the one made from a set without elements must
    // behave alike.
    for (const GCSFilter* filter : {&from_params, &from_set}) {
        EXPECT_EQ(filter->GetEncoded(), std::vector<unsigned char>{0x00});
        EXPECT_EQ(filter->GetN(), 0u);
        EXPECT_FALSE(filter->Match(HexBytes("00")));
        EXPECT_FALSE(filter->MatchAny(Counters(10)));
        EXPECT_FALSE(filter->MatchAny({}));
    }
}

TEST(GCSFilter, NPrefixTakesTheCompactSizeForm)
{
    const struct {
        uint32_t n;
        // 252 is the last count that fits in one byte. From 253 on a marker precedes the
        // little-endian number: fd for two bytes, fe for four.
        std::string prefix;
    } cases[]{{1, "01"}, {252, "fc"}, {253, "fdfd00"}, {65'536, "fe00000100"}};
    for (const auto& c : cases) {
        const GCSFilter filter{BASIC_TEST_PARAMS, Counters(c.n)};
        EXPECT_EQ(filter.GetN(), c.n);
        EXPECT_EQ(ToHexText(filter.GetEncoded()).substr(0, c.prefix.size()), c.prefix) << c.n;
        // No false negatives, whatever the size.
        for (const Element& e : Counters(std::min<uint32_t>(c.n, 300))) ASSERT_TRUE(filter.Match(e)) << c.n;
    }
}

// With M = 1 and two elements every value is 0 or 1, so a pair hashing to one value turns up at
// once; both are counted and the second difference is a zero-bit and 19 zero bits.
TEST(GCSFilter, EqualHashesAreBothCountedWithAZeroDifference)
{
    const GCSFilter::Params params{1, 2, 19, 1};
    bool found_equal = false;
    // The keys are fixed, so each run tries the same pairs; the loop ends at the first pair that
    // shares a value.
    for (unsigned char i = 0; i < 64 && !found_equal; ++i) {
        const Element a{i, 1}, b{i, 2};
        const GCSFilter filter{params, GCSFilter::ElementSet{a, b}};
        ASSERT_EQ(filter.GetN(), 2u);
        EXPECT_TRUE(filter.Match(a));
        EXPECT_TRUE(filter.Match(b));
        // Each value takes 20 bits here. Two zeros give 40 zero bits. Two ones give 00001 and then
        // 00000 in hex, hence 0000100000. The values 0 and 1 give 0000000001.
        const std::string bits = ToHexText(filter.GetEncoded());
        // 02, then 40 bits: (0, v in 19 bits) and (0, delta in 19 bits).
        if (bits == "020000000000" || bits == "020000100000") found_equal = true;
        else EXPECT_EQ(bits, "020000000001") << "values 0 and 1";
    }
    EXPECT_TRUE(found_equal);
}

TEST(GCSFilter, AdoptsItsOwnBytesAndAnswersAlike)
{
    const GCSFilter built{BASIC_TEST_PARAMS, Counters(100)};
    const GCSFilter adopted{BASIC_TEST_PARAMS, built.GetEncoded(), /*skip_decode_check=*/false};
    EXPECT_EQ(adopted.GetN(), built.GetN());
    EXPECT_EQ(adopted.GetEncoded(), built.GetEncoded());
    EXPECT_EQ(adopted.GetParams().m_M, BASIC_FILTER_M);
    size_t matches = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        // Probes have the same shape as the elements of Counters, so those with i below 100 are
        // members and the other 1900 are not.
        const Element probe{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0x00, 0xAA};
        ASSERT_EQ(adopted.Match(probe), built.Match(probe)) << i;
        matches += built.Match(probe);
    }
    EXPECT_EQ(matches, 100u) << "the members only, at a 1/784931 false-positive rate";

    GCSFilter::ElementSet query{Counters(1)};
    for (unsigned char i = 0; i < 50; ++i) query.insert({i, 0xBB});
    EXPECT_TRUE(adopted.MatchAny(query));
    // This removes the only member from the query and leaves the 50 two-byte strangers, so the
    // earlier match must have come from that member.
    query.erase(*Counters(1).begin());
    EXPECT_FALSE(adopted.MatchAny(query));
}

TEST(GCSFilter, AdoptingRejectsMalformedBytes)
{
    // The count 2 is followed by 48 bits. The first 20 hold the value 100. The next 21 hold a
    // quotient of 1 and the remainder 75,612, a difference of 524,288 + 75,612 = 599,900, so the
    // second value is 600,000. That is 41 bits, and 7 bits of padding fill the last byte.
    const std::string two_values{"02 00 06 48 93 ae 00"};
    // Skipping the decode check only skips the values: the count is still read and must be well
    // formed. So the extra byte passes with the check off, while a count of 33,554,433, one above
    // the size limit, fails. The truncated row has 32 bits where 41 are needed.
    const struct {
        std::string hex;
        bool skip_decode_check;
        std::string error; // empty: accepted
    } cases[]{
        {two_values, false, ""},
        {"", false, "SpanReader::read(): end of data"},
        {"", true, "SpanReader::read(): end of data"},
        {two_values + "00", false, "encoded_filter contains excess data"},
        {two_values + "00", true, ""},
        {"02 00 06 48 93", false, "SpanReader::read(): end of data"},
        {"fe 01 00 00 02", true, "ReadCompactSize(): size too large"},
        {"fe 00 00 00 02", true, ""},
        {"fd 01 00", true, "non-canonical ReadCompactSize()"},
    };
    for (const auto& c : cases) {
        const auto adopt = [&] { GCSFilter{GCSFilter::Params{0, 0, 19, 1}, HexBytes(c.hex), c.skip_decode_check}; };
        if (c.error.empty()) {
            EXPECT_NO_THROW(adopt()) << c.hex;
        } else {
            EXPECT_TRUE(FailsWithStreamError(adopt, c.error)) << c.hex;
        }
    }
    // With the check off, the count is believed although no value follows it.
    EXPECT_EQ(GCSFilter(GCSFilter::Params{0, 0, 19, 1}, HexBytes("fe 00 00 00 02"), true).GetN(), 33'554'432u);

    // P is the number of remainder bits handled in one go, and 65 is more than a 64-bit value has.
    // Both reading and writing must refuse it.
    const GCSFilter::Params wide{0, 0, 65, 1};
    EXPECT_EQ(StdExceptionText([&] { GCSFilter(wide, HexBytes("01 00 00"), false); }), "nbits must be between 0 and 64");
    EXPECT_EQ(StdExceptionText([&] { GCSFilter(wide, Counters(1)); }), "nbits must be between 0 and 64");
}

TEST(GCSFilter, MatchingATruncatedFilterHitsTheEndOfData)
{
    const GCSFilter built{BASIC_TEST_PARAMS, Counters(100)};
    // The count 100 fits in one byte, so the first byte alone is a complete count with no values
    // behind it. With the check off the constructor accepts that, and the lack of data only shows
    // when a query starts to decode.
    const GCSFilter truncated{BASIC_TEST_PARAMS, {built.GetEncoded().front()}, /*skip_decode_check=*/true};
    EXPECT_EQ(truncated.GetN(), 100u);
    EXPECT_TRUE(FailsWithStreamError([&] { truncated.Match(*Counters(1).begin()); }, "SpanReader::read(): end of data"));
    EXPECT_TRUE(FailsWithStreamError([&] { truncated.MatchAny(Counters(5)); }, "SpanReader::read(): end of data"));
}

CBlockUndo NoUndo() { return {}; }

CScript ToScript(const Element& bytes)
{
    CScript script;
    // The bytes are inserted as they are; the stream operator of CScript would put a push opcode
    // in front of them.
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

TEST(BlockFilter, GenesisFiltersHashesAndHeaders)
{
    const auto regtest = CChainParams::RegTest({});
    const BlockFilter filter{BlockFilterType::BASIC, regtest->genesis, NoUndo()};
    // The leading 01 is the element count, for the single output script of the genesis coinbase;
    // the encoded value and its padding fill the other three bytes.
    EXPECT_EQ(ToHexText(filter.GetEncodedFilter()), "013ac190");
    EXPECT_EQ(filter.GetBlockHash(), regtest->genesis.GetHash());
    EXPECT_EQ(filter.GetHash().ToString(), "c6e1ac9fe40f667205511c12f3e87f0bdfaa4645d40b5bee7cfeb27cd149eefb");
    // A header commits to the filter's hash and to the previous header. The genesis block has no
    // predecessor, so a zero hash takes that place.
    EXPECT_EQ(filter.ComputeHeader(uint256{}).ToString(), "1a0086d204872a718c5ddd7ba3fd65ad5b055cc027b9ace0fb1aad0a42ccacb2");
    EXPECT_TRUE(filter.GetFilter().Match(Element(regtest->genesis.vtx[0]->vout[0].scriptPubKey.begin(), regtest->genesis.vtx[0]->vout[0].scriptPubKey.end())));

    const auto main = CChainParams::Main();
    EXPECT_EQ(ToHexText(BlockFilter(BlockFilterType::BASIC, main->genesis, NoUndo()).GetEncodedFilter()), "01939f30");

    const BlockFilter empty{BlockFilterType::BASIC, regtest->genesis.GetHash(), std::vector<unsigned char>{0x00}, false};
    EXPECT_EQ(empty.GetHash().ToString(), "9a538906e6466ebd2617d321f71bc94e56056ce213d366773699e28158e00614");
}

const Element P2WPKH_11{Repeat("0014", 0x11, 20)};
const Element P2SH_22{Repeat("a914", 0x22, 20, "87")};
const Element P2PKH_33{Repeat("76a914", 0x33, 20, "88ac")};
const Element OP_RETURN_CREATED{HexBytes("6a047a6c7433")};
// It starts with OP_RETURN like the script above, but the tests use it as a spent script, where
// that opcode does not exclude it.
const Element OP_RETURN_SPENT{HexBytes("6a01ff")};

TEST(BlockFilter, KnownFilterFromItsParts)
{
    uint256 hash;
    // Counting bytes make the key derivation visible: the first eight, read as a little-endian
    // number, are 0x0706050403020100, and the next eight form the second key.
    for (int i = 0; i < 32; ++i) hash.begin()[i] = static_cast<unsigned char>(i);
    const BlockFilter filter{BlockFilterType::BASIC, hash, HexBytes("04 ca a1 08 2d 03 d1 25 a9 e2 f2 40"), false};
    GCSFilter::Params params;
    ASSERT_TRUE(filter.ParamsForType(params));
    EXPECT_EQ(params.m_siphash_k0, 0x0706050403020100ULL);
    EXPECT_EQ(params.m_siphash_k1, 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(params.m_P, 19);
    EXPECT_EQ(params.m_M, 784931u);

    EXPECT_TRUE(filter.GetFilter().Match(P2WPKH_11));
    EXPECT_TRUE(filter.GetFilter().Match(OP_RETURN_SPENT));
    EXPECT_FALSE(filter.GetFilter().Match(OP_RETURN_CREATED));
    EXPECT_FALSE(filter.GetFilter().Match(Repeat("0014", 0x44, 20)));

    // Building from the four scripts must give the same bytes as the fixed encoding, which ties
    // the encoder to the adopted filter.
    const GCSFilter rebuilt{params, GCSFilter::ElementSet{P2WPKH_11, P2SH_22, P2PKH_33, OP_RETURN_SPENT}};
    EXPECT_EQ(rebuilt.GetEncoded(), filter.GetEncodedFilter());
}

// Created scripts count unless empty or starting with OP_RETURN; spent ones unless empty; each once.
TEST(BlockFilter, ElementsAreCreatedAndSpentScripts)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    // Two of these four count: the empty script and the OP_RETURN script are left out.
    for (const Element& script : {P2WPKH_11, P2SH_22, Element{}, OP_RETURN_CREATED}) coinbase.vout.emplace_back(1, ToScript(script));
    CMutableTransaction spend;
    spend.vin.resize(3);
    // This repeats a script of the coinbase, and the set keeps it once.
    spend.vout.emplace_back(1, ToScript(P2WPKH_11));
    CBlock block;
    block.nBits = 0x207fffff;
    block.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
    CBlockUndo undo;
    // The coinbase spends nothing and has no undo entry, so entry 0 belongs to transaction 1, and
    // its three outputs match that transaction's three inputs.
    undo.vtxundo.resize(1);
    for (const Element& script : {P2PKH_33, OP_RETURN_SPENT, Element{}}) undo.vtxundo[0].vprevout.emplace_back(CTxOut(1, ToScript(script)), 1, false);

    const BlockFilter filter{BlockFilterType::BASIC, block, undo};
    EXPECT_EQ(filter.GetBlockHash(), block.GetHash());
    // Two created scripts and two spent ones remain, so the count is 4.
    EXPECT_EQ(filter.GetFilter().GetN(), 4u);
    GCSFilter::Params params;
    ASSERT_TRUE(filter.ParamsForType(params));
    const GCSFilter expected{params, GCSFilter::ElementSet{P2WPKH_11, P2SH_22, P2PKH_33, OP_RETURN_SPENT}};
    EXPECT_EQ(filter.GetEncodedFilter(), expected.GetEncoded());

    // Only unspendable and empty outputs, nothing spent: the empty filter.
    CMutableTransaction burn;
    burn.vin.resize(1);
    burn.vout.emplace_back(1, ToScript(OP_RETURN_CREATED));
    burn.vout.emplace_back(1, CScript{});
    CBlock burn_block;
    burn_block.vtx = {MakeTransactionRef(burn)};
    EXPECT_EQ(BlockFilter(BlockFilterType::BASIC, burn_block, NoUndo()).GetEncodedFilter(), std::vector<unsigned char>{0x00});
}

TEST(BlockFilter, SerializesAsTypeHashAndEncodedFilter)
{
    uint256 hash;
    hash.begin()[0] = 0x42;
    const BlockFilter filter{BlockFilterType::BASIC, hash, HexBytes("02 00 06 48 93 ae 00"), false};
    DataStream s;
    s << filter;
    // The type is one zero byte. The hash follows in its stored byte order, 42 and then 31 zero
    // bytes, and a length of 7 precedes the encoded filter.
    EXPECT_EQ(ToHexText(s), "0042" + std::string(62, '0') + "07" "0200064893ae00");
}

TEST(BlockFilterType, NamesAndLookups)
{
    BlockFilterType type{BlockFilterType::INVALID};
    EXPECT_TRUE(BlockFilterTypeByName("basic", type));
    EXPECT_EQ(type, BlockFilterType::BASIC);
    for (const std::string_view name : {"Basic", "", "basic ", "invalid"}) {
        // The value is reset before each lookup, so a failed one that still wrote to it would be
        // seen.
        type = BlockFilterType::INVALID;
        EXPECT_FALSE(BlockFilterTypeByName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::INVALID) << "left untouched";
    }
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::BASIC), "basic");
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::INVALID), "");
    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::BASIC});
    EXPECT_EQ(ListBlockFilterTypes(), "basic");

    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BlockFilterType::INVALID);
    // The nines are markers: ParamsForType must not write to its argument when it returns false.
    GCSFilter::Params params{9, 9, 9, 9};
    EXPECT_FALSE(none.ParamsForType(params));
    EXPECT_EQ(params.m_siphash_k0, 9u) << "left untouched";

    CBlock block;
    block.vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
    // Both constructors must refuse the type: this one while computing a filter from a block, the
    // next while adopting encoded bytes.
    EXPECT_EQ(StdExceptionText([&] { BlockFilter(BlockFilterType::INVALID, block, NoUndo()); }), "unknown filter_type");
    EXPECT_EQ(StdExceptionText([&] { BlockFilter(BlockFilterType::INVALID, uint256{}, std::vector<unsigned char>{0x00}, false); }), "unknown filter_type");
}

} // namespace
