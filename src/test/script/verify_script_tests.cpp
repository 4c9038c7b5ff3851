/*
 * Runs whole script verifications and compares both the returned result and the error text with
 * the value each rule calls for. Verify wraps a plain stack as a witness and calls VerifyScript;
 * tests about a null witness, flag misuse or a thrown exception call VerifyScript directly. For a
 * taproot script path, CommitLeaf builds the output and its control block, ScriptPathWitness puts
 * leaf and control block in place, and Verify spends it, so the same leaf must go to both helpers.
 * The commitments are serialized by hand and hashed with RawTaggedHash, so the expectations do not
 * rest on TapLeafHash or TapBranchHash, which have their own test.
 */
#include <hash.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>
#include <test/script/fake_checker.h>
#include <test/script/raw_signer.h>
#include <test/script/script_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// VerifyScript stops the process when WITNESS is set without P2SH, so the two flags are kept
// together here.
constexpr script_verify_flags P2SH_WITNESS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
constexpr script_verify_flags TAPROOT_FLAGS = P2SH_WITNESS | SCRIPT_VERIFY_TAPROOT;

// Encodes a length as one byte below 253, else as a marker byte and the length in little-endian
// order. 252 is fc, and 520 (0x0208) is fd 08 02. The longest form holds 32 bits, so n has to fit
// in them.
Bytes CompactSizeBytes(size_t n)
{
    if (n < 253) return {static_cast<unsigned char>(n)};
    if (n <= 0xffff) return {0xfd, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
    return {0xfe, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 24)};
}

/** The witness stack's serialized size, counted by hand. */
size_t WitnessSize(const std::vector<Bytes>& stack)
{
    // The element count has a prefix of its own, and so has each element. A lone 64-byte signature
    // counts 1 + 1 + 64 = 66.
    size_t size = CompactSizeBytes(stack.size()).size();
    for (const Bytes& element : stack) size += CompactSizeBytes(element.size()).size() + element.size();
    return size;
}

/** One verification and the error text it must end with ("No error" for success). */
struct VerifyCase {
    const char* name;
    CScript script_sig;
    CScript script_pubkey;
    std::vector<Bytes> witness;
    script_verify_flags flags;
    // Compared as text, and ExpectCases also derives the expected return value from it, so success
    // must be spelled exactly "No error".
    const char* error;
};

struct Outcome {
    bool ok;
    std::string error;
};

// The default checker is a temporary that lives until the caller's full expression ends; the
// returned Outcome keeps nothing of it.
Outcome Verify(const CScript& script_sig, const CScript& script_pubkey, const std::vector<Bytes>& stack, script_verify_flags flags,
               const BaseSignatureChecker& checker = FakeChecker{})
{
    CScriptWitness witness;
    witness.stack = stack;
    // Starts at a value other than OK, so "No error" can come out only if VerifyScript wrote it.
    ScriptError_t error{SCRIPT_ERR_UNKNOWN_ERROR};
    const bool ok = VerifyScript(script_sig, script_pubkey, &witness, flags, checker, &error);
    return {ok, ScriptErrorString(error)};
}

template <size_t N>
void ExpectCases(const VerifyCase (&cases)[N])
{
    for (const VerifyCase& c : cases) {
        const Outcome out = Verify(c.script_sig, c.script_pubkey, c.witness, c.flags);
        EXPECT_EQ(out.error, c.error) << c.name;
        // A matching text is not enough: returning true with an error set, or false with none,
        // fails here.
        EXPECT_EQ(out.ok, std::string{c.error} == "No error") << c.name;
    }
}

/** A taproot output committing to one leaf at the end of the given path, and the control block that proves it. */
struct ScriptPath {
    CScript script_pubkey;
    Bytes output_key;
    // Leaf version with the output key's parity in the lowest bit, then the 32-byte internal key,
    // then 32 bytes for each path node.
    Bytes control;
};

// Hashes the leaf, folds the path nodes into that hash from the leaf upwards, and tweaks the
// internal key with the resulting root. An empty path makes the leaf hash itself the root.
ScriptPath CommitLeaf(const RawSigner& internal, uint8_t leaf_version, const CScript& leaf, const std::vector<uint256>& path = {})
{
    // The leaf hash covers version, script length and script. For version c0 and script 51 the
    // hashed bytes are c0 01 51.
    Bytes leaf_data{leaf_version};
    const Bytes size = CompactSizeBytes(leaf.size());
    leaf_data.insert(leaf_data.end(), size.begin(), size.end());
    leaf_data.insert(leaf_data.end(), leaf.begin(), leaf.end());
    uint256 k = RawTaggedHash("TapLeaf", leaf_data);
    for (const uint256& node : path) {
        // A branch hashes its two children in byte order, so the proof need not say which side a
        // node is on. lo and hi are references to k and node, so both must be copied into branch
        // before k is assigned.
        const auto [lo, hi] = std::minmax(k, node, [](const uint256& a, const uint256& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        });
        Bytes branch(lo.begin(), lo.end());
        branch.insert(branch.end(), hi.begin(), hi.end());
        k = RawTaggedHash("TapBranch", branch);
    }
    const auto [output_key, parity] = internal.OutputKey(k);
    // The parity takes the lowest bit, so leaf_version must be even: c0 with odd parity gives c1.
    ScriptPath result{WitnessProgram(1, output_key), output_key, {static_cast<unsigned char>(leaf_version | (parity ? 1 : 0))}};
    result.control.insert(result.control.end(), internal.XOnly().begin(), internal.XOnly().end());
    // The nodes go in the order in which they were folded, the leaf's sibling first; another order
    // would lead to another root.
    for (const uint256& node : path) result.control.insert(result.control.end(), node.begin(), node.end());
    return result;
}

// Makes nodes that differ from each other by writing the index into the first two bytes, so a
// swapped or skipped node changes the root. Two bytes keep them distinct up to 65536 nodes.
std::vector<uint256> PathNodes(size_t count)
{
    std::vector<uint256> nodes(count);
    for (size_t i = 0; i < count; ++i) {
        nodes[i].begin()[0] = static_cast<unsigned char>(i);
        nodes[i].begin()[1] = static_cast<unsigned char>(i >> 8);
        nodes[i].begin()[31] = 0x5a;
    }
    return nodes;
}

/** The stack elements, then the leaf script and control block of a script-path spend. */
std::vector<Bytes> ScriptPathWitness(std::vector<Bytes> elements, const CScript& leaf, const Bytes& control)
{
    // Script-path spending reads the stack from its end: control block last, leaf script before
    // it, and what remains is the script's initial stack.
    elements.push_back(ScriptBytes(leaf));
    elements.push_back(control);
    return elements;
}

} // namespace

// Checks where a witness may appear, how its program must be reached, and what the final stack
// must look like.
TEST(VerifyScript, WitnessPlacementStackAndTruthRules)
{
    const CScript p2wsh_true = PayToWitnessScriptHash(HexScript("51"));
    const CScript redeem = p2wsh_true;
    // Pushes the 34-byte redeem script as 4c 22 and the bytes, where a direct push would begin
    // with 22. The stack is the same either way, but the scriptSig bytes differ, and those are
    // what the witness rule compares.
    Bytes pushdata1{0x4c, static_cast<unsigned char>(redeem.size())};
    pushdata1.insert(pushdata1.end(), redeem.begin(), redeem.end());
    // OP_NOP, then a push of the redeem script 51. It satisfies the hash comparison, so only the
    // push-only rule can refuse it.
    const CScript nop_then_push = HexScript("61 01 51");

    // The expected error also tells which rule comes first. A 20-byte program takes exactly two
    // items, so three are a mismatch. 80 is negative zero and 00 00 a longer zero, and both count
    // as false; 51 75 pushes a value and drops it, and an empty stack is false too. In the last
    // case OP_RETURN in the scriptSig is reported instead of the rule that the scriptSig must be
    // empty, because the scriptSig runs before the witness program is looked at.
    const VerifyCase cases[] = {
        {"bare program", {}, p2wsh_true, {{0x51}}, P2SH_WITNESS, "No error"},
        {"bare program, one-byte scriptSig", HexScript("51"), p2wsh_true, {{0x51}}, P2SH_WITNESS, "Witness requires empty scriptSig"},
        {"wrapped program", PushScript(ScriptBytes(redeem)), PayToScriptHash(redeem), {{0x51}}, P2SH_WITNESS, "No error"},
        {"wrapped program pushed with PUSHDATA1", CScript(pushdata1.data(), pushdata1.data() + pushdata1.size()), PayToScriptHash(redeem),
         {{0x51}}, P2SH_WITNESS, "Witness requires only-redeemscript scriptSig"},
        {"wrapped program pushed with PUSHDATA1, MINIMALDATA", CScript(pushdata1.data(), pushdata1.data() + pushdata1.size()),
         PayToScriptHash(redeem), {{0x51}}, P2SH_WITNESS | SCRIPT_VERIFY_MINIMALDATA, "Data push larger than necessary"},
        {"version 0, empty witness", {}, p2wsh_true, {}, P2SH_WITNESS, "Witness program was passed an empty witness"},
        {"20-byte program, three items", {}, WitnessProgram(0, Bytes(20, 7)), {{1}, {2}, {3}}, P2SH_WITNESS,
         "Witness program hash mismatch"},
        {"32-byte program, other script", {}, p2wsh_true, {{0x52}}, P2SH_WITNESS, "Witness program hash mismatch"},
        {"21-byte version 0 program", {}, WitnessProgram(0, Bytes(21, 7)), {{0x51}}, P2SH_WITNESS, "Witness program has incorrect length"},
        {"legacy output with witness", {}, HexScript("51"), {{0x01}}, P2SH_WITNESS, "Witness provided for non-witness script"},
        {"legacy output with witness, no WITNESS", {}, HexScript("51"), {{0x01}}, SCRIPT_VERIFY_P2SH, "No error"},
        {"P2SH scriptSig with OP_NOP", nop_then_push, PayToScriptHash(HexScript("51")), {}, SCRIPT_VERIFY_P2SH,
         "Only push operators allowed in signatures"},
        {"P2SH scriptSig with OP_NOP, no P2SH", nop_then_push, PayToScriptHash(HexScript("51")), {}, 0, "No error"},
        {"SIGPUSHONLY on a legacy output", HexScript("61"), HexScript("51"), {}, SCRIPT_VERIFY_SIGPUSHONLY,
         "Only push operators allowed in signatures"},
        {"two elements under CLEANSTACK", HexScript("51"), HexScript("51"), {}, P2SH_WITNESS | SCRIPT_VERIFY_CLEANSTACK,
         "Stack size must be exactly one after execution"},
        {"two elements without CLEANSTACK", HexScript("51"), HexScript("51"), {}, P2SH_WITNESS, "No error"},
        {"witness script leaving two", {}, PayToWitnessScriptHash(HexScript("51 51")), {{0x51, 0x51}}, P2SH_WITNESS,
         "Stack size must be exactly one after execution"},
        {"final top 80", {}, HexScript("01 80"), {}, P2SH_WITNESS, "Script evaluated without error but finished with a false/empty top stack element"},
        {"final top 00 00", {}, HexScript("02 00 00"), {}, P2SH_WITNESS,
         "Script evaluated without error but finished with a false/empty top stack element"},
        {"empty final stack", {}, HexScript("51 75"), {}, 0, "Script evaluated without error but finished with a false/empty top stack element"},
        {"redeem script leaving 80", PushScript(HexBytes("01 80")), PayToScriptHash(HexScript("01 80")), {}, SCRIPT_VERIFY_P2SH,
         "Script evaluated without error but finished with a false/empty top stack element"},
        {"witness script leaving 00 00", {}, PayToWitnessScriptHash(HexScript("02 00 00")), {{0x02, 0x00, 0x00}}, P2SH_WITNESS,
         "Script evaluated without error but finished with a false/empty top stack element"},
        {"scriptSig fails first", HexScript("6a"), p2wsh_true, {{0x51}}, P2SH_WITNESS, "OP_RETURN was encountered"},
    };
    ExpectCases(cases);
}

// A null witness pointer must give the same result and error as an empty stack, whether the output
// passes or fails.
TEST(VerifyScript, NullWitnessActsAsEmpty)
{
    const CScriptWitness empty;
    // A legacy script that is true, a version 0 program, a version 1 program and a legacy script
    // that is false, each under three flag sets: twelve comparisons.
    for (const CScript& script_pubkey : {HexScript("51"), PayToWitnessScriptHash(HexScript("51")), WitnessProgram(1, Bytes(32, 9)),
                                         HexScript("00")}) {
        for (script_verify_flags flags : {script_verify_flags{0}, P2SH_WITNESS, TAPROOT_FLAGS}) {
            ScriptError_t with_null{SCRIPT_ERR_OK};
            ScriptError_t with_empty{SCRIPT_ERR_OK};
            const bool a = VerifyScript({}, script_pubkey, nullptr, flags, FakeChecker{}, &with_null);
            const bool b = VerifyScript({}, script_pubkey, &empty, flags, FakeChecker{}, &with_empty);
            EXPECT_EQ(a, b);
            EXPECT_EQ(with_null, with_empty);
        }
    }
}

// Flag combinations are the caller's duty: CLEANSTACK needs WITNESS, and WITNESS needs P2SH. A
// breach ends the process instead of giving a script error. The patterns are regular expressions,
// hence the escaped parentheses.
TEST(VerifyScriptDeathTest, FlagMisuseStops)
{
    EXPECT_DEATH(VerifyScript({}, HexScript("51"), nullptr, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_CLEANSTACK, FakeChecker{}),
                 "\\(flags & SCRIPT_VERIFY_WITNESS\\) != 0");
    EXPECT_DEATH(VerifyScript({}, HexScript("51"), nullptr, SCRIPT_VERIFY_WITNESS, FakeChecker{}), "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
}

// Running out of memory says nothing about the script, so the exception must reach the caller and
// not become a failed verification.
TEST(VerifyScript, CheckerOutOfMemoryEscapes)
{
    FakeChecker checker;
    // In the legacy case the one-byte signature and key are no valid encodings, but with flags 0
    // nothing rejects them before the checker is called.
    checker.on_call = [] { throw std::bad_alloc(); };
    // Through the evaluator (legacy CHECKSIG) and straight from the key-path check.
    EXPECT_THROW(VerifyScript(HexScript("01 01 01 02"), HexScript("ac"), nullptr, 0, checker), std::bad_alloc);
    CScriptWitness witness;
    // A single element on a version 1 program selects the key path, so the checker is called
    // without any script running.
    witness.stack = {Bytes(64, 1)};
    EXPECT_THROW(VerifyScript({}, WitnessProgram(1, Bytes(32, 9)), &witness, TAPROOT_FLAGS, checker), std::bad_alloc);
}

// Compares the library's tree hashes with hand-built preimages, then folds a control block through
// them.
TEST(TaprootTree, BranchLeafAndControlBlockHashes)
{
    uint256 a;
    uint256 b;
    a.begin()[0] = 0x7f; // a sorts first only if bytes compare unsigned
    b.begin()[0] = 0x80;
    Bytes ab(a.begin(), a.end());
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(TapBranchHash(a, b), RawTaggedHash("TapBranch", ab));
    // The children are sorted before hashing, so the argument order must not matter.
    EXPECT_EQ(TapBranchHash(b, a), TapBranchHash(a, b));

    const CScript leaf = HexScript("51");
    EXPECT_EQ(TapLeafHash(0xc0, leaf), RawTaggedHash("TapLeaf", {0xc0, 0x01, 0x51}));
    // The version is part of the preimage, so one script under two leaf versions has two different
    // hashes.
    EXPECT_NE(TapLeafHash(0xc2, leaf), TapLeafHash(0xc0, leaf));

    const uint256 leaf_hash = TapLeafHash(0xc0, leaf);
    // The 33 header bytes are skipped when the root is computed; with no nodes after them the leaf
    // hash comes back unchanged.
    const Bytes header(33, 0x02);
    EXPECT_EQ(ControlBlockMerkleRoot(header, leaf_hash), leaf_hash);
    Bytes two_nodes = header;
    two_nodes.insert(two_nodes.end(), a.begin(), a.end());
    two_nodes.insert(two_nodes.end(), b.begin(), b.end());
    // The nodes are taken front to back: the leaf is joined with a first, and that result with b.
    EXPECT_EQ(ControlBlockMerkleRoot(two_nodes, leaf_hash), TapBranchHash(TapBranchHash(leaf_hash, a), b));
}

// A control block holds 33 + 32 * m bytes with m from 0 to 128. 32 is too short, 34 leaves one
// byte over, and 4161 = 33 + 32 * 129 divides evenly but has one node too many. Callers must check
// the size before asking for the root.
TEST(TaprootTreeDeathTest, ControlBlockOfWrongSizeStops)
{
    const uint256 leaf;
    EXPECT_DEATH(ControlBlockMerkleRoot(Bytes(32, 2), leaf), "control.size\\(\\) >= TAPROOT_CONTROL_BASE_SIZE");
    EXPECT_DEATH(ControlBlockMerkleRoot(Bytes(34, 2), leaf), "TAPROOT_CONTROL_NODE_SIZE == 0");
    EXPECT_DEATH(ControlBlockMerkleRoot(Bytes(4161, 2), leaf), "control.size\\(\\) <= TAPROOT_CONTROL_MAX_SIZE");
}

// The last of two or more elements is an annex if it starts with 50. It is taken off before the
// remaining elements are counted, but the signature commits to it.
TEST(TaprootKeyPath, AnnexIsSignedAndALoneElementIsTheSignature)
{
    const RawSigner internal{0x31};
    // No script tree here, so the output key is tweaked without a merkle root; the signing below
    // must pass the same nullopt or the keys would differ.
    const CScript script_pubkey = WitnessProgram(1, internal.OutputKey(std::nullopt).first);
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), 3}, CScript{}, 0xfffffffd);
    // Init prepares taproot hashes for inputs that carry a witness, so one has to be set before it
    // runs. The stack under test is passed to Verify separately.
    tx.vin[0].scriptWitness.stack = {{0x00}};
    tx.vout.emplace_back(4000, HexScript("51"));
    PrecomputedTransactionData data;
    data.Init(tx, {CTxOut{5000, script_pubkey}});
    const MutableTransactionSignatureChecker checker(&tx, 0, 5000, data, MissingDataBehavior::FAIL_CHECK);

    const Bytes annex{0x50, 0xaa, 0xbb};
    const Bytes other_annex{0x50, 0xaa, 0xbc};
    // Signs input 0 as if the given annex, or none, were present, filling in by hand the execution
    // data that verification derives from the witness.
    auto sign = [&](const std::optional<Bytes>& signed_annex) {
        ScriptExecutionData execdata;
        // Has to be set even when there is no annex: it says that the question has been settled,
        // and the signature hash requires that.
        execdata.m_annex_init = true;
        execdata.m_annex_present = signed_annex.has_value();
        if (signed_annex) {
            // The annex is hashed with its length in front: 50 aa bb goes in as 03 50 aa bb.
            Bytes serialized = CompactSizeBytes(signed_annex->size());
            serialized.insert(serialized.end(), signed_annex->begin(), signed_annex->end());
            CSHA256().Write(serialized.data(), serialized.size()).Finalize(execdata.m_annex_hash.begin());
        }
        uint256 hash;
        EXPECT_TRUE(SignatureHashSchnorr(hash, execdata, tx, 0, 0, SigVersion::TAPROOT, data, MissingDataBehavior::FAIL_CHECK));
        // The hash was made with type 0, the default, for which the 64-byte signature carries no
        // type byte.
        return internal.SignSchnorrTweaked(hash, std::nullopt);
    };
    const Bytes with_annex = sign(annex);
    const Bytes without_annex = sign(std::nullopt);

    // Only the annex that was signed passes. Changing its last byte, dropping it, or adding one to
    // a signature made without it must each spoil the signature.
    EXPECT_EQ(Verify({}, script_pubkey, {with_annex, annex}, TAPROOT_FLAGS, checker).error, "No error");
    EXPECT_EQ(Verify({}, script_pubkey, {with_annex, other_annex}, TAPROOT_FLAGS, checker).error, "Invalid Schnorr signature");
    EXPECT_EQ(Verify({}, script_pubkey, {with_annex}, TAPROOT_FLAGS, checker).error, "Invalid Schnorr signature");
    EXPECT_EQ(Verify({}, script_pubkey, {without_annex}, TAPROOT_FLAGS, checker).error, "No error");
    EXPECT_EQ(Verify({}, script_pubkey, {without_annex, annex}, TAPROOT_FLAGS, checker).error, "Invalid Schnorr signature");

    // One element starting 50 goes to the checker whole, as the signature.
    FakeChecker fake;
    // 64 bytes long and starting with the annex marker, so the element count alone decides how it
    // is read.
    Bytes sig_50(64, 0x33);
    sig_50[0] = 0x50;
    fake.valid.insert({sig_50, Bytes(32, 9)});
    EXPECT_EQ(Verify({}, WitnessProgram(1, Bytes(32, 9)), {sig_50}, TAPROOT_FLAGS, fake).error, "No error");
    // Asserted rather than expected because the next line indexes the list.
    ASSERT_EQ(fake.schnorr_calls.size(), 1U);
    EXPECT_EQ(fake.schnorr_calls[0].first, sig_50);
    EXPECT_EQ(Verify({}, WitnessProgram(1, Bytes(32, 9)), {}, TAPROOT_FLAGS, fake).error, "Witness program was passed an empty witness");
}

// The checker may refuse without setting an error. The verifier must then supply one itself, or
// the result would be false with no reason given.
TEST(TaprootKeyPath, ARefusalWithoutAnErrorIsABadSignature)
{
    const CScript script_pubkey = WitnessProgram(1, Bytes(32, 9));
    const Bytes sig(64, 0x33);
    // The base checker refuses every signature without naming an error; so does the fake one unless told.
    EXPECT_EQ(Verify({}, script_pubkey, {sig}, TAPROOT_FLAGS, BaseSignatureChecker{}).error, "Invalid Schnorr signature");
    FakeChecker fake;
    const Outcome refused = Verify({}, script_pubkey, {sig}, TAPROOT_FLAGS, fake);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Invalid Schnorr signature");
    // A named error stays, and an accepted signature still passes.
    fake.schnorr_error = SCRIPT_ERR_SCHNORR_SIG_HASHTYPE;
    EXPECT_EQ(Verify({}, script_pubkey, {sig}, TAPROOT_FLAGS, fake).error, "Invalid Schnorr signature hash type");
    // schnorr_error is still set here, so this also shows that it has no effect on a signature the
    // checker accepts.
    fake.valid.insert({sig, Bytes(32, 9)});
    EXPECT_EQ(Verify({}, script_pubkey, {sig}, TAPROOT_FLAGS, fake).error, "No error");
}

// The size of the control block is judged first, then whether key, path, parity and leaf lead back
// to the output.
TEST(TaprootScriptPath, ControlBlockSizeAndCommitment)
{
    const RawSigner internal{0x32};
    const RawSigner stranger{0x33};
    const CScript leaf = HexScript("51");

    // The program commits to nothing, so a size error instead of a hash mismatch shows that the
    // size is checked before the commitment.
    for (size_t size : {size_t{32}, size_t{34}, size_t{4161}, size_t{1}, size_t{0}}) {
        EXPECT_EQ(Verify({}, WitnessProgram(1, Bytes(32, 9)), {ScriptBytes(leaf), Bytes(size, 0xc0)}, TAPROOT_FLAGS).error,
                  "Invalid Taproot control block size")
            << size;
    }

    const ScriptPath shallow = CommitLeaf(internal, 0xc0, leaf);
    ASSERT_EQ(shallow.control.size(), 33U);
    EXPECT_EQ(Verify({}, shallow.script_pubkey, ScriptPathWitness({}, leaf, shallow.control), TAPROOT_FLAGS).error, "No error");

    // The longest path allowed: 33 + 128 * 32 = 4129 bytes.
    const ScriptPath deepest = CommitLeaf(internal, 0xc0, leaf, PathNodes(128));
    ASSERT_EQ(deepest.control.size(), 4129U);
    EXPECT_EQ(Verify({}, deepest.script_pubkey, ScriptPathWitness({}, leaf, deepest.control), TAPROOT_FLAGS).error, "No error");

    Bytes wrong_node = deepest.control;
    // Flips one bit in the node nearest the root, so all 128 levels are hashed before the
    // difference shows.
    wrong_node.back() ^= 1;
    Bytes wrong_key = shallow.control;
    // The copy starts at offset 1 to leave the version and parity byte correct, so the internal
    // key is the only thing wrong.
    std::copy(stranger.XOnly().begin(), stranger.XOnly().end(), wrong_key.begin() + 1);
    Bytes wrong_parity = shallow.control;
    // The leaf version is read without the lowest bit, so the leaf hash stays right and only the
    // claimed parity is false.
    wrong_parity[0] ^= 1;
    // A valid script, but the control block proves 51 and not 52.
    const CScript other_leaf = HexScript("52");
    for (const auto& [script_pubkey, witness] :
         {std::pair{deepest.script_pubkey, ScriptPathWitness({}, leaf, wrong_node)}, std::pair{shallow.script_pubkey, ScriptPathWitness({}, leaf, wrong_key)},
          std::pair{shallow.script_pubkey, ScriptPathWitness({}, leaf, wrong_parity)},
          std::pair{shallow.script_pubkey, ScriptPathWitness({}, other_leaf, shallow.control)}}) {
        EXPECT_EQ(Verify({}, script_pubkey, witness, TAPROOT_FLAGS).error, "Witness program hash mismatch");
    }
}

// A committed leaf of a version without rules succeeds without being executed, unless the flag
// that discourages such versions is set. OP_RETURN would fail if it ran.
TEST(TaprootScriptPath, UnknownLeafVersionIsUpgradable)
{
    const RawSigner internal{0x34};
    const CScript leaf = HexScript("6a"); // never run
    // The version is hashed into the leaf, so the output has to be built for c2; changing only the
    // control byte would break the commitment.
    const ScriptPath path = CommitLeaf(internal, 0xc2, leaf);
    const std::vector<Bytes> witness = ScriptPathWitness({}, leaf, path.control);
    EXPECT_EQ(Verify({}, path.script_pubkey, witness, TAPROOT_FLAGS).error, "No error");
    EXPECT_EQ(Verify({}, path.script_pubkey, witness, TAPROOT_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION).error,
              "Taproot version reserved for soft-fork upgrades");
}

// Fixes the order of the tapscript checks: success opcodes are searched for first, then the
// initial stack's limits apply, and then the script runs.
TEST(TaprootScriptPath, SuccessOpcodesAndStackLimits)
{
    const RawSigner internal{0x35};
    const std::vector<Bytes> ones_1001(1001, Bytes{0x01});
    const std::vector<Bytes> ones_1000(1000, Bytes{0x01});
    CScript drop_all_but_one;
    // 999 drops bring 1000 elements down to the single one that must remain. With 1001 the limit
    // is hit before any drop.
    for (int i = 0; i < 999; ++i) drop_all_but_one << OP_DROP;

    struct Case {
        const char* name;
        CScript leaf;
        // The script's initial stack; ScriptPathWitness adds the leaf and the control block after
        // it, and those two do not count towards the limit of 1000.
        std::vector<Bytes> elements;
        script_verify_flags extra_flags;
        const char* error;
    };
    // 50 is a success opcode in tapscript. The search for it decodes the script from the start: it
    // finds 50 behind OP_RETURN, but in 4c 10 50 the push claims 16 bytes with one left, so
    // decoding stops before 50 is seen as an opcode. The 521-byte case has OP_RETURN as its leaf,
    // and the size error shows that the script did not get to run.
    const Case cases[] = {
        {"1001 elements, success opcode", HexScript("50"), ones_1001, 0, "No error"},
        {"1001 elements, success opcode, discouraged", HexScript("50"), ones_1001, SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS,
         "OP_SUCCESSx reserved for soft-fork upgrades"},
        {"1001 elements, no success opcode", drop_all_but_one, ones_1001, 0, "Stack size limit exceeded"},
        {"1000 elements, no success opcode", drop_all_but_one, ones_1000, 0, "No error"},
        {"success opcode after OP_RETURN is never run", HexScript("6a 50"), {}, 0, "No error"},
        {"unreadable push hides the success byte", HexScript("4c 10 50"), {{0x01}}, 0, "Opcode missing or not understood"},
        {"521-byte element before the script runs", HexScript("6a"), {Bytes(521, 1)}, 0, "Push value size limit exceeded"},
        {"520-byte element", HexScript("75 51"), {Bytes(520, 1)}, 0, "No error"},
        {"leaf leaving two", HexScript("51"), {{0x01}}, 0, "Stack size must be exactly one after execution"},
        {"leaf leaving false", HexScript("00"), {}, 0, "Script evaluated without error but finished with a false/empty top stack element"},
    };
    for (const Case& c : cases) {
        const ScriptPath path = CommitLeaf(internal, 0xc0, c.leaf);
        const Outcome out = Verify({}, path.script_pubkey, ScriptPathWitness(c.elements, c.leaf, path.control), TAPROOT_FLAGS | c.extra_flags);
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_EQ(out.ok, std::string{c.error} == "No error") << c.name;
    }

    // Version 0 witness scripts have the element limit too.
    const CScript p2wsh = PayToWitnessScriptHash(HexScript("6a"));
    // As above, the size error must win over the OP_RETURN in the witness script.
    EXPECT_EQ(Verify({}, p2wsh, {Bytes(521, 1), {0x6a}}, P2SH_WITNESS).error, "Push value size limit exceeded");
}

// Each check with a non-empty signature costs 50 from a budget of the serialized witness size plus
// 50. The test finds where the budget runs out and compares every step with a size counted by
// hand.
TEST(TaprootScriptPath, SignatureBudgetIsWitnessSizePlusFifty)
{
    const RawSigner internal{0x36};
    const Bytes key(32, 0x42);
    const Bytes sig(64, 0x24);
    FakeChecker checker;
    checker.valid.insert({sig, key});

    auto leaf_with_checks = [&](int checks) {
        CScript leaf;
        // OP_DUP keeps a copy of the signature for the next round. After the last round that copy
        // is the one true element which the script must leave.
        for (int i = 0; i < checks; ++i) leaf << OP_DUP << std::span<const unsigned char>{key} << OP_CHECKSIGVERIFY;
        return leaf;
    };
    int last_paid = 0;
    for (int checks = 1; checks <= 20; ++checks) {
        const CScript leaf = leaf_with_checks(checks);
        const ScriptPath path = CommitLeaf(internal, 0xc0, leaf);
        const std::vector<Bytes> witness = ScriptPathWitness({sig}, leaf, path.control);
        // A round adds 35 script bytes but costs 50, so the budget falls behind by 15 each time.
        // With 10 checks the witness has 453 bytes and 503 covers 500; with 11 it has 488 and 538
        // does not cover 550.
        const bool paid = 50 * checks <= static_cast<int>(WitnessSize(witness)) + 50;
        const Outcome out = Verify({}, path.script_pubkey, witness, TAPROOT_FLAGS, checker);
        EXPECT_EQ(out.error, paid ? "No error" : "Too much signature validation relative to witness weight") << checks;
        if (paid) last_paid = checks;
    }
    // Both bounds make sure that the loop saw paid and unpaid scripts, not just one kind.
    ASSERT_GT(last_paid, 1);
    ASSERT_LT(last_paid, 20);

    // The annex counts towards the witness size: one signature more is paid by 50 more annex bytes.
    const CScript leaf = leaf_with_checks(last_paid + 1);
    const ScriptPath path = CommitLeaf(internal, 0xc0, leaf);
    std::vector<Bytes> witness = ScriptPathWitness({sig}, leaf, path.control);
    Bytes annex(50, 0);
    annex[0] = 0x50;
    // Goes after the control block, since only the last element can be an annex. Its 50 bytes and
    // length prefix raise the budget for 11 checks from 538 to 589.
    witness.push_back(annex);
    EXPECT_EQ(Verify({}, path.script_pubkey, witness, TAPROOT_FLAGS, checker).error, "No error");
}

// Witness programs without rules of their own pass with any witness, unless the discourage flag is
// set. The bare anchor output is exempt from that flag.
TEST(WitnessProgram, UpgradableVersionsAndAnchors)
{
    // Version 1 with the two-byte program 4e 73. Changing one byte of it, or wrapping it in P2SH,
    // loses the exemption.
    const CScript anchor = HexScript("51 02 4e 73");
    const CScript taproot_like = WitnessProgram(1, Bytes(32, 9));
    const script_verify_flags discourage = TAPROOT_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM;
    // With the taproot flag off, a 32-byte version 1 program is just another unknown one, so
    // neither an empty witness nor three arbitrary items fail.
    const VerifyCase cases[] = {
        {"taproot off, empty witness", {}, taproot_like, {}, P2SH_WITNESS, "No error"},
        {"taproot off, any witness", {}, taproot_like, {{0x01}, {0x02}, {0x03}}, P2SH_WITNESS, "No error"},
        {"bare anchor, discouraged", {}, anchor, {}, discourage, "No error"},
        {"wrapped anchor", PushScript(ScriptBytes(anchor)), PayToScriptHash(anchor), {}, TAPROOT_FLAGS, "No error"},
        {"wrapped anchor, discouraged", PushScript(ScriptBytes(anchor)), PayToScriptHash(anchor), {}, discourage,
         "Witness version reserved for soft-fork upgrades"},
        {"wrapped version 1 32-byte program, discouraged", PushScript(ScriptBytes(taproot_like)), PayToScriptHash(taproot_like), {}, discourage,
         "Witness version reserved for soft-fork upgrades"},
        {"version 1 2-byte program other than the anchor", {}, HexScript("51 02 4e 74"), {}, discourage,
         "Witness version reserved for soft-fork upgrades"},
        {"version 2", {}, WitnessProgram(2, Bytes(32, 9)), {}, discourage, "Witness version reserved for soft-fork upgrades"},
        {"version 16", {}, WitnessProgram(16, Bytes(2, 9)), {{0x01}}, TAPROOT_FLAGS, "No error"},
    };
    ExpectCases(cases);
}
