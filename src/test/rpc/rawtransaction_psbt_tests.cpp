// The PSBT and raw-transaction merging handlers, each called through a method definition built
// here with its argument list, so the framework checks and defaults apply as in the node. The
// PSBTs are built field by field in the tests; combinerawtransaction runs against a test chain
// and pool whose coins the test places itself.
#include <rpc/rawtransaction_psbt.h>

#include <addresstype.h>
#include <base58.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <pubkey.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <test/rpc/rawtransaction_test_util.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/lent_node_context.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;
using Type = RPCArg::Type;
using Presence = RPCArg::Presence;

// Builds the method each test calls, with empty descriptions because only the argument checks
// matter here. The result type is ANY, so a handler returning a plain string, as createpsbt does,
// and one returning an object, as decodepsbt does, both fit this one helper.
RPCMethod Method(const std::string& name, std::vector<RPCArg> args, RPCMethodImpl handler)
{
    return RPCMethod{name, "", std::move(args), RPCResult{RType::ANY, "", ""}, RPCExamples{""}, std::move(handler)};
}

RPCMethod DecodePsbtMethod()
{
    return Method("decodepsbt", {{"psbt", Type::STR, Presence::REQUIRED, "The PSBT base64 string"}}, HandleDecodePsbt);
}

// Reuses the shared argument list for building transactions, so the JSON parameter arrays in the
// CreatePsbt tests must follow that list's order: inputs, outputs, lock time, the replaceable
// flag, version.
RPCMethod CreatePsbtMethod()
{
    return Method("createpsbt", CreateTransactionArgs(), HandleCreatePsbt);
}

// The two switches are declared differently on purpose. permitsigdata carries a real default of
// false, which applies when the argument is left out or null. iswitness only has a default text,
// so leaving it out supplies no value and the handler has to tell that case from an explicit true
// or false.
RPCMethod ConvertToPsbtMethod()
{
    return Method("converttopsbt",
                  {{"hexstring", Type::STR_HEX, Presence::REQUIRED, ""},
                   {"permitsigdata", Type::BOOL, RPCArg::Default{false}, ""},
                   {"iswitness", Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"}, ""}},
                  HandleConvertToPsbt);
}

RPCMethod CombinePsbtMethod()
{
    return Method("combinepsbt", {{"txs", Type::ARR, Presence::REQUIRED, "", {{"psbt", Type::STR, Presence::MAY_OMIT, ""}}}}, HandleCombinePsbt);
}

RPCMethod JoinPsbtsMethod()
{
    return Method("joinpsbts", {{"txs", Type::ARR, Presence::REQUIRED, "", {{"psbt", Type::STR, Presence::REQUIRED, ""}}}}, HandleJoinPsbts);
}

RPCMethod FinalizePsbtMethod()
{
    return Method("finalizepsbt", {{"psbt", Type::STR, Presence::REQUIRED, ""}, {"extract", Type::BOOL, RPCArg::Default{true}, ""}},
                  HandleFinalizePsbt);
}

RPCMethod AnalyzePsbtMethod()
{
    return Method("analyzepsbt", {{"psbt", Type::STR, Presence::REQUIRED, ""}}, HandleAnalyzePsbt);
}

// Shared by the two methods that take descriptors. The presence is a parameter because
// utxoupdatepsbt works without descriptors while descriptorprocesspsbt insists on them.
RPCArg DescriptorsArg(Presence presence)
{
    return {"descriptors", Type::ARR, presence, "", {{"descriptor", Type::STR, Presence::MAY_OMIT, ""}}};
}

RPCMethod UtxoUpdatePsbtMethod()
{
    return Method("utxoupdatepsbt", {{"psbt", Type::STR, Presence::REQUIRED, ""}, DescriptorsArg(Presence::MAY_OMIT)}, HandleUtxoUpdatePsbt);
}

// Tests pass these arguments by position, so their order matters: PSBT, descriptors, sighash type,
// key paths, finalize. A test that wants to reach finalize has to fill the two places before it,
// and uses a null for the sighash type to keep its default.
RPCMethod DescriptorProcessPsbtMethod()
{
    return Method("descriptorprocesspsbt",
                  {{"psbt", Type::STR, Presence::REQUIRED, ""},
                   DescriptorsArg(Presence::REQUIRED),
                   {"sighashtype", Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"}, ""},
                   {"kep32derivs", Type::BOOL, RPCArg::Default{true}, ""},
                   {"finalize", Type::BOOL, RPCArg::Default{true}, ""}},
                  HandleDescriptorProcessPsbt);
}

RPCMethod CombineRawTransactionMethod()
{
    return Method("combinerawtransaction", {{"txs", Type::ARR, Presence::REQUIRED, "", {{"hexstring", Type::STR_HEX, Presence::MAY_OMIT, ""}}}},
                  HandleCombineRawTransaction);
}

// Runs the handler through HandleRequest, so argument checks and defaults come first and errors
// arrive as exceptions. The default context is an empty std::any, which is how the tests provoke
// "Node context not found"; fixtures that have a node pass a pointer to it, and that node must
// outlive the call.
UniValue Call(const RPCMethod& method, const UniValue& params, const std::any& context = {})
{
    JSONRPCRequest request;
    request.params = params;
    request.context = context;
    return method.HandleRequest(request);
}

// Makes the positional parameter array. A default-constructed UniValue in the list is a null and
// holds its place, so later arguments can be given while an earlier one keeps its default.
UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::VARR};
    for (const UniValue& value : values) params.PushBack(value);
    return params;
}

// Makes an array that counts as one parameter. It therefore needs wrapping:
// Params({StringArray({a, b})}) is a single argument holding two texts, not two arguments.
UniValue StringArray(const std::vector<std::string>& texts)
{
    UniValue array{UniValue::VARR};
    for (const std::string& text : texts) array.PushBack(text);
    return array;
}

// Serializes the PSBT as it would travel between programs. What a handler sees is only what
// survives serialization, so a field that counts as null, such as an output of value -1, is gone
// by the time it is read.
std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return Base64Encode(MakeUCharSpan(stream));
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed decode the test goes on with whatever the PSBT then holds, and the decoder's
// error text is in the failure message.
PartiallySignedTransaction Decode(const std::string& text)
{
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(DecodeBase64PSBT(psbt, text, error)) << error;
    return psbt;
}

// Every byte of the hash is the same, so it reads alike in stored and display order. Tests that
// care about byte order need another id. Changing either the fill or the index gives a different
// coin.
COutPoint Outpoint(unsigned char fill, uint32_t index)
{
    uint256 hash;
    std::fill(hash.begin(), hash.end(), fill);
    return COutPoint{Txid::FromUint256(hash), index};
}

// A hash that looks the same in both byte orders, for places where any fixed value will do. Where
// a test must notice a reversed hash, Counting is used instead.
uint256 Filled(unsigned char fill)
{
    uint256 value;
    std::fill(value.begin(), value.end(), fill);
    return value;
}

/** A hash whose bytes differ, so stored and display order give different texts. */
uint256 Counting(unsigned char start)
{
    uint256 value;
    // Counting(0x10) gives the bytes 0x10 to 0x2f. The highest start used in these tests, 0x80,
    // ends at 0x9f, so the cast does not wrap and all 32 bytes stay different.
    for (size_t i = 0; i < value.size(); ++i) value.begin()[i] = static_cast<unsigned char>(start + i);
    return value;
}

// The fill selects the fixed key, so a test can rebuild the same script later for comparison
// instead of keeping a copy. Tests also use these scripts as redeem scripts, since a witness
// program may sit behind a script hash.
CScript WitnessKeyScript(unsigned char fill)
{
    return GetScriptForDestination(WitnessV0KeyHash{FixedKey(fill).GetPubKey()});
}

/** A transaction of the given spent outpoints and output values, all outputs to key 1's witness script. */
CMutableTransaction Spending(const std::vector<COutPoint>& prevouts, const std::vector<CAmount>& values, uint32_t version = 2, uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    // Each input is made from its outpoint alone, leaving an empty scriptSig, no witness and the
    // final sequence. A PSBT needs its transaction unsigned, so the result can go straight into
    // the PartiallySignedTransaction constructor.
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    // Values are not checked here. The fee tests depend on that to build outputs of -1 or
    // MAX_MONEY + 1.
    for (const CAmount value : values) tx.vout.emplace_back(value, WitnessKeyScript(1));
    return tx;
}

/** A strict DER signature by the key with the hash type byte appended. */
std::vector<unsigned char> Signature(unsigned char key_fill, unsigned char hash_type)
{
    std::vector<unsigned char> sig;
    // Signs a fixed hash that belongs to no transaction. The signature is well formed, which is
    // enough for decoding and merging, but it would not verify for any input built here. Tests
    // that need a valid signature go through the signing functions instead.
    EXPECT_TRUE(FixedKey(key_fill).Sign(Filled(0x42), sig));
    // In script signatures the hash type is one byte after the DER data: 0x01 for ALL, 0x81 for
    // ALL with ANYONECANPAY. Code comparing against the bare DER form has to cut this byte off
    // again.
    sig.push_back(hash_type);
    return sig;
}

std::string Hex(const CPubKey& key)
{
    return HexEncode(std::span<const unsigned char>{key.data(), key.size()});
}

// The x-only form is 32 bytes and has no parity prefix, so its text is two digits shorter than
// that of the same key as a compressed CPubKey. Taproot fields are compared in this form.
std::string Hex(const XOnlyPubKey& key)
{
    return HexEncode(std::span<const unsigned char>{key.data(), XOnlyPubKey::SIZE});
}

// The master fingerprint is the same for every origin, so tests vary the path alone and find
// "d34db33f" in the output. Two origins with different paths are different map keys, which the
// join test uses for its global keys.
KeyOrigin Origin(std::vector<uint32_t> path)
{
    return KeyOrigin{{0xd3, 0x4d, 0xb3, 0x3f}, std::move(path)};
}

// The top bit of a path element marks hardened derivation. The stored value 84 | HARDENED is
// printed as "84h", and a plain 1 as "1".
constexpr uint32_t HARDENED{0x80000000};

// Looks the key up by name and drops the position it is given. Asking this way tells an absent
// member from one that is present with a null value.
bool Has(const UniValue& object, const std::string& key)
{
    size_t position;
    return object.FindKey(key, position);
}

// The names come in the order they were written, so comparing this list checks presence, absence
// and order of the members at once. Adding or moving a member in a handler's result will break
// these comparisons.
std::vector<std::string> Keys(const UniValue& object)
{
    return object.GetKeys();
}

class DecodePsbt : public RawTransactionTest
{
protected:
    UniValue Decoded(const PartiallySignedTransaction& psbt) { return Call(DecodePsbtMethod(), Params({Encode(psbt)})); }
};

TEST_F(DecodePsbt, RecordsWithoutGlobalsStillShowEveryTopLevelKey)
{
    const PartiallySignedTransaction psbt{Spending({Outpoint(0x11, 0)}, {1'000})};
    const UniValue result{Decoded(psbt)};
    // The two collections and the version are shown even when the PSBT has none of them. The fee
    // is the exception and is missing here because the input's spent output is not known.
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"tx", "global_xpubs", "psbt_version", "proprietary", "unknown", "inputs", "outputs"}));
    EXPECT_EQ(result["global_xpubs"].Write(), "[]");
    EXPECT_EQ(result["psbt_version"].Write(), "0");
    EXPECT_EQ(result["proprietary"].Write(), "[]");
    EXPECT_EQ(result["unknown"].Write(), "{}");
    // An empty record is still shown as an empty object, so positions in the two arrays keep
    // matching the transaction's inputs and outputs.
    EXPECT_EQ(result["inputs"].Write(), "[{}]");
    EXPECT_EQ(result["outputs"].Write(), "[{}]");
    for (const char* absent : {"hex", "fee", "blockhash"}) EXPECT_FALSE(Has(result["tx"], absent)) << absent;
    EXPECT_EQ(result["tx"]["txid"].GetStr(), CTransaction{*psbt.tx}.GetHash().ToString());
    EXPECT_EQ(result["tx"]["version"].Write(), "2");
}

TEST_F(DecodePsbt, EveryFieldInItsOrderAndForm)
{
    const CKey key1{FixedKey(1)};
    const CPubKey pub1{key1.GetPubKey()};
    const CPubKey pub2{FixedKey(2).GetPubKey()};
    const CPubKey pub3{FixedKey(3).GetPubKey()};
    const XOnlyPubKey xonly3{pub3};
    const uint256 leaf{Counting(0x10)};

    // Two outputs of different value, with the PSBT spending index 1, so that the index matters.
    // The reference is made before the PSBT because the input needs the finished transaction's id.
    CMutableTransaction prev{Spending({Outpoint(0x99, 0)}, {70'000, 40'000})};
    const CTransactionRef prev_ref{MakeTransactionRef(prev)};
    PartiallySignedTransaction psbt{Spending({COutPoint{prev_ref->GetHash(), 1}, Outpoint(0x22, 0)}, {25'000})};

    // These references into the record vectors are used until the end of the test, both to fill
    // fields and to compare with them. They stay valid because neither vector is resized after
    // this point.
    PSBTInput& in{psbt.inputs[0]};
    // One smallest unit is the value most likely to be printed in exponent form. The test expects
    // it as "0.00000001".
    in.witness_utxo = CTxOut{1, WitnessKeyScript(1)};
    in.non_witness_utxo = prev_ref;
    const std::vector<unsigned char> sig1{Signature(1, 0x01)};
    in.partial_sigs.emplace(pub1.GetID(), std::make_pair(pub1, sig1));
    // 131 is 0x83: the low part 3 is SINGLE and the bit 0x80 is ANYONECANPAY, hence the name
    // "SINGLE|ANYONECANPAY" expected below.
    in.sighash_type = 131;
    in.redeem_script = WitnessKeyScript(2);
    in.witness_script = GetScriptForMultisig(1, {pub1, pub2});
    in.hd_keypaths.emplace(pub2, Origin({84 | HARDENED, 1 | HARDENED, 0 | HARDENED, 1, 7}));
    // One preimage is stored under all four kinds of hash. The value is always "cafe", so what the
    // four assertions tell apart is the hash function and the byte order of the key.
    const std::vector<unsigned char> preimage{0xca, 0xfe};
    uint160 ripemd;
    CRIPEMD160().Write(preimage.data(), preimage.size()).Finalize(ripemd.begin());
    uint256 sha;
    CSHA256().Write(preimage.data(), preimage.size()).Finalize(sha.begin());
    in.ripemd160_preimages.emplace(ripemd, preimage);
    in.sha256_preimages.emplace(sha, preimage);
    in.hash160_preimages.emplace(Hash160(preimage), preimage);
    in.hash256_preimages.emplace(Hash(preimage), preimage);
    in.tap_key_sig = std::vector<unsigned char>(64, 0x07);
    in.tap_script_sigs.emplace(std::make_pair(xonly3, leaf), std::vector<unsigned char>(64, 0x08));
    // The shortest control block: one byte for the leaf version and 32 for the internal key, with
    // no Merkle path after them. The version 0xc0 is shown in decimal, as 192.
    std::vector<unsigned char> control(33, 0x00);
    control[0] = 0xc0;
    std::copy(xonly3.begin(), xonly3.end(), control.begin() + 1);
    in.tap_scripts[{std::vector<unsigned char>{0x51}, 0xc0}].insert(control);
    in.tap_key_paths.emplace(xonly3, std::make_pair(std::set<uint256>{leaf}, Origin({86 | HARDENED, 5})));
    in.tap_internal_key = xonly3;
    in.tap_merkle_root = Counting(0x40);
    in.musig2_participants.emplace(pub3, std::vector<CPubKey>{pub1, pub2});
    // A null leaf hash marks a nonce for the key path. It also sorts before any other hash in the
    // map, so this entry comes first in the output and has no leaf_hash member, while the entry
    // stored under the leaf comes second and shows one.
    in.musig2_pubnonces[{pub3, uint256{}}].emplace(pub1, std::vector<unsigned char>(66, 0x0a));
    in.musig2_pubnonces[{pub3, leaf}].emplace(pub2, std::vector<unsigned char>(66, 0x0b));
    in.musig2_partial_sigs[{pub3, uint256{}}].emplace(pub1, Counting(0x60));
    // The full key repeats what the other members say: the type byte 0xfc, the identifier length
    // 2, "zt" as 7a 74, the subtype 5 and then the key data 0x99. It must agree with the
    // identifier and subtype, since only the serialized key and value go into the stream.
    in.proprietary.insert(PSBTProprietary{5, {'z', 't'}, {0xfc, 0x02, 'z', 't', 0x05, 0x99}, {0x01}});
    in.unknown.emplace(std::vector<unsigned char>{0x40, 0x01}, std::vector<unsigned char>{0xee});

    // Final scripts are written without signing data, so they live on an input of their own.
    PSBTInput& final_in{psbt.inputs[1]};
    const std::vector<unsigned char> sig_acp{Signature(1, 0x81)};
    final_in.final_script_sig = CScript{} << sig_acp << std::vector<unsigned char>(pub1.begin(), pub1.end());
    // The second stack item is empty on purpose. An empty item is part of a witness and has to
    // appear as "" instead of being skipped.
    final_in.final_script_witness.stack = {{0x01, 0x02}, {}};

    PSBTOutput& out{psbt.outputs[0]};
    out.redeem_script = WitnessKeyScript(3);
    out.witness_script = GetScriptForMultisig(1, {pub3});
    out.hd_keypaths.emplace(pub1, Origin({1 | HARDENED}));
    out.tap_internal_key = xonly3;
    // Two leaves at depth 1 make a complete tree, while one alone would leave a branch open. The
    // decoded list keeps the depth-first order in which the leaves are added, 0x51 before 0x52.
    out.tap_tree.emplace_back(1, 0xc0, std::vector<unsigned char>{0x51});
    out.tap_tree.emplace_back(1, 0xc0, std::vector<unsigned char>{0x52});
    // The empty cases of both parts: a path without elements is shown as plain "m", and the empty
    // leaf set as an empty array instead of being left out.
    out.tap_key_paths.emplace(xonly3, std::make_pair(std::set<uint256>{}, Origin({})));
    out.musig2_participants.emplace(pub3, std::vector<CPubKey>{pub1});
    out.proprietary.insert(PSBTProprietary{1, {'z'}, {0xfc, 0x01, 'z', 0x01}, {}});
    out.unknown.emplace(std::vector<unsigned char>{0x40}, std::vector<unsigned char>{0x01});

    CExtPubKey xpub;
    // The version bytes are set by hand because the expected text is also put together by hand
    // further down, from the same four bytes. Depth 5 and child number 7 agree with the origin's
    // path, which has five elements and ends in 7.
    const unsigned char tpub_version[4]{0x04, 0x35, 0x87, 0xcf};
    std::copy(std::begin(tpub_version), std::end(tpub_version), xpub.version);
    xpub.nDepth = 5;
    xpub.vchFingerprint[0] = 0xab;
    xpub.nChild = 7;
    xpub.chaincode = Counting(0x80);
    xpub.pubkey = pub2;
    psbt.xpubs[Origin({84 | HARDENED, 1 | HARDENED, 0 | HARDENED, 1, 7})].insert(xpub);
    psbt.proprietary.insert(PSBTProprietary{2, {'q'}, {0xfc, 0x01, 'q', 0x02}, {0x33}});
    psbt.unknown.emplace(std::vector<unsigned char>{0x40, 0x02}, std::vector<unsigned char>{0x44});

    const UniValue result{Decoded(psbt)};
    const UniValue& in0{result["inputs"][0]};
    EXPECT_EQ(Keys(in0), (std::vector<std::string>{
                             "witness_utxo", "non_witness_utxo", "partial_signatures", "sighash", "redeem_script", "witness_script",
                             "kep32_derivs", "ripemd160_preimages", "sha256_preimages", "hash160_preimages", "hash256_preimages",
                             "taproot_key_path_sig", "taproot_script_path_sigs", "taproot_scripts", "taproot_kep32_derivs",
                             "taproot_internal_key", "taproot_merkle_root", "musig2_participant_pubkeys", "musig2_pubnonces",
                             "musig2_partial_sigs", "proprietary", "unknown"}));
    EXPECT_EQ(Keys(in0["witness_utxo"]), (std::vector<std::string>{"amount", "scriptPubKey"}));
    // The amount is compared as written text, not as a number, so a change in formatting fails the
    // test as well as a change in value.
    EXPECT_EQ(in0["witness_utxo"]["amount"].Write(), "0.00000001");
    EXPECT_EQ(Keys(in0["witness_utxo"]["scriptPubKey"]), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(in0["witness_utxo"]["scriptPubKey"]["address"].GetStr(), WitnessKeyAddress(1));
    EXPECT_EQ(in0["non_witness_utxo"]["txid"].GetStr(), prev_ref->GetHash().ToString());
    EXPECT_FALSE(Has(in0["non_witness_utxo"], "hex"));
    EXPECT_EQ(in0["partial_signatures"][Hex(pub1)].GetStr(), HexEncode(sig1));
    EXPECT_EQ(in0["sighash"].GetStr(), "SINGLE|ANYONECANPAY");
    // Scripts stored in the PSBT are shown in a shorter form than output scripts: no address and
    // no descriptor, unlike the scriptPubKey of the witness output above.
    EXPECT_EQ(Keys(in0["redeem_script"]), (std::vector<std::string>{"asm", "hex", "type"}));
    EXPECT_EQ(in0["redeem_script"]["type"].GetStr(), "witness_v0_keyhash");
    EXPECT_EQ(in0["witness_script"]["hex"].GetStr(), HexEncode(in.witness_script));
    EXPECT_EQ(in0["kep32_derivs"].Write(),
              R"([{"pubkey":")" + Hex(pub2) + R"(","master_fingerprint":"d34db33f","path":"m/84h/1h/0h/1/7"}])");
    // Hashes in stored byte order: the display order of uint256 would be reversed.
    EXPECT_EQ(in0["ripemd160_preimages"].Write(), R"({")" + HexEncode(ripemd) + R"(":"cafe"})");
    EXPECT_EQ(in0["sha256_preimages"].Write(), R"({")" + HexEncode(sha) + R"(":"cafe"})");
    // Guards the test itself. If both orders gave the same text, the comparisons above would pass
    // for either one and show nothing.
    EXPECT_NE(HexEncode(sha), sha.ToString());
    EXPECT_EQ(in0["hash160_preimages"].Write(), R"({")" + HexEncode(Hash160(preimage)) + R"(":"cafe"})");
    EXPECT_EQ(in0["hash256_preimages"].Write(), R"({")" + HexEncode(Hash(preimage)) + R"(":"cafe"})");
    EXPECT_EQ(in0["taproot_key_path_sig"].GetStr(), HexEncode(in.tap_key_sig));
    EXPECT_EQ(in0["taproot_script_path_sigs"].Write(), R"([{"pubkey":")" + Hex(xonly3) + R"(","leaf_hash":")" + HexEncode(leaf) +
                                                           R"(","sig":")" + HexEncode(std::vector<unsigned char>(64, 0x08)) + R"("}])");
    EXPECT_EQ(in0["taproot_scripts"].Write(), R"([{"script":"51","leaf_ver":192,"control_blocks":[")" + HexEncode(control) + R"("]}])");
    EXPECT_EQ(in0["taproot_kep32_derivs"].Write(), R"([{"pubkey":")" + Hex(xonly3) +
                                                       R"(","master_fingerprint":"d34db33f","path":"m/86h/5","leaf_hashes":[")" +
                                                       HexEncode(leaf) + R"("]}])");
    EXPECT_EQ(in0["taproot_internal_key"].GetStr(), Hex(xonly3));
    EXPECT_EQ(in0["taproot_merkle_root"].GetStr(), HexEncode(Counting(0x40)));
    EXPECT_EQ(in0["musig2_participant_pubkeys"].Write(),
              R"([{"aggregate_pubkey":")" + Hex(pub3) + R"(","participant_pubkeys":[")" + Hex(pub1) + R"(",")" + Hex(pub2) + R"("]}])");
    ASSERT_EQ(in0["musig2_pubnonces"].Size(), 2U);
    EXPECT_EQ(Keys(in0["musig2_pubnonces"][0]), (std::vector<std::string>{"participant_pubkey", "aggregate_pubkey", "pubnonce"}));
    EXPECT_EQ(in0["musig2_pubnonces"][0]["participant_pubkey"].GetStr(), Hex(pub1));
    EXPECT_EQ(Keys(in0["musig2_pubnonces"][1]), (std::vector<std::string>{"participant_pubkey", "aggregate_pubkey", "leaf_hash", "pubnonce"}));
    EXPECT_EQ(in0["musig2_pubnonces"][1]["leaf_hash"].GetStr(), HexEncode(leaf));
    EXPECT_EQ(in0["musig2_partial_sigs"].Write(), R"([{"participant_pubkey":")" + Hex(pub1) + R"(","aggregate_pubkey":")" + Hex(pub3) +
                                                      R"(","partial_sig":")" + HexEncode(Counting(0x60)) + R"("}])");
    EXPECT_EQ(in0["proprietary"].Write(), R"([{"identifier":"7a74","subtype":5,"key":"fc027a740599","value":"01"}])");
    EXPECT_EQ(in0["unknown"].Write(), R"({"4001":"ee"})");

    const UniValue& in1{result["inputs"][1]};
    EXPECT_EQ(Keys(in1), (std::vector<std::string>{"final_scriptSig", "final_scriptwitness"}));
    // The readable form of a script takes the hash type byte off a signature and names it in
    // brackets after the hex. The expected text therefore starts from the DER bytes alone, with
    // the last byte removed.
    const std::string der_hex{HexEncode(std::span{sig_acp}.first(sig_acp.size() - 1))};
    EXPECT_EQ(in1["final_scriptSig"]["asm"].GetStr(), der_hex + "[ALL|ANYONECANPAY] " + Hex(pub1));
    EXPECT_EQ(in1["final_scriptSig"]["hex"].GetStr(), HexEncode(final_in.final_script_sig));
    EXPECT_EQ(in1["final_scriptwitness"].Write(), R"(["0102",""])");

    const UniValue& out0{result["outputs"][0]};
    EXPECT_EQ(Keys(out0), (std::vector<std::string>{"redeem_script", "witness_script", "kep32_derivs", "taproot_internal_key", "taproot_tree",
                                                    "taproot_kep32_derivs", "musig2_participant_pubkeys", "proprietary", "unknown"}));
    EXPECT_EQ(Keys(out0["witness_script"]), (std::vector<std::string>{"asm", "hex", "type"}));
    EXPECT_EQ(out0["kep32_derivs"][0]["path"].GetStr(), "m/1h");
    EXPECT_EQ(out0["taproot_tree"].Write(), R"([{"depth":1,"leaf_ver":192,"script":"51"},{"depth":1,"leaf_ver":192,"script":"52"}])");
    EXPECT_EQ(out0["taproot_kep32_derivs"][0]["path"].GetStr(), "m");
    EXPECT_EQ(out0["taproot_kep32_derivs"][0]["leaf_hashes"].Write(), "[]");
    EXPECT_EQ(out0["unknown"].Write(), R"({"40":"01"})");

    // The 78 bytes written out by hand: version, depth, parent fingerprint, child (big-endian), chain code, key.
    std::vector<unsigned char> xpub_bytes{0x04, 0x35, 0x87, 0xcf, 5, 0xab, 0, 0, 0, 0, 0, 0, 7};
    // The literal above holds 13 bytes: 4 of version, 1 of depth, 4 of fingerprint and 4 of child
    // number. With 32 bytes of chain code and 33 of compressed key the total is 78.
    xpub_bytes.insert(xpub_bytes.end(), xpub.chaincode.begin(), xpub.chaincode.end());
    xpub_bytes.insert(xpub_bytes.end(), pub2.begin(), pub2.end());
    ASSERT_EQ(xpub_bytes.size(), 78U);
    EXPECT_EQ(result["global_xpubs"].Write(),
              R"([{"xpub":")" + EncodeBase58Check(xpub_bytes) + R"(","master_fingerprint":"d34db33f","path":"m/84h/1h/0h/1/7"}])");
    EXPECT_EQ(result["proprietary"].Write(), R"([{"identifier":"71","subtype":2,"key":"fc017102","value":"33"}])");
    EXPECT_EQ(result["unknown"].Write(), R"({"4002":"44"})");
    // The second input has no spent output, so no fee.
    EXPECT_FALSE(Has(result, "fee"));
}

TEST_F(DecodePsbt, SighashNamesUseTheLowByte)
{
    // Only the low byte chooses the name: 257 is 0x101, whose low byte 1 gives "ALL". The values 0
    // and 0x84 have no name; 0x84 is the ANYONECANPAY bit over a base type of 4, which is not
    // defined.
    const std::vector<std::pair<int, std::string>> cases{{1, "ALL"}, {2, "NONE"}, {131, "SINGLE|ANYONECANPAY"}, {0, ""}, {257, "ALL"}, {0x84, ""}};
    for (const auto& [stored, name] : cases) {
        PartiallySignedTransaction psbt{Spending({Outpoint(0x11, 0)}, {1'000})};
        psbt.inputs[0].sighash_type = stored;
        const UniValue result{Decoded(psbt)};
        // A type without a name is still reported, as an empty string. Checking for a string first
        // tells that apart from a missing member.
        ASSERT_TRUE(result["inputs"][0]["sighash"].IsStr()) << stored;
        EXPECT_EQ(result["inputs"][0]["sighash"].GetStr(), name) << stored;
    }
}

TEST_F(DecodePsbt, FeeOnlyWhenEverySpentOutputIsKnownAndInRange)
{
    // One fee computation. An empty entry in spent leaves that input without a record of its coin,
    // and an empty fee means the member must be absent, which is not the same as a fee of zero.
    struct Case {
        std::string name;
        std::vector<std::optional<CAmount>> spent;
        std::vector<CAmount> outputs;
        std::optional<std::string> fee;
    };
    // The first case gives 50,000 + 30,000 - 70,000 = 10,000 units, written "0.00010000". A fee
    // may be negative, since only the amounts and their sums are range checked. In the case of
    // 5,000 followed by -1 the sum is 4,999 and looks fine, so only a check of each value catches
    // it. The negative input uses -2 because -1 would mean no output at all.
    const std::vector<Case> cases{
        {"all known", {50'000, 30'000}, {70'000}, "0.00010000"},
        {"outputs above inputs", {10'000}, {20'000}, "-0.00010000"},
        {"one input unknown", {50'000, std::nullopt}, {1'000}, std::nullopt},
        {"amount -1 is no output", {-1}, {0}, std::nullopt},
        {"whole money range", {MAX_MONEY}, {MAX_MONEY}, "0.00000000"},
        {"input sum above range", {MAX_MONEY, 1}, {1}, std::nullopt},
        {"output above range", {MAX_MONEY}, {MAX_MONEY + 1}, std::nullopt},
        {"output sum above range", {MAX_MONEY}, {MAX_MONEY, 1}, std::nullopt},
        {"negative output", {5'000}, {-1}, std::nullopt},
        // The value itself must be in range, not only the running sum.
        {"negative output after a positive one", {10'000}, {5'000, -1}, std::nullopt},
        {"negative input after a positive one", {5'000, -2}, {1}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<COutPoint> prevouts;
        // The prevouts share a hash and differ by index, which keeps the inputs distinct however
        // many a case has.
        for (size_t i = 0; i < c.spent.size(); ++i) prevouts.push_back(Outpoint(0x30, static_cast<uint32_t>(i)));
        PartiallySignedTransaction psbt{Spending(prevouts, c.outputs)};
        for (size_t i = 0; i < c.spent.size(); ++i) {
            if (c.spent[i]) psbt.inputs[i].witness_utxo = CTxOut{*c.spent[i], WitnessKeyScript(2)};
        }
        const UniValue result{Decoded(psbt)};
        EXPECT_EQ(Has(result, "fee"), c.fee.has_value()) << c.name;
        // The expectation before this does not stop the test, so the member is looked for again
        // before it is read. A wrongly missing fee then gives one clear failure.
        if (c.fee && Has(result, "fee")) {
            EXPECT_EQ(result["fee"].Write(), *c.fee) << c.name;
        }
        // CTxOut uses the value -1 as its null state. Encode therefore writes no record for this
        // input, and it decodes as an empty object, just like an input whose coin is unknown.
        if (c.name == "amount -1 is no output") {
            EXPECT_EQ(result["inputs"][0].Write(), "{}");
        }
        // When the fee is there it is the last member. Otherwise the object ends with the outputs.
        EXPECT_EQ(Keys(result).back(), c.fee ? "fee" : "outputs") << c.name;
    }

    // With both forms the previous transaction's output counts, not the witness one.
    const CTransactionRef prev{MakeTransactionRef(Spending({Outpoint(0x31, 0)}, {7'000, 40'000}))};
    // The amounts show which record was used: 40,000 - 30,000 gives the expected 10,000, while the
    // witness record's 35,000 would give 5,000.
    PartiallySignedTransaction both{Spending({COutPoint{prev->GetHash(), 1}}, {30'000})};
    both.inputs[0].witness_utxo = CTxOut{35'000, WitnessKeyScript(2)};
    both.inputs[0].non_witness_utxo = prev;
    const UniValue result{Decoded(both)};
    EXPECT_TRUE(Has(result["inputs"][0], "witness_utxo"));
    EXPECT_TRUE(Has(result["inputs"][0], "non_witness_utxo"));
    EXPECT_EQ(result["fee"].Write(), "0.00010000");
}

/** The same decoder errors reach every handler that reads PSBTs. */
TEST_F(DecodePsbt, DecodeErrorsOfEveryPsbtReader)
{
    const PartiallySignedTransaction good{Spending({Outpoint(0x11, 0)}, {1'000})};
    DataStream stream;
    good.Serialize(stream);
    std::vector<unsigned char> trailing{MakeUCharSpan(stream).begin(), MakeUCharSpan(stream).end()};
    // A complete PSBT with a single byte after it. The PSBT itself reads correctly, so the error
    // has to come from noticing that data is left over.
    trailing.push_back(0x00);
    // One input map short: cut the last input map's separator and the output map.
    PartiallySignedTransaction short_psbt{good};
    // Clearing both record vectors leaves the transaction with its one input. The serialized text
    // then ends after the global map, where the reader still expects an input map.
    short_psbt.inputs.clear();
    short_psbt.outputs.clear();
    DataStream short_stream;
    short_psbt.Serialize(short_stream);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"not*base64", "-22: TX decode failed invalid base64"},
        {Base64Encode(trailing), "-22: TX decode failed extra data after PSBT"},
        {Base64Encode(MakeUCharSpan(short_stream)),
         "-22: TX decode failed Inputs provided does not match the number of inputs in transaction.: iostream error"},
    };
    const std::string valid{Encode(good)};
    for (const auto& [text, outcome] : cases) {
        EXPECT_EQ(Outcome([&] { Call(DecodePsbtMethod(), Params({text})); }), outcome) << "decodepsbt";
        // The faulty text comes second, after a valid one, to show that the list handlers read
        // every entry and pass the error on unchanged.
        EXPECT_EQ(Outcome([&] { Call(CombinePsbtMethod(), Params({StringArray({valid, text})})); }), outcome) << "combinepsbt";
        EXPECT_EQ(Outcome([&] { Call(JoinPsbtsMethod(), Params({StringArray({valid, text})})); }), outcome) << "joinpsbts";
        EXPECT_EQ(Outcome([&] { Call(FinalizePsbtMethod(), Params({text})); }), outcome) << "finalizepsbt";
    }
}

using CreatePsbt = RawTransactionTest;

TEST_F(CreatePsbt, EmptyRecordsOverTheBuiltTransaction)
{
    const std::string inputs{R"([{"txid":")" + TxidText() + R"(","vout":3}])"};
    struct Case {
        std::string params;
        uint32_t version;
        uint32_t lock_time;
        uint32_t sequence;
    };
    // The sequence depends on the flag and the lock time together. Without the flag, inputs signal
    // replacement with 0xfffffffd. With false and lock time 500000 they get 0xfffffffe, because a
    // final sequence on every input would switch the lock time off. With false and lock time 0 the
    // final 0xffffffff is used.
    const std::vector<Case> cases{
        {"[" + inputs + R"(,[{"data":"00"}],500000])", 2, 500000, 0xfffffffd},
        {"[" + inputs + R"(,[{"data":"00"}],500000,false])", 2, 500000, 0xfffffffe},
        {"[" + inputs + R"(,[{"data":"00"}],0,false,3])", 3, 0, 0xffffffff},
    };
    for (const Case& c : cases) {
        const PartiallySignedTransaction psbt{Decode(Call(CreatePsbtMethod(), Json(c.params)).GetStr())};
        ASSERT_EQ(psbt.tx->vin.size(), 1U) << c.params;
        EXPECT_EQ(psbt.tx->version, c.version) << c.params;
        EXPECT_EQ(psbt.tx->nLockTime, c.lock_time) << c.params;
        EXPECT_EQ(psbt.tx->vin[0].nSequence, c.sequence) << c.params;
        EXPECT_EQ(psbt.tx->vin[0].prevout.n, 3U);
        ASSERT_EQ(psbt.tx->vout.size(), 1U);
        ASSERT_EQ(psbt.inputs.size(), 1U);
        ASSERT_EQ(psbt.outputs.size(), 1U);
        EXPECT_TRUE(psbt.inputs[0].IsNull());
        EXPECT_TRUE(psbt.outputs[0].IsNull());
        EXPECT_TRUE(psbt.xpubs.empty());
        EXPECT_TRUE(psbt.unknown.empty());
        // No version field is written for a new PSBT. The decoder's output would not show this,
        // because there a missing version is displayed as 0.
        EXPECT_FALSE(psbt.version.has_value());
    }
    // 4294967296 is 2^32, one more than the 32-bit lock time field can hold. It has to be refused,
    // since cutting it down would silently give lock time 0.
    EXPECT_EQ(Outcome([&] { Call(CreatePsbtMethod(), Json("[" + inputs + R"(,[{"data":"00"}],4294967296])")); }),
              "-8: Invalid parameter, locktime out of range");
}

TEST_F(CreatePsbt, ConvertRefusesSignaturesUnlessPermittedAndHonoursTheWitnessChoice)
{
    // One input carries a scriptSig and the other only a witness, so the handler must look for
    // both kinds of signature data and must clear both when told to go ahead.
    CMutableTransaction signed_tx{Spending({Outpoint(0x11, 0), Outpoint(0x22, 1)}, {1'000})};
    signed_tx.vin[0].scriptSig = CScript{} << OP_TRUE;
    signed_tx.vin[1].scriptWitness.stack = {{0x01}};
    const std::string signed_hex{EncodeHexTransaction(CTransaction{signed_tx})};

    EXPECT_EQ(Outcome([&] { Call(ConvertToPsbtMethod(), Params({signed_hex})); }), "-22: Inputs must not have scriptSigs and scriptWitnesses");
    // With permission the signatures are dropped, not moved into the records: the transaction's
    // inputs come back bare and the PSBT's input record is still null.
    const PartiallySignedTransaction psbt{Decode(Call(ConvertToPsbtMethod(), Params({signed_hex, true})).GetStr())};
    ASSERT_EQ(psbt.tx->vin.size(), 2U);
    for (const CTxIn& in : psbt.tx->vin) {
        EXPECT_TRUE(in.scriptSig.empty());
        EXPECT_TRUE(in.scriptWitness.IsNull());
    }
    EXPECT_EQ(psbt.tx->vin[1].prevout, Outpoint(0x22, 1));
    EXPECT_TRUE(psbt.inputs[0].IsNull());
    EXPECT_TRUE(psbt.outputs[0].IsNull());

    // This transaction reads only in the witness form.
    EXPECT_EQ(Outcome([&] { Call(ConvertToPsbtMethod(), Params({signed_hex, true, false})); }), "-22: TX decode failed");
    EXPECT_EQ(Outcome([&] { Call(ConvertToPsbtMethod(), Params({signed_hex, true, true})); }), "ok");
    EXPECT_EQ(Outcome([&] { Call(ConvertToPsbtMethod(), Params({"zz"})); }), "-22: TX decode failed");

    const std::string unsigned_hex{EncodeHexTransaction(CTransaction{Spending({Outpoint(0x11, 0)}, {1'000})})};
    // The null holds the place of permitsigdata and keeps its default of false. The call succeeds
    // all the same because there is nothing to refuse, and this transaction reads without the
    // witness form.
    EXPECT_EQ(Decode(Call(ConvertToPsbtMethod(), Params({unsigned_hex, UniValue{}, false})).GetStr()).tx->vin[0].prevout, Outpoint(0x11, 0));
}

using CombinePsbt = RawTransactionTest;

TEST_F(CombinePsbt, MergesCopiesOfOneTransactionOnly)
{
    EXPECT_EQ(Outcome([&] { Call(CombinePsbtMethod(), Json("[[]]")); }), "-8: Parameter 'txs' cannot be empty");

    const CMutableTransaction tx{Spending({Outpoint(0x11, 0)}, {1'000})};
    const CPubKey pub1{FixedKey(1).GetPubKey()};
    const CPubKey pub2{FixedKey(2).GetPubKey()};
    // Both halves start from the same transaction, since only copies of one transaction can be
    // combined. They differ in their records alone.
    PartiallySignedTransaction half1{tx};
    PartiallySignedTransaction half2{tx};
    half1.inputs[0].partial_sigs.emplace(pub1.GetID(), std::make_pair(pub1, Signature(1, 0x01)));
    // Signatures are stored by key id, so those of two signers do not collide and the merged input
    // holds both. The output's redeem script exists in this half only and has to come through as
    // well.
    half2.inputs[0].partial_sigs.emplace(pub2.GetID(), std::make_pair(pub2, Signature(2, 0x01)));
    half2.outputs[0].redeem_script = WitnessKeyScript(3);

    const PartiallySignedTransaction combined{Decode(Call(CombinePsbtMethod(), Params({StringArray({Encode(half1), Encode(half2)})})).GetStr())};
    EXPECT_EQ(combined.inputs[0].partial_sigs.size(), 2U);
    EXPECT_TRUE(combined.inputs[0].partial_sigs.contains(pub1.GetID()));
    EXPECT_TRUE(combined.inputs[0].partial_sigs.contains(pub2.GetID()));
    EXPECT_EQ(combined.outputs[0].redeem_script, WitnessKeyScript(3));

    // The same previous transaction but another output index. That is enough to make the two
    // transactions different and the PSBTs incompatible.
    const PartiallySignedTransaction other{Spending({Outpoint(0x11, 1)}, {1'000})};
    EXPECT_EQ(Outcome([&] { Call(CombinePsbtMethod(), Params({StringArray({Encode(half1), Encode(other)})})); }),
              "-8: PSBTs not compatible (different transactions)");
}

using JoinPsbts = RawTransactionTest;

TEST_F(JoinPsbts, JoinsDistinctInputsWithTheirRecords)
{
    // Written in display order with all but the last byte zero, so the error message checked below
    // shows if the id was printed in stored order. An id from Outpoint could not show that.
    const Txid display{Txid::FromUint256(*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000a1"))};
    PartiallySignedTransaction a{Spending({COutPoint{display, 4}, Outpoint(0x12, 0)}, {1'000}, /*version=*/1, /*lock_time=*/500000)};
    // The two transactions disagree on version and lock time: 1 and 500000 against 2 and 0. The
    // joined one is expected to have version 2 and lock time 0, the higher version and the lower
    // lock time.
    PartiallySignedTransaction b{Spending({Outpoint(0x21, 0)}, {2'000, 3'000}, /*version=*/2, /*lock_time=*/0)};
    const CPubKey pub1{FixedKey(1).GetPubKey()};
    a.inputs[0].partial_sigs.emplace(pub1.GetID(), std::make_pair(pub1, Signature(1, 0x01)));
    a.inputs[0].redeem_script = WitnessKeyScript(2);
    // Gives the second PSBT a final witness, so that the join has both partial and final
    // signatures to remove. Signatures made for the separate transactions do not fit the joined
    // one, while the scripts and coin records beside them stay useful.
    b.inputs[0].final_script_witness.stack = {{0x01}};
    b.inputs[0].witness_utxo = CTxOut{9'000, WitnessKeyScript(3)};
    a.outputs[0].redeem_script = WitnessKeyScript(4);

    CExtPubKey x1, x2, x3;
    // The loop goes over pointers so that it fills the three variables themselves. Values in the
    // list would be copies, and x1 to x3 would stay unset.
    for (auto [xpub, fill] : {std::pair{&x1, 1}, std::pair{&x2, 2}, std::pair{&x3, 3}}) {
        xpub->pubkey = FixedKey(static_cast<unsigned char>(fill)).GetPubKey();
        xpub->chaincode = Filled(static_cast<unsigned char>(fill));
    }
    const KeyOrigin o1{Origin({1})};
    const KeyOrigin o2{Origin({2})};
    a.xpubs[o1] = {x1};
    // Both PSBTs use the origin o1 with different keys. The join has to unite the sets to {x1,
    // x2}; replacing one by the other would lose a key.
    b.xpubs[o1] = {x2};
    b.xpubs[o2] = {x3};
    a.unknown = {{{0x40}, {0x01}}};
    // The key 0x40 occurs in both PSBTs with different values. The first one, 0x01, is expected to
    // win, while 0x41 exists only here and is added.
    b.unknown = {{{0x40}, {0x02}}, {{0x41}, {0x03}}};
    // Proprietary records and the explicit version are set so that their absence from the joined
    // PSBT can be checked. Neither is carried over.
    a.proprietary.insert(PSBTProprietary{1, {'z'}, {0xfc, 0x01, 'z', 0x01}, {}});
    b.version = 0;

    const PartiallySignedTransaction joined{Decode(Call(JoinPsbtsMethod(), Params({StringArray({Encode(a), Encode(b)})})).GetStr())};
    EXPECT_EQ(joined.tx->version, 2U);
    EXPECT_EQ(joined.tx->nLockTime, 0U);
    ASSERT_EQ(joined.tx->vin.size(), 3U);
    ASSERT_EQ(joined.tx->vout.size(), 3U);
    for (size_t i = 0; i < joined.inputs.size(); ++i) {
        const PSBTInput& in{joined.inputs[i]};
        EXPECT_TRUE(in.partial_sigs.empty());
        EXPECT_TRUE(in.final_script_sig.empty());
        EXPECT_TRUE(in.final_script_witness.IsNull());
        const COutPoint& prevout{joined.tx->vin[i].prevout};
        // The joined order is random, so records are recognised by the coin they belong to and not
        // by position. This also checks that an input and its record were moved together.
        if (prevout == COutPoint{display, 4}) {
            EXPECT_EQ(in.redeem_script, WitnessKeyScript(2));
        }
        if (prevout == Outpoint(0x21, 0)) {
            EXPECT_EQ(in.witness_utxo, (CTxOut{9'000, WitnessKeyScript(3)}));
        }
    }
    for (size_t i = 0; i < joined.outputs.size(); ++i) {
        // The value 1,000 belongs to the one output that had a redeem script. An output must have
        // a script exactly when it has that value, wherever the shuffle put it.
        EXPECT_EQ(joined.outputs[i].redeem_script.empty(), joined.tx->vout[i].nValue != 1'000) << i;
    }
    ASSERT_EQ(joined.xpubs.size(), 2U);
    EXPECT_EQ(joined.xpubs.at(o1), (std::set<CExtPubKey>{x1, x2}));
    EXPECT_EQ(joined.xpubs.at(o2), (std::set<CExtPubKey>{x3}));
    EXPECT_EQ(joined.unknown, (std::map<std::vector<unsigned char>, std::vector<unsigned char>>{{{0x40}, {0x01}}, {{0x41}, {0x03}}}));
    EXPECT_TRUE(joined.proprietary.empty());
    EXPECT_FALSE(joined.version.has_value());

    // One coin spent by both, with the same or another sequence, is refused with the display-order id.
    for (const uint32_t sequence : {CTxIn::SEQUENCE_FINAL, 5U}) {
        CMutableTransaction again{Spending({COutPoint{display, 4}}, {1})};
        // A different sequence makes the inputs unequal as a whole although they spend the same
        // coin. The refusal must therefore go by the prevout; comparing complete inputs would miss
        // the second round of this loop.
        again.vin[0].nSequence = sequence;
        EXPECT_EQ(Outcome([&] { Call(JoinPsbtsMethod(), Params({StringArray({Encode(a), Encode(PartiallySignedTransaction{again})})})); }),
                  "-8: Input " + std::string(62, '0') + "a1:4 exists in multiple PSBTs")
            << sequence;
    }
    EXPECT_EQ(Outcome([&] { Call(JoinPsbtsMethod(), Params({StringArray({Encode(a)})})); }), "-8: At least two PSBTs are required to join PSBTs.");
}

TEST_F(JoinPsbts, OrderIsShuffled)
{
    const PartiallySignedTransaction a{Spending({Outpoint(0x11, 0), Outpoint(0x11, 1)}, {1, 2})};
    const PartiallySignedTransaction b{Spending({Outpoint(0x22, 0), Outpoint(0x22, 1)}, {3, 4})};
    const UniValue params{Params({StringArray({Encode(a), Encode(b)})})};
    std::set<std::vector<COutPoint>> input_orders;
    std::set<std::vector<CAmount>> output_orders;
    // Four inputs can stand in 24 orders. If each is equally likely, the chance that 20 joins all
    // agree is 1 in 24 to the power of 19, so a failure here means the order is not shuffled
    // rather than bad luck.
    for (int i = 0; i < 20; ++i) {
        const PartiallySignedTransaction joined{Decode(Call(JoinPsbtsMethod(), params).GetStr())};
        std::vector<COutPoint> inputs;
        for (const CTxIn& in : joined.tx->vin) inputs.push_back(in.prevout);
        std::vector<CAmount> outputs;
        for (const CTxOut& out : joined.tx->vout) outputs.push_back(out.nValue);
        input_orders.insert(inputs);
        output_orders.insert(outputs);
    }
    EXPECT_GT(input_orders.size(), 1U);
    EXPECT_GT(output_orders.size(), 1U);
}

using FinalizePsbt = RawTransactionTest;

TEST_F(FinalizePsbt, HexOnlyWhenCompleteAndExtracting)
{
    const CKey key{FixedKey(1)};
    PartiallySignedTransaction psbt{Spending({Outpoint(0x11, 0)}, {1'000})};
    // Kept as text before signing, so that the same PSBT is available later as the incomplete
    // case.
    psbt.inputs[0].witness_utxo = CTxOut{5'000, WitnessKeyScript(1)};
    const std::string unsigned_text{Encode(psbt)};

    FlatSigningProvider provider;
    provider.keys.emplace(key.GetPubKey().GetID(), key);
    provider.pubkeys.emplace(key.GetPubKey().GetID(), key.GetPubKey());
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    // Not finalizing leaves the signature among the partial ones. The handler under test then has
    // the final witness still to build; with finalizing on, that work would already be done here.
    SignPSBTInput(provider, psbt, 0, &txdata, std::nullopt, nullptr, /*finalize=*/false);
    ASSERT_EQ(psbt.inputs[0].partial_sigs.size(), 1U);
    const std::string signed_text{Encode(psbt)};

    const UniValue extracted{Call(FinalizePsbtMethod(), Params({signed_text}))};
    EXPECT_EQ(Keys(extracted), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_TRUE(extracted["complete"].GetBool());
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTransaction(tx, extracted["hex"].GetStr(), false, true));
    // Spending a witness key hash takes exactly two stack items, the signature and the public key.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 2U);

    // Without extraction the PSBT comes back in place of the hex. It is still finalized, as the
    // signed state of its input shows.
    const UniValue kept{Call(FinalizePsbtMethod(), Params({signed_text, false}))};
    EXPECT_EQ(Keys(kept), (std::vector<std::string>{"psbt", "complete"}));
    EXPECT_TRUE(kept["complete"].GetBool());
    EXPECT_TRUE(Decode(kept["psbt"].GetStr()).inputs[0].IsSigned());

    // Null stands for the default, which is true. For an incomplete PSBT all three choices give
    // the same answer, so asking for extraction does not cause an error.
    for (const UniValue& extract : {UniValue{}, UniValue{true}, UniValue{false}}) {
        const UniValue incomplete{Call(FinalizePsbtMethod(), Params({unsigned_text, extract}))};
        EXPECT_EQ(Keys(incomplete), (std::vector<std::string>{"psbt", "complete"})) << extract.Write();
        EXPECT_FALSE(incomplete["complete"].GetBool());
    }
}

/**
 * Coins in the chain's view: a 2-of-2 multisig (keys 1 and 2) behind a script hash, 50,000; a key
 * hash coin of key 1, 20,000; and a key hash coin of key 1 that a pool transaction spends.
 */
class CombineRawTransaction : public ::testing::Test
{
protected:
    CombineRawTransaction()
    {
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        // Both keys are needed, so a copy signed by one of them stays incomplete. The script must
        // be set before the coins, because the first coin pays to its hash.
        multisig = GetScriptForMultisig(2, {FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey()});
        coins.emplace(multisig_coin, Coin{CTxOut{50'000, GetScriptForDestination(ScriptHash{multisig})}, 1, false});
        coins.emplace(key_coin, Coin{CTxOut{20'000, GetScriptForDestination(PKHash{FixedKey(1).GetPubKey()})}, 1, false});
        coins.emplace(pool_spent_coin, Coin{CTxOut{30'000, GetScriptForDestination(PKHash{FixedKey(1).GetPubKey()})}, 1, false});
        {
            // The coins view is guarded by cs_main. The block ends before the pool is filled, so
            // the lock is held only while the coins are written.
            std::lock_guard lock{cs_main};
            // Inserts a copy and keeps the map, because the signing helpers look the same coins up
            // there. The tests and the handler thus agree on scripts and amounts.
            for (const auto& [outpoint, coin] : coins) chain.chainstate().CoinsTip().InsertCoin(outpoint, Coin{coin}, false);
        }
        mempool_test::Add(*pool.pool, MakeTransactionRef(Spending({pool_spent_coin}, {29'000})));
        ctx.Chainman(chain.chainman()).Mempool(*pool.pool);
    }

    /** The transaction signed by the one key: its signature only, the script never complete for the multisig. */
    CMutableTransaction SignedBy(CMutableTransaction tx, unsigned char key_fill) const
    {
        // The provider holds one key and also the multisig script. A script hash output shows only
        // a hash, so without the script no signature could be made for it.
        FlatSigningProvider provider;
        const CKey key{FixedKey(key_fill)};
        provider.keys.emplace(key.GetPubKey().GetID(), key);
        provider.pubkeys.emplace(key.GetPubKey().GetID(), key.GetPubKey());
        provider.scripts.emplace(CScriptID{multisig}, multisig);
        std::map<int, bilingual_str> errors;
        // The result and the errors are ignored on purpose: with one of two keys the signing
        // reports failure but leaves the signature it could make in the input. The hash type 1 is
        // ALL.
        SignTransaction(tx, &provider, coins, 1, errors);
        return tx;
    }

    /** Whether every input verifies: signing with no keys only checks what is there. */
    bool Complete(CMutableTransaction tx) const
    {
        const FlatSigningProvider none;
        std::map<int, bilingual_str> errors;
        return SignTransaction(tx, &none, coins, 1, errors);
    }

    // Each copy goes to the handler as hex, just as a caller would send it. The node context is
    // needed because the handler looks the spent coins up itself and is not given them.
    UniValue Combine(const std::vector<CMutableTransaction>& txs)
    {
        std::vector<std::string> hex;
        for (const CMutableTransaction& tx : txs) hex.push_back(EncodeHexTransaction(CTransaction{tx}));
        return Call(CombineRawTransactionMethod(), Params({StringArray(hex)}), &ctx.node);
    }

    static CMutableTransaction FromHex(const UniValue& hex)
    {
        CMutableTransaction tx;
        EXPECT_TRUE(DecodeHexTransaction(tx, hex.GetStr(), false, true));
        return tx;
    }

    TestChain chain;
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    // Declared after the chain and the pool it is given, so it is destroyed before both of them.
    LentNodeContext ctx;
    CScript multisig;
    std::map<COutPoint, Coin> coins;
    const COutPoint multisig_coin{Outpoint(0x51, 0)};
    const COutPoint key_coin{Outpoint(0x52, 1)};
    const COutPoint pool_spent_coin{Outpoint(0x53, 2)};
};

TEST_F(CombineRawTransaction, SignaturesOfTheCopiesAreAssembled)
{
    // The two coins total 70,000 and the output is 60,000. Key 1 can sign part of the first input
    // and all of the second, key 2 only part of the first.
    const CMutableTransaction tx{Spending({multisig_coin, key_coin}, {60'000})};
    const CMutableTransaction by1{SignedBy(tx, 1)};
    const CMutableTransaction by2{SignedBy(tx, 2)};
    ASSERT_FALSE(Complete(by1));
    ASSERT_FALSE(Complete(by2));

    const CMutableTransaction both{FromHex(Combine({by1, by2}))};
    EXPECT_TRUE(Complete(both));
    // The first input must have changed, since it now holds a signature from each copy. The second
    // one keeps the script of the first copy, as key 2 has no part in it.
    EXPECT_NE(both.vin[0].scriptSig, by1.vin[0].scriptSig);
    EXPECT_EQ(both.vin[1].scriptSig, by1.vin[1].scriptSig);

    // Alone, a copy comes back with the scripts its own signatures make.
    const CMutableTransaction alone{FromHex(Combine({by1}))};
    EXPECT_EQ(alone.vin[1].scriptSig, by1.vin[1].scriptSig);
    EXPECT_FALSE(alone.vin[0].scriptSig.empty());
    EXPECT_FALSE(Complete(alone));

    // A shorter later copy adds nothing to the position it lacks.
    CMutableTransaction shorter{by2};
    // Removes the key hash input, so this copy has one input while the first has two. Looking for
    // the second input in every copy without checking its length would read past the end.
    shorter.vin.pop_back();
    const CMutableTransaction partial{FromHex(Combine({by1, shorter}))};
    EXPECT_EQ(partial.vin[1].scriptSig, by1.vin[1].scriptSig);

    // The second transaction is not a copy of the first and has fewer inputs. Neither has any
    // signature, so the second input's script stays empty.
    const CMutableTransaction unsigned_two{FromHex(Combine({tx, Spending({multisig_coin}, {1})}))};
    EXPECT_TRUE(unsigned_two.vin[1].scriptSig.empty());
}

TEST_F(CombineRawTransaction, CoinsOfThePoolAndFailures)
{
    // A coin a pool transaction spends is still found: the pool only adds outputs.
    const CMutableTransaction spend{SignedBy(Spending({pool_spent_coin}, {1'000}), 1)};
    EXPECT_TRUE(Complete(FromHex(Combine({spend}))));

    // This outpoint is neither in the chain's view nor created in the pool. A missing coin stops
    // the call instead of giving a partly combined transaction.
    EXPECT_EQ(Outcome([&] { Combine({Spending({Outpoint(0x77, 0)}, {1})}); }), "-25: Input not found or already spent");
    EXPECT_EQ(Outcome([&] { Call(CombineRawTransactionMethod(), Json("[[]]"), &ctx.node); }), "-22: Missing transactions");
    const std::string good{EncodeHexTransaction(CTransaction{spend})};
    // The position in the message counts from zero, so the faulty second text is reported as "tx
    // 1".
    EXPECT_EQ(Outcome([&] { Call(CombineRawTransactionMethod(), Params({StringArray({good, "00"})}), &ctx.node); }),
              "-22: TX decode failed for tx 1. Make sure the tx has at least one input.");
    EXPECT_EQ(Outcome([&] { Call(CombineRawTransactionMethod(), Params({StringArray({good})})); }), "-32603: Node context not found");
}

class AnalyzePsbt : public RawTransactionTest
{
protected:
    static UniValue Analyzed(const PartiallySignedTransaction& psbt) { return Call(AnalyzePsbtMethod(), Params({Encode(psbt)})); }
};

TEST_F(AnalyzePsbt, InputsAndEstimatesOnlyWhenKnown)
{
    // With no inputs there is nothing to update, sign or finalize, so the next step is already the
    // extractor, and the inputs member is left out instead of shown empty.
    const UniValue no_inputs{Analyzed(PartiallySignedTransaction{Spending({}, {1'000})})};
    EXPECT_FALSE(Has(no_inputs, "inputs"));
    EXPECT_EQ(no_inputs["next"].GetStr(), "extractor");

    PartiallySignedTransaction unknown_utxo{Spending({Outpoint(0x11, 0), Outpoint(0x12, 0)}, {1'000})};
    // Only the first of two coins is known. The fee needs both, so the fee and the estimates are
    // missing while each input still gets its own entry.
    unknown_utxo.inputs[0].witness_utxo = CTxOut{5'000, WitnessKeyScript(1)};
    const UniValue partial{Analyzed(unknown_utxo)};
    EXPECT_EQ(Keys(partial), (std::vector<std::string>{"inputs", "next"}));
    EXPECT_EQ(partial["inputs"][1].Write(), R"({"has_utxo":false,"is_final":false,"next":"updater"})");

    // Two witness key inputs, each completable from its record: the fee and both estimates.
    PartiallySignedTransaction complete{Spending({Outpoint(0x11, 0), Outpoint(0x12, 0)}, {100'000})};
    for (unsigned char key : {1, 2}) {
        PSBTInput& input{complete.inputs[key - 1]};
        // The inputs give 60,000 + 50,001 = 110,001, which leaves a fee of 10,001 after the output
        // of 100,000. The odd unit is there so that the fee rate does not divide evenly.
        input.witness_utxo = CTxOut{key == 1 ? 60'000 : 50'001, WitnessKeyScript(key)};
        // The key path record also tells the public key. With it the input lacks only a signature
        // and its size can be estimated; without it the key itself would be reported as missing.
        input.hd_keypaths.emplace(FixedKey(key).GetPubKey(), Origin({84 | HARDENED, key}));
    }
    const UniValue result{Analyzed(complete)};
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"inputs", "estimated_vsize", "estimated_feerate", "fee", "next"}));
    const std::string key1_id{HexEncode(FixedKey(1).GetPubKey().GetID())};
    EXPECT_EQ(result["inputs"][0].Write(), R"({"has_utxo":true,"is_final":false,"next":"signer","missing":{"signatures":[")" + key1_id + R"("]}})");
    EXPECT_EQ(result["fee"].Write(), "0.00010001");
    const int64_t vsize{result["estimated_vsize"].GetInt<int64_t>()};
    ASSERT_GT(vsize, 0);
    // Floor of fee * 1000 / size, in smallest units.
    const int64_t per_k{10'001 * 1000 / vsize};
    ASSERT_NE(10'001 * 1000 % vsize, 0) << "the case must need rounding";
    // Printing the digits after "0." is only right below one whole coin. That holds here for any
    // size, as the rate is at most 10,001,000 of 100,000,000 units.
    EXPECT_EQ(result["estimated_feerate"].Write(), tinyformat::FormatToString("0.%08d", per_k));
    EXPECT_EQ(result["next"].GetStr(), "signer");
}

TEST_F(AnalyzePsbt, MissingMembersInTheirOrder)
{
    // Spent outputs given as the full transaction: a script hash and a witness script hash whose scripts are unknown.
    const CScript multisig{GetScriptForMultisig(1, {FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey()})};
    const CScript witness_program{GetScriptForDestination(WitnessV0ScriptHash{multisig})};
    CMutableTransaction prev{Spending({Outpoint(0x10, 0)}, {})};
    prev.vout.emplace_back(5'000, GetScriptForDestination(ScriptHash{witness_program}));
    prev.vout.emplace_back(5'000, witness_program);
    // Made after both outputs are added, because the id covers them and the PSBT's inputs refer to
    // that id.
    const CTransactionRef prev_ref{MakeTransactionRef(prev)};
    PartiallySignedTransaction psbt{Spending({COutPoint{prev_ref->GetHash(), 0}, COutPoint{prev_ref->GetHash(), 1}}, {1'000})};
    for (PSBTInput& input : psbt.inputs) input.non_witness_utxo = prev_ref;
    UniValue inputs{Analyzed(psbt)["inputs"]};
    EXPECT_EQ(inputs[0].Write(),
              R"({"has_utxo":true,"is_final":false,"next":"updater","missing":{"redeemscript":")" + HexEncode(Hash160(witness_program)) + R"("}})");
    uint256 script_hash;
    // A version 0 script hash program is a single SHA-256 of the script. The script hash output of
    // the first input uses Hash160 instead, so the two missing hashes are computed differently.
    CSHA256().Write(multisig.data(), multisig.size()).Finalize(script_hash.begin());
    EXPECT_EQ(inputs[1]["missing"].Write(), R"({"witnessscript":")" + HexEncode(script_hash) + R"("})");

    // With the witness script, only the signatures of its keys are missing.
    psbt.inputs[1].witness_script = multisig;
    // Analyses the changed PSBT again. A 1-of-2 script needs one signature, but the signatures of
    // both keys are listed, in the order the script has them.
    inputs = Analyzed(psbt)["inputs"];
    EXPECT_EQ(inputs[1]["missing"].Write(), R"({"signatures":[")" + HexEncode(FixedKey(1).GetPubKey().GetID()) + R"(",")" +
                                                HexEncode(FixedKey(2).GetPubKey().GetID()) + R"("]})");
    EXPECT_EQ(inputs[1]["next"].GetStr(), "signer");

    // Keys known by their hashes only: their paths and signatures are missing, key ids in key order.
    PartiallySignedTransaction key_hash{Spending({Outpoint(0x13, 0)}, {1'000})};
    key_hash.inputs[0].witness_utxo = CTxOut{5'000, WitnessKeyScript(3)};
    EXPECT_EQ(Analyzed(key_hash)["inputs"][0]["missing"].Write(), R"({"pubkeys":[")" + HexEncode(FixedKey(3).GetPubKey().GetID()) + R"("]})");
}

TEST_F(AnalyzePsbt, InvalidPsbtIsReportedNotThrown)
{
    PartiallySignedTransaction psbt{Spending({Outpoint(0x11, 0)}, {1'000})};
    // An OP_RETURN output can never be spent, so the PSBT can be read but makes no sense. This is
    // reported in the result with the creator as next step, whereas text that cannot be decoded is
    // still an error of the call.
    psbt.inputs[0].witness_utxo = CTxOut{5'000, CScript{} << OP_RETURN};
    EXPECT_EQ(Analyzed(psbt).Write(), R"({"next":"creator","error":"PSBT is not valid. Input 0 spends unspendable output"})");
    EXPECT_EQ(Outcome([] { Call(AnalyzePsbtMethod(), Params({"not base64!"})); }), "-22: TX decode failed invalid base64");
}

/**
 * The chain's coins: a witness key coin of key 3, a script-hash-wrapped witness key coin of key 4 and
 * a key hash coin of key 5; the pool holds a parent paying key 1's witness script and a parent
 * paying a witness v1 program.
 */
class PsbtUpdate : public ::testing::Test
{
protected:
    PsbtUpdate()
    {
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        {
            std::lock_guard lock{cs_main};
            // These coins exist only in the coins view, with no transaction behind them. The
            // handler can learn their script and amount, but cannot get a full previous
            // transaction for them.
            CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
            tip.InsertCoin(witness_coin, Coin{CTxOut{40'000, WitnessKeyScript(3)}, 1, false}, false);
            tip.InsertCoin(wrapped_coin, Coin{CTxOut{30'000, GetScriptForDestination(ScriptHash{WitnessKeyScript(4)})}, 1, false}, false);
            tip.InsertCoin(legacy_coin, Coin{CTxOut{20'000, GetScriptForDestination(PKHash{FixedKey(5).GetPubKey()})}, 1, false}, false);
        }
        pool_parent = MakeTransactionRef(Spending({Outpoint(0x61, 0)}, {70'000}));
        CMutableTransaction taproot{Spending({Outpoint(0x62, 0)}, {})};
        taproot.vout.emplace_back(60'000, TaprootScript());
        taproot_parent = MakeTransactionRef(taproot);
        // Pool entries are whole transactions, so for their outputs the handler can attach the
        // full previous transaction. That is the difference from the coins above.
        mempool_test::Add(*pool.pool, pool_parent);
        mempool_test::Add(*pool.pool, taproot_parent);
        ctx.Chainman(chain.chainman()).Mempool(*pool.pool);
    }

    // OP_1 with a 32-byte push is a version 1 witness program. The bytes are filler, which is
    // enough because no test signs for this output.
    static CScript TaprootScript() { return CScript{} << OP_1 << std::vector<unsigned char>(32, 0x5a); }

    // Leaves the descriptor argument out when there are none, so the plain calls also cover its
    // optional form. Errors of the handler pass through as exceptions.
    PartiallySignedTransaction Update(const PartiallySignedTransaction& psbt, const std::vector<std::string>& descriptors = {})
    {
        UniValue params{Params({Encode(psbt)})};
        if (!descriptors.empty()) params.PushBack(StringArray(descriptors));
        return Decode(Call(UtxoUpdatePsbtMethod(), params, &ctx.node).GetStr());
    }

    TestChain chain;
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    LentNodeContext ctx;
    CTransactionRef pool_parent;
    CTransactionRef taproot_parent;
    const COutPoint witness_coin{Outpoint(0x71, 0)};
    const COutPoint wrapped_coin{Outpoint(0x72, 1)};
    const COutPoint legacy_coin{Outpoint(0x73, 2)};
};

TEST_F(PsbtUpdate, SpentOutputsFromThePoolAndTheWitnessCoinsOfTheChain)
{
    // One input for each source: the pool, a witness coin, a wrapped witness coin, a key hash coin
    // and a coin that exists nowhere. The loop further down relies on this order.
    const PartiallySignedTransaction psbt{Spending({COutPoint{pool_parent->GetHash(), 0}, witness_coin, wrapped_coin, legacy_coin, Outpoint(0x74, 0)}, {1'000})};
    const PartiallySignedTransaction updated{Update(psbt)};
    ASSERT_TRUE(updated.inputs[0].non_witness_utxo);
    EXPECT_EQ(updated.inputs[0].non_witness_utxo->GetHash(), pool_parent->GetHash());
    EXPECT_EQ(updated.inputs[1].witness_utxo, (CTxOut{40'000, WitnessKeyScript(3)}));
    EXPECT_FALSE(updated.inputs[1].non_witness_utxo);
    // These three stay empty for different reasons. The wrapped coin's script hash does not show
    // that a witness program is behind it, the key hash coin would need its full previous
    // transaction, and the last coin is unknown. An unknown coin is no error here.
    for (size_t i : {2, 3, 4}) {
        EXPECT_TRUE(updated.inputs[i].witness_utxo.IsNull()) << i;
        EXPECT_FALSE(updated.inputs[i].non_witness_utxo) << i;
    }

    // The descriptor names the wrapped coin's redeem script: now it is a witness coin.
    const PartiallySignedTransaction described{Update(psbt, {"sh(wpkh(" + Hex(FixedKey(4).GetPubKey()) + "))"})};
    EXPECT_EQ(described.inputs[2].witness_utxo.nValue, 30'000);
    EXPECT_EQ(described.inputs[2].redeem_script, WitnessKeyScript(4));
    EXPECT_TRUE(described.inputs[3].witness_utxo.IsNull());

    EXPECT_EQ(Outcome([&] { Call(UtxoUpdatePsbtMethod(), Params({Encode(psbt)})); }), "-32603: Node context not found");
}

TEST_F(PsbtUpdate, UpdatingNeverSignsAndLeavesFinalInputsAlone)
{
    PartiallySignedTransaction psbt{Spending({witness_coin, legacy_coin}, {1'000})};
    const CPubKey final_key{FixedKey(5).GetPubKey()};
    // The signature is filler and would not verify. A final script that is not empty is enough for
    // the input to count as finished, and the updater must then leave it alone.
    psbt.inputs[1].final_script_sig = CScript{} << std::vector<unsigned char>(71, 0x30) << std::vector<unsigned char>(final_key.begin(), final_key.end());
    const std::string origin{"[d34db33f/84h/1h/0h]"};
    // The descriptors hold private keys, so the handler would be able to sign both inputs. That
    // makes the missing signatures meaningful: they are absent because updating does not sign, not
    // because a key was lacking.
    const PartiallySignedTransaction updated{Update(psbt, {"wpkh(" + origin + EncodeSecret(FixedKey(3)) + ")", "pkh(" + EncodeSecret(FixedKey(5)) + ")"})};

    const PSBTInput& signable{updated.inputs[0]};
    EXPECT_EQ(signable.hd_keypaths.size(), 1U);
    // The path is exactly the one in the descriptor's origin, as the key in it is used directly
    // with no further derivation.
    EXPECT_EQ(signable.hd_keypaths.begin()->second.path, (std::vector<uint32_t>{84 | HARDENED, 1 | HARDENED, 0 | HARDENED}));
    EXPECT_TRUE(signable.partial_sigs.empty());
    EXPECT_TRUE(signable.final_script_witness.IsNull());
    EXPECT_TRUE(signable.final_script_sig.empty());

    const PSBTInput& final_input{updated.inputs[1]};
    EXPECT_EQ(final_input.final_script_sig, psbt.inputs[1].final_script_sig);
    EXPECT_TRUE(final_input.hd_keypaths.empty());
    EXPECT_TRUE(final_input.partial_sigs.empty());
}

TEST_F(PsbtUpdate, FullPreviousTransactionsDroppedOnceEveryInputIsWitnessV1)
{
    PartiallySignedTransaction psbt{Spending({COutPoint{taproot_parent->GetHash(), 0}}, {1'000})};
    // The witness record is set here so that the coin stays known after the full transaction is
    // dropped. A version 1 signature commits to the spent amounts, which is why the full
    // transaction is not needed for it.
    psbt.inputs[0].witness_utxo = taproot_parent->vout[0];
    const PartiallySignedTransaction updated{Update(psbt)};
    EXPECT_FALSE(updated.inputs[0].non_witness_utxo);
    EXPECT_EQ(updated.inputs[0].witness_utxo, taproot_parent->vout[0]);

    // One version 0 input beside it keeps every previous transaction.
    PartiallySignedTransaction mixed{Spending({COutPoint{taproot_parent->GetHash(), 0}, COutPoint{pool_parent->GetHash(), 0}}, {1'000})};
    // Same first input as before, but the pool parent's output is a version 0 program. The
    // decision is made for the PSBT as a whole, so the version 1 input keeps its previous
    // transaction too.
    mixed.inputs[0].witness_utxo = taproot_parent->vout[0];
    const PartiallySignedTransaction kept{Update(mixed)};
    EXPECT_TRUE(kept.inputs[0].non_witness_utxo && kept.inputs[1].non_witness_utxo);
}

/** A regtest extended key from a fixed seed; the chain holds a witness key coin of its key at 0/3. */
class DescriptorProcessPsbt : public PsbtUpdate
{
protected:
    DescriptorProcessPsbt()
    {
        const std::vector<std::byte> seed(32, std::byte{9});
        master.SetSeed(seed);
        std::lock_guard lock{cs_main};
        // The PsbtUpdate constructor has already set up the chain and the pool when this runs, so
        // the coin is simply added to the same view, under the same lock.
        chain.chainstate().CoinsTip().InsertCoin(hd_coin, Coin{CTxOut{80'000, ScriptAt(3)}, 1, false}, false);
    }

    CExtKey At(uint32_t index) const
    {
        CExtKey branch, leaf;
        EXPECT_TRUE(master.Derive(branch, 0));
        EXPECT_TRUE(branch.Derive(leaf, index));
        return leaf;
    }
    CScript ScriptAt(uint32_t index) const { return GetScriptForDestination(WitnessV0KeyHash{At(index).key.GetPubKey()}); }
    // Contains the private extended key, so the handler can sign with it. It names no range; the
    // indexes 3 and 4 used here have to be found in the range the handler expands by itself.
    std::string Descriptor() const { return "wpkh(" + EncodeExtKey(master) + "/0/*)"; }
    /** Spends the key's coin to its key at 0/4. */
    PartiallySignedTransaction Unsigned() const
    {
        CMutableTransaction tx{Spending({hd_coin}, {})};
        // Pays 79,000 of the coin's 80,000 to another key of the same descriptor. The handler can
        // therefore recognise the output too and add its key path.
        tx.vout.emplace_back(79'000, ScriptAt(4));
        return PartiallySignedTransaction{tx};
    }
    // Calls with the default descriptor unless a text is given. The values in more follow the
    // descriptors by position: sighash type, key paths, finalize.
    UniValue Process(const PartiallySignedTransaction& psbt, std::initializer_list<UniValue> more = {}, const std::string& descriptor = "")
    {
        UniValue params{Params({Encode(psbt), StringArray({descriptor.empty() ? Descriptor() : descriptor})})};
        for (const UniValue& value : more) params.PushBack(value);
        return Call(DescriptorProcessPsbtMethod(), params, &ctx.node);
    }

    CExtKey master;
    const COutPoint hd_coin{Outpoint(0x81, 0)};
};

TEST_F(DescriptorProcessPsbt, SignsAndFinalises)
{
    const UniValue result{Process(Unsigned())};
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"psbt", "complete", "hex"}));
    EXPECT_TRUE(result["complete"].GetBool());
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTransaction(tx, result["hex"].GetStr(), false, true));
    ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 2U);
    // The coin was paid to index 3, so the public key in the witness must be that one. It shows
    // that the handler picked the right key from the range.
    const CPubKey signer{At(3).key.GetPubKey()};
    EXPECT_EQ(tx.vin[0].scriptWitness.stack[1], std::vector<unsigned char>(signer.begin(), signer.end()));
    const PartiallySignedTransaction signed_psbt{Decode(result["psbt"].GetStr())};
    EXPECT_FALSE(signed_psbt.inputs[0].final_script_witness.IsNull());
    EXPECT_EQ(signed_psbt.outputs[0].hd_keypaths.size(), 1U) << "the change key's path";
}

TEST_F(DescriptorProcessPsbt, FinaliseAndKeyPathSwitches)
{
    const UniValue unfinished{Process(Unsigned(), {UniValue{}, UniValue{true}, UniValue{false}})};
    EXPECT_EQ(Keys(unfinished), (std::vector<std::string>{"psbt", "complete"}));
    // The only signature needed is there, but complete means that the input is final. With
    // finalizing off the result is false and there is no hex.
    EXPECT_FALSE(unfinished["complete"].GetBool());
    const PartiallySignedTransaction signed_only{Decode(unfinished["psbt"].GetStr())};
    EXPECT_EQ(signed_only.inputs[0].partial_sigs.size(), 1U);
    EXPECT_TRUE(signed_only.inputs[0].final_script_witness.IsNull());
    EXPECT_EQ(signed_only.inputs[0].hd_keypaths.size(), 1U);

    // Inputs final already: complete without finalising here.
    const PartiallySignedTransaction final_already{Decode(Process(Unsigned())["psbt"].GetStr())};
    // The same switches as in the first call, now on a PSBT that was finalized earlier. Being
    // complete depends on the state of the inputs, so the hex is returned even with finalizing
    // off.
    const UniValue complete{Process(final_already, {UniValue{}, UniValue{true}, UniValue{false}})};
    EXPECT_TRUE(complete["complete"].GetBool());
    EXPECT_TRUE(complete.FindValue("hex").IsStr());

    // Turning key paths off affects inputs and outputs but not signing. Finalizing is off as well,
    // so that the partial signature can still be counted.
    const PartiallySignedTransaction no_paths{Decode(Process(Unsigned(), {UniValue{}, UniValue{false}, UniValue{false}})["psbt"].GetStr())};
    EXPECT_EQ(no_paths.inputs[0].partial_sigs.size(), 1U) << "still signed";
    EXPECT_TRUE(no_paths.inputs[0].hd_keypaths.empty());
    EXPECT_TRUE(no_paths.outputs[0].hd_keypaths.empty());
}

TEST_F(DescriptorProcessPsbt, Errors)
{
    PartiallySignedTransaction stored_all{Unsigned()};
    // The stored type 1 is ALL. Asking for NONE contradicts it and is refused, while asking for
    // ALL agrees and the PSBT is completed.
    stored_all.inputs[0].sighash_type = 1;
    EXPECT_EQ(Outcome([&] { Process(stored_all, {UniValue{"NONE"}}); }), "-22: Specified sighash value does not match value stored in PSBT");
    EXPECT_EQ(Process(stored_all, {UniValue{"ALL"}})["complete"].Write(), "true");
    EXPECT_EQ(Outcome([&] { Process(Unsigned(), {UniValue{"FOO"}}); }), "-8: 'FOO' is not a valid sighash parameter.");
    EXPECT_EQ(Outcome([&] { Process(Unsigned(), {}, "wpkh("); }), "-5: 'wpkh(' is not a valid descriptor function");
    // A number in the list gets as far as the descriptor parsing, which accepts a string or an
    // object. The context is passed so that this error, and not the missing node, is the one seen.
    EXPECT_EQ(Outcome([&] { Call(DescriptorProcessPsbtMethod(), Params({Encode(Unsigned()), Json("[5]")}), &ctx.node); }),
              "-8: Scan object needs to be either a string or an object");
    EXPECT_EQ(Outcome([&] { Call(DescriptorProcessPsbtMethod(), Params({Encode(Unsigned()), StringArray({Descriptor()})})); }),
              "-32603: Node context not found");

    // Final scripts that do not verify still count as signed, so extraction fails as an internal check.
    PartiallySignedTransaction bogus_final{Unsigned()};
    bogus_final.inputs[0].final_script_witness.stack = {{0x01}};
    // rfind with position 0 can only match at the start, so a result of 0 means that the text
    // begins this way. Just the beginning is compared, as the rest of an internal error's text is
    // not fixed.
    EXPECT_EQ(Outcome([&] { Process(bogus_final); }).rfind("exception: Internal bug detected: FinalizeAndExtractPSBT(psbtx_copy, mtx)", 0), 0U);
}

/** A chain with real block files, its pool and, once started, the transaction index. */
class UtxoUpdatePsbtWithIndex : public IndexChainTest
{
protected:
    UtxoUpdatePsbtWithIndex() { lent.Mempool(*pool); }
    // The index is a global, so it would outlive the fixture. Resetting it in the destructor's
    // body ends it before the members and the base class with its chain are destroyed, and keeps
    // it from reaching the next test.
    ~UtxoUpdatePsbtWithIndex() override { g_transaction_index.reset(); }

    PartiallySignedTransaction Update(const PartiallySignedTransaction& psbt)
    {
        return Decode(Call(UtxoUpdatePsbtMethod(), Params({Encode(psbt)}), &lent.node).GetStr());
    }
    /** Confirms a transaction paying key 5's key hash script from the coinbase of block `height`. */
    CMutableTransaction ConfirmLegacyPayment(int height)
    {
        const CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(height), 49 * COIN, GetScriptForDestination(PKHash{FixedKey(5).GetPubKey()}))};
        // The payment goes straight into a block and not through the pool. The pool therefore
        // cannot supply the previous transaction, which leaves the index as the only source.
        MineWith({tx});
        return tx;
    }
};

TEST_F(UtxoUpdatePsbtWithIndex, ConfirmedPreviousTransactionComesFromTheIndex)
{
    // Each confirmed payment spends the coinbase of its own block, at heights 1 and 2, so two
    // mature ones are needed.
    MineMatureCoinbases(2);
    const CMutableTransaction before_index{ConfirmLegacyPayment(1)};
    const PartiallySignedTransaction spends_first{Spending({COutPoint{before_index.GetHash(), 0}}, {1'000})};
    EXPECT_FALSE(Update(spends_first).inputs[0].non_witness_utxo) << "a legacy coin of the chain alone gives nothing";

    // The global has to be set because the handler is given only the node context and finds the
    // index through this variable. The data is kept on disk and wiped first, so nothing indexed
    // earlier can affect the result.
    g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/false, /*f_wipe=*/true);
    StartIndex(*g_transaction_index);
    const CMutableTransaction after_index{ConfirmLegacyPayment(2)};
    // One payment was confirmed before the index started and one after. Finding both shows that it
    // caught up on old blocks and also follows new ones.
    const PartiallySignedTransaction both{Spending({COutPoint{before_index.GetHash(), 0}, COutPoint{after_index.GetHash(), 0}}, {1'000})};
    const PartiallySignedTransaction updated{Update(both)};
    ASSERT_TRUE(updated.inputs[0].non_witness_utxo && updated.inputs[1].non_witness_utxo);
    EXPECT_EQ(updated.inputs[0].non_witness_utxo->GetHash(), before_index.GetHash());
    EXPECT_EQ(updated.inputs[1].non_witness_utxo->GetHash(), after_index.GetHash());
}

} // namespace
