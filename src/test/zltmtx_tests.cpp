/*
 * Exercises ProcessZLTMTx by feeding it hand-built transactions and checking what they do to a
 * miner registry overlay and to the log. SetUp puts a few coins in an in-memory view and installs
 * default parameters, UsePhases swaps in others, and Run applies one transaction at a chosen
 * height. Transactions run against the same overlay behave like successive ones in a block, so a
 * rotation made by one governs the next. Address texts are encoded for the globally selected
 * network, so tests that switch it select regtest again before they end. The last test checks the
 * decoding of authority addresses by itself.
 */
#include <addresstype.h>
#include <chainparams.h>
#include <coins.h>
#include <key_io.h>
#include <minerregistryview.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/script/fake_checker.h>
#include <test/util/disk_store.h>
#include <test/util/log_capture.h>
#include <test/util/miner_registry_store.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>
#include <test/util/zltq_proofs.h>
#include <util/chaintype.h>
#include <zltmtx.h>
#include <zltqproof.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// A height above those the tests run at, so a Phases value that leaves pq_height alone keeps the
// post-quantum rules switched off.
constexpr int NEVER{std::numeric_limits<int>::max()};
// Run passes this as the block's time. It differs from the mocked clock (1'700'000'000) and from
// the stamps in MinerRecord (1'600'000'000), so a stamp in a record shows where it came from.
constexpr int64_t BLOCK_TIME{1'750'000'000};

const uint160 NEW_AUTHORITY{FilledKeyHash(0xbb)};
// Serves both as a second miner to approve and as the owner of STRANGER_COIN, a key that is not
// the authority.
const uint160 OTHER_MINER{FilledKeyHash(0x4e)};

// The text depends on the network selected at the time of the call, because EncodeDestination uses
// the active chain parameters. Registry records are looked up by this text, so a lookup has to be
// made under the same network as the run that stored the record.
std::string WitnessAddress(const uint160& key_hash) { return EncodeDestination(WitnessV0KeyHash{key_hash}); }

/** The fixture's first outpoint holds the authority's witness coin; these hold other coins. */
const COutPoint AUTHORITY_LEGACY_COIN{Txid::FromUint256(TaggedHash(0xb1)), 0};
// A key-hash coin, whereas the rotation test names the new authority by its witness address, so
// spending it also shows that the key hash is compared and not the script.
const COutPoint NEW_AUTHORITY_COIN{Txid::FromUint256(TaggedHash(0xb2)), 0};
// Present and unspent in the view, so a refusal of its spender comes from the owner's key and not
// from a missing coin.
const COutPoint STRANGER_COIN{Txid::FromUint256(TaggedHash(0xb3)), 0};

// The parameters a test may vary. With the defaults the second phase is in force from height 0 and
// no proof is asked for, so a test names just the fields it changes.
struct Phases {
    int v2_height{0};
    int pq_height{NEVER};
    // Null selects the fixture authority's witness address. An empty string is a value of its own
    // and reaches the parameters as it is, which the empty-authority row relies on.
    std::optional<std::string> authority{};
    // Empty means the parameters carry no post-quantum key, so one can come from the registry
    // alone.
    std::vector<unsigned char> pq_key{};
};

/** One registry transaction per row spending `coin` (the fixture outpoints when null). */
CMutableTransaction ZLTMTx(std::vector<CScript> outputs, const COutPoint* coin = nullptr)
{
    CMutableTransaction tx;
    if (coin) {
        // A single input makes the outcome depend on this coin alone.
        tx.vin.emplace_back(*coin);
    } else {
        // SetUp gives a coin to the first of these outpoints. The whole list is spent because the
        // stored proofs are signed over the outpoints of the transaction, so another set of inputs
        // would make them fail.
        for (const COutPoint& outpoint : ZLTMFixtureOutpoints()) tx.vin.emplace_back(outpoint);
    }
    // The order is kept, since processing stops at the first output it recognises.
    for (CScript& script : outputs) tx.vout.emplace_back(0, std::move(script));
    return tx;
}

/** The fixture approval with a proof of the given name as its second output. */
CMutableTransaction ProvenTx(const CScript& zltm_script, const char* proof)
{
    // The proof data is signed in advance and looked up by name. It has to have been made for
    // exactly this script and the fixture outpoints; editing either one means choosing another
    // stored proof.
    return ZLTMTx({zltm_script, MakeZLTQScript(ZLTQProofData(proof))});
}

std::string TxidOf(const CMutableTransaction& tx) { return CTransaction{tx}.GetHash().ToString(); }

// A record to start from or to compare with. Both stamps are older than the clock values used by
// the tests, so a re-approval that rewrites approved_at but keeps registered_at can be told apart
// from one that rewrites both.
CMinerRecord MinerRecord(const uint160& key_hash, MinerStatus status, int64_t expires_at = 0)
{
    CMinerRecord record;
    record.address = WitnessAddress(key_hash);
    record.status = static_cast<uint8_t>(status);
    record.registered_at = 1'600'000'000;
    record.approved_at = 1'600'000'000;
    record.expires_at = expires_at;
    return record;
}

// Shared setting for the transaction tests. The store lives as long as one test, and changes stay
// in the overlay a test creates, so a fresh overlay on the same store starts without the changes
// of an earlier one.
class ProcessZLTMTxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first because UsePhases, called at the end, encodes the authority's address for
        // the selected network.
        SelectChainParams(ChainType::REGTEST);
        m_view.InsertCoin(ZLTMFixtureOutpoints()[0], Coin{CTxOut{COIN, GetScriptForDestination(WitnessV0KeyHash{ZLTM_FIXTURE_AUTHORITY})}, 1, false}, false);
        // The same key hash as the coin above in the older script form, so either coin can prove
        // the authority.
        m_view.InsertCoin(AUTHORITY_LEGACY_COIN, Coin{CTxOut{COIN, GetScriptForDestination(PKHash{ZLTM_FIXTURE_AUTHORITY})}, 1, false}, false);
        m_view.InsertCoin(NEW_AUTHORITY_COIN, Coin{CTxOut{COIN, GetScriptForDestination(PKHash{NEW_AUTHORITY})}, 1, false}, false);
        m_view.InsertCoin(STRANGER_COIN, Coin{CTxOut{COIN, GetScriptForDestination(WitnessV0KeyHash{OTHER_MINER})}, 1, false}, false);
        // Gives m_params a value even for tests that never call UsePhases; Run dereferences it
        // without a check.
        UsePhases({});
    }

    // Builds a new parameter object on each call, so settings do not add up: a field not named
    // returns to its default. UsePhases({}) therefore undoes an earlier choice.
    void UsePhases(const Phases& phases)
    {
        m_params = ChangedRegTest([&](CChainParams& params) {
            params.consensus.ZLTMv2Height = phases.v2_height;
            params.consensus.ZLTMPQHeight = phases.pq_height;
            // The fallback applies to a null authority and not to an empty one.
            params.consensus.minerAuthorityAddress = phases.authority.value_or(WitnessAddress(ZLTM_FIXTURE_AUTHORITY));
            params.consensus.minerAuthorityPQPubKey = phases.pq_key;
        });
    }

    // The height picks the rules in force while the block time stays the same. Passing the same
    // overlay again models a later transaction of the same block, or of a following one.
    void Run(const CMutableTransaction& tx, int height, MinerRegistryOverlay& registry)
    {
        ProcessZLTMTx(CTransaction{tx}, m_view, m_params->consensus, height, BLOCK_TIME, registry);
    }

    DiskStore<TestMinerRegistryStore> m_store{"minerregistry"};
    // Backed by a view without coins, so an outpoint that was not inserted here is simply not
    // found.
    CCoinsViewCache m_view{&CoinsViewEmpty::Get()};
    std::unique_ptr<const CChainParams> m_params;
    // Collects lines over the whole test, so counts are cumulative. Table tests compare with the
    // number of lines before the row instead of expecting an absolute number.
    LogCapture m_log;
};

} // namespace

// With the second phase at 10, height 9 is the last one stamped by the clock and height 10 the
// first one stamped by the block's time.
TEST_F(ProcessZLTMTxTest, ApprovalCreatesAWitnessAddressRecordStampedByTheClockBeforeTheSecondPhase)
{
    UsePhases({.v2_height = 10});
    // Holds the clock at a value other than BLOCK_TIME for the rest of the test, which is what
    // lets the later approval show that the clock is no longer consulted.
    MockTimeScope clock{std::chrono::seconds{1'700'000'000}};
    MinerRegistryOverlay registry{m_store.db()};
    const CMutableTransaction approve{ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)})};
    Run(approve, 9, registry);

    const std::string miner{WitnessAddress(ZLTM_FIXTURE_MINER)};
    // The fields not set here keep their defaults, so the comparison also shows that a new
    // approval has no expiry and no suspension end.
    CMinerRecord expected;
    expected.address = miner;
    expected.status = static_cast<uint8_t>(MinerStatus::APPROVED);
    expected.registered_at = expected.approved_at = 1'700'000'000;
    EXPECT_EQ(registry.GetMiner(miner), expected);
    EXPECT_EQ(m_log.Count("[ZLTM] Approved miner " + miner + " via on-chain tx " + TxidOf(approve)), 1u);
    // Together with the exact match above, this shows that the approval writes one line and
    // nothing more.
    EXPECT_EQ(m_log.Count("[ZLTM]"), 1u);
    EXPECT_FALSE(m_store.db().GetMiner(miner)) << "the overlay holds the change until the block commits";

    // From the second phase on the block's time is used.
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 10, registry);
    // The mocked clock is still at 1'700'000'000 here, so 1'750'000'000 can only be the block's
    // time.
    EXPECT_EQ(registry.GetMiner(WitnessAddress(OTHER_MINER))->approved_at, BLOCK_TIME);
    EXPECT_EQ(registry.GetMiner(WitnessAddress(OTHER_MINER))->registered_at, BLOCK_TIME);
}

// Output scripts are recognised by their total length and a few fixed bytes, and the operations by
// height. The heights 9, 10, 19 and 21 lie around the phase starts at 10 and 20.
TEST_F(ProcessZLTMTxTest, OutputFormsAndOperationsByHeight)
{
    UsePhases({.v2_height = 10, .pq_height = 20});
    // Four tag bytes, one operation byte and a 20-byte key hash make 25 bytes, 0x19 as a push
    // length. Behind 6a 19 the script has 27 bytes, behind 6a 4c 19 it has 28.
    const std::string approve_data{"5a4c544d" "01" "4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d"};
    const std::string rotate_data{"5a4c544d" "05" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    struct Case {
        const char* what;
        CScript script;
        int height;
        bool changes;
    };
    // Cutting the hex at 48 digits drops the last byte of the key hash and leaves 26 bytes. Taking
    // substr(8) drops the tag, and substr(10) the tag and the operation, so a row can put its own
    // in front. The row with 6a 4c and the full 25 bytes has the right total of 27 but is refused
    // for its second byte, while ff in the same place is accepted. Op 7 is tried at 21, after both
    // phase starts, so that no phase still to come explains the refusal.
    const Case cases[]{
        {"27 bytes, direct push", HexScript("6a19" + approve_data), 9, true},
        {"28 bytes, OP_PUSHDATA1", HexScript("6a4c19" + approve_data), 9, true},
        {"27 bytes starting 6a 4c", HexScript("6a4c" + approve_data.substr(0, 50)), 9, false},
        {"26 bytes", HexScript("6a19" + approve_data.substr(0, 48)), 9, false},
        {"push length not compared", HexScript("6aff" + approve_data), 9, true},
        {"another tag", HexScript("6a19" "5a4c544e" + approve_data.substr(8)), 9, false},
        {"not OP_RETURN", HexScript("5119" + approve_data), 9, false},
        {"op 0", HexScript("6a19" "5a4c544d" "00" + approve_data.substr(10)), 9, false},
        {"op 7", HexScript("6a19" "5a4c544d" "07" + approve_data.substr(10)), 21, false},
        {"op 5 below the second phase", HexScript("6a19" + rotate_data), 9, false},
        {"op 5 at the second phase", HexScript("6a19" + rotate_data), 10, true},
        {"op 6 before the post-quantum phase", ZLTMPQKeyScript(ZLTQProofData("key2")), 19, false},
        {"op 3 without its value", ZLTMScript(ZLTM_SUSPEND, ZLTM_FIXTURE_MINER), 10, false},
    };
    for (const Case& c : cases) {
        // A new overlay for each row keeps one row's change from hiding or causing another's.
        MinerRegistryOverlay registry{m_store.db()};
        // The operations need something they could change. Without this record, the row with op 3
        // lacking its value would pass merely because the miner is unknown.
        registry.StoreMiner(MinerRecord(ZLTM_FIXTURE_MINER, MinerStatus::REVOKED));
        // A copy, not a reference, as the overlay is modified by the run and then compared with
        // this state.
        const MinerRegistryChanges before{registry.Changes()};
        Run(ZLTMTx({c.script}), c.height, registry);
        EXPECT_EQ(registry.Changes() != before, c.changes) << c.what;
    }
}

// Follows one overlay from height 9 to 10, so the authority read for a transaction has to include
// what earlier transactions put in the overlay.
TEST_F(ProcessZLTMTxTest, RotationAtTheSecondPhaseGovernsTheLaterTransactionsOfTheBlock)
{
    UsePhases({.v2_height = 10});
    MinerRegistryOverlay registry{m_store.db()};
    const std::string new_authority{WitnessAddress(NEW_AUTHORITY)};

    // Below the second phase op 5 is an ordinary output and a later output of the transaction applies.
    Run(ZLTMTx({ZLTMScript(ZLTM_ROTATE, NEW_AUTHORITY), ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 9, registry);
    // Without an entry in the registry the parameters' authority still applies, which is why the
    // next output of the same transaction could approve a miner.
    EXPECT_FALSE(registry.GetCurrentAuthority());
    EXPECT_TRUE(registry.GetMiner(WitnessAddress(OTHER_MINER)));

    const CMutableTransaction rotate{ZLTMTx({ZLTMScript(ZLTM_ROTATE, NEW_AUTHORITY)})};
    Run(rotate, 10, registry);
    // The entry pairs the new address with the block's time. The parameters are left as they are,
    // and the entry takes precedence over them from here on.
    EXPECT_EQ(registry.GetAuthorityEntry(), (MinerAuthorityEntry{new_authority, BLOCK_TIME}));
    EXPECT_EQ(m_log.Count("[ZLTM] Authority rotated to " + new_authority + " via on-chain tx " + TxidOf(rotate) + " (height=10)"), 1u);

    // Same height and same overlay as the rotation. The transaction spends the first authority's
    // coin, which was enough a moment ago.
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}), 10, registry);
    EXPECT_FALSE(registry.GetMiner(WitnessAddress(ZLTM_FIXTURE_MINER))) << "the old key no longer authorises";
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}, &NEW_AUTHORITY_COIN), 10, registry);
    EXPECT_TRUE(registry.GetMiner(WitnessAddress(ZLTM_FIXTURE_MINER)));
}

// A transaction carries out at most one operation. What matters is whether an output is recognised
// in form and operation, not whether it changes anything.
TEST_F(ProcessZLTMTxTest, OnlyTheFirstRecognisedOutputIsApplied)
{
    // The default phases put height 1 in the second phase already.
    MinerRegistryOverlay registry{m_store.db()};
    const std::string miner{WitnessAddress(ZLTM_FIXTURE_MINER)}, other{WitnessAddress(OTHER_MINER)};

    // Both outputs are valid approvals, so the missing second record comes from the stop after the
    // first one.
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER), ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 1, registry);
    EXPECT_TRUE(registry.GetMiner(miner));
    EXPECT_FALSE(registry.GetMiner(other));

    // An operation that finds nothing to do still ends the transaction.
    Run(ZLTMTx({ZLTMScript(ZLTM_SUSPEND, ZLTM_FIXTURE_MINER, 0), ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 1, registry);
    // A revocation of a key hash without a record: nothing to revoke, yet the approval behind it
    // is not reached.
    Run(ZLTMTx({ZLTMScript(ZLTM_REVOKE, FilledKeyHash(0x01)), ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 1, registry);
    // Checked once for both runs above, since either of them would have left the record behind.
    EXPECT_FALSE(registry.GetMiner(other));

    // A value-less op 3 is passed over, so the next output is looked at.
    Run(ZLTMTx({ZLTMScript(ZLTM_SUSPEND, ZLTM_FIXTURE_MINER), ZLTMScript(ZLTM_APPROVE, OTHER_MINER)}), 1, registry);
    EXPECT_TRUE(registry.GetMiner(other));
    // Neither the suspension with value 0 nor the one without a value touched the first miner.
    EXPECT_EQ(registry.GetMiner(miner)->status, static_cast<uint8_t>(MinerStatus::APPROVED));
}

// The check needs a spent coin whose script holds the authority's key hash. The authority's text
// may use either key-hash form and any network's prefix, because what is compared is the hash
// inside.
TEST_F(ProcessZLTMTxTest, AuthorityIsProvenByACoinOfItsKeyHashInEitherScriptForm)
{
    const std::string legacy_text{EncodeDestination(PKHash{ZLTM_FIXTURE_AUTHORITY})};
    // The encoding follows the selected network, so the lambda switches to main and back at once;
    // left on main, the addresses made later in the test would have another prefix.
    const std::string main_text{[] {
        SelectChainParams(ChainType::MAIN);
        std::string text{EncodeDestination(WitnessV0KeyHash{ZLTM_FIXTURE_AUTHORITY})};
        SelectChainParams(ChainType::REGTEST);
        return text;
    }()};
    // Holds the same 20 bytes as the authority's key hash under another address type, so the type
    // alone causes the refusal.
    const std::string script_hash_text{EncodeDestination(ScriptHash{ZLTM_FIXTURE_AUTHORITY})};
    const COutPoint witness_coin{ZLTMFixtureOutpoints()[0]};
    // An outpoint that is in no view, so the owner of the coin cannot be determined.
    const COutPoint missing_coin{Txid::FromUint256(TaggedHash(0xb9)), 0};
    struct Case {
        const char* what;
        std::optional<std::string> authority;
        const COutPoint* coin;
        bool applies;
    };
    const Case cases[]{
        {"witness key-hash coin", std::nullopt, &witness_coin, true},
        {"key-hash coin", std::nullopt, &AUTHORITY_LEGACY_COIN, true},
        {"authority given as a key-hash address", legacy_text, &witness_coin, true},
        {"another key's coin", std::nullopt, &STRANGER_COIN, false},
        {"no coin", std::nullopt, &missing_coin, false},
        {"empty authority text", "", &witness_coin, false},
        {"another network's text", main_text, &witness_coin, true},
        {"script-hash authority", script_hash_text, &witness_coin, false},
    };
    for (const Case& c : cases) {
        UsePhases({.authority = c.authority});
        MinerRegistryOverlay registry{m_store.db()};
        // Taken per row because m_log still holds the lines of the rows before.
        const size_t lines_before{m_log.lines().size()};
        Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}, c.coin), 1, registry);
        EXPECT_EQ(registry.GetMiner(WitnessAddress(ZLTM_FIXTURE_MINER)).has_value(), c.applies) << c.what;
        EXPECT_EQ(m_log.lines().size(), lines_before + (c.applies ? 1 : 0)) << c.what << ": refusals are silent";
    }

    // A coin already spent in the view proves nothing.
    UsePhases({});
    // Done last, since it changes the view for the rest of the test. The parameters were reset
    // just before: the last row left a script-hash authority in place, which would have refused
    // the transaction by itself.
    m_view.SpendOutput(witness_coin);
    MinerRegistryOverlay registry{m_store.db()};
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}, &witness_coin), 1, registry);
    EXPECT_TRUE(registry.Changes().empty());
}

// Walks one record through its states, each step starting from what the previous one left, so the
// order of the runs matters.
TEST_F(ProcessZLTMTxTest, SuspensionRenewalRevocationAndReapproval)
{
    MinerRegistryOverlay registry{m_store.db()};
    const std::string miner{WitnessAddress(ZLTM_FIXTURE_MINER)};
    // Stored directly in the overlay with an expiry, so the first steps have something they could
    // wrongly change.
    registry.StoreMiner(MinerRecord(ZLTM_FIXTURE_MINER, MinerStatus::APPROVED, 1'900'000'000));
    // Returns the transaction's id because the log lines end with it; the same script gives the
    // same id again.
    auto run = [&](const CScript& script) {
        const CMutableTransaction tx{ZLTMTx({script})};
        Run(tx, 1, registry);
        return TxidOf(tx);
    };
    // Dereferences the lookup without a check, so it may be called only while the miner has a
    // record. No operation in this test removes it.
    auto record = [&] { return *registry.GetMiner(miner); };

    // A suspension end has to be positive: 0 and -5 leave the record as it was, and the count
    // below shows that they are not logged either.
    for (int64_t not_positive : {int64_t{0}, int64_t{-5}}) {
        run(ZLTMScript(ZLTM_SUSPEND, ZLTM_FIXTURE_MINER, not_positive));
        EXPECT_EQ(record(), MinerRecord(ZLTM_FIXTURE_MINER, MinerStatus::APPROVED, 1'900'000'000)) << not_positive;
    }
    EXPECT_EQ(m_log.Count("[ZLTM]"), 0u);

    std::string txid{run(ZLTMScript(ZLTM_SUSPEND, ZLTM_FIXTURE_MINER, 1'800'000'000))};
    EXPECT_EQ(record().status, static_cast<uint8_t>(MinerStatus::SUSPENDED));
    EXPECT_EQ(record().suspended_until, 1'800'000'000);
    EXPECT_EQ(m_log.Count("[ZLTM] Suspended miner " + miner + " until 1800000000 via on-chain tx " + txid), 1u);

    // Unlike a suspension, a renewal accepts 0. It replaces the earlier expiry of 1'900'000'000
    // and is stored and logged as it is.
    txid = run(ZLTMScript(ZLTM_RENEW, ZLTM_FIXTURE_MINER, 0));
    EXPECT_EQ(record().expires_at, 0);
    EXPECT_EQ(record().status, static_cast<uint8_t>(MinerStatus::SUSPENDED)) << "a renewal leaves the status";
    EXPECT_EQ(m_log.Count("[ZLTM] Renewed miner " + miner + " (expires 0) via on-chain tx " + txid), 1u);

    // Sets an expiry other than 0 again, so the re-approval below can be seen to keep it; an
    // expiry of 0 would look the same as a cleared one.
    run(ZLTMScript(ZLTM_RENEW, ZLTM_FIXTURE_MINER, 1'950'000'000));
    txid = run(ZLTMScript(ZLTM_REVOKE, ZLTM_FIXTURE_MINER));
    EXPECT_EQ(record().status, static_cast<uint8_t>(MinerStatus::REVOKED));
    EXPECT_EQ(m_log.Count("[ZLTM] Revoked miner " + miner + " via on-chain tx " + txid), 1u);

    run(ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER));
    // registered_at stays at 1'600'000'000 from the start of the test, while approved_at becomes
    // the block's time because height 1 is in the second phase.
    CMinerRecord reapproved{MinerRecord(ZLTM_FIXTURE_MINER, MinerStatus::APPROVED, 1'950'000'000)};
    reapproved.approved_at = BLOCK_TIME;
    reapproved.suspended_until = 1'800'000'000;
    EXPECT_EQ(record(), reapproved) << "a re-approval keeps the expiry and the suspension end";

    // Revoke, suspend and renew of a miner without a record do nothing, silently.
    const size_t lines_before{m_log.lines().size()};
    run(ZLTMScript(ZLTM_REVOKE, OTHER_MINER));
    run(ZLTMScript(ZLTM_SUSPEND, OTHER_MINER, 1'800'000'000));
    run(ZLTMScript(ZLTM_RENEW, OTHER_MINER, 1'800'000'000));
    EXPECT_FALSE(registry.GetMiner(WitnessAddress(OTHER_MINER)));
    // The overall number of lines is compared, so a line with another prefix would be noticed too.
    EXPECT_EQ(m_log.lines().size(), lines_before);
}

// From height 20 a transaction needs the authority's coin and also a proof under the key in force,
// which is the registry's key if there is one and otherwise the parameters' key.
TEST_F(ProcessZLTMTxTest, PostQuantumPhaseNeedsAProofUnderTheCurrentKey)
{
    UsePhases({.pq_height = 20, .pq_key = ZLTQProofData("key1")});
    const CScript approve{ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)};
    const std::string miner{WitnessAddress(ZLTM_FIXTURE_MINER)};
    {
        MinerRegistryOverlay registry{m_store.db()};
        const CMutableTransaction unproven{ZLTMTx({approve})};
        // The coin check passes here, so the missing proof is what stops the transaction, and this
        // refusal is logged.
        Run(unproven, 20, registry);
        EXPECT_TRUE(registry.Changes().empty());
        EXPECT_EQ(m_log.Count("[ZLTM] tx " + TxidOf(unproven) + " ignored: missing or invalid post-quantum authority proof (height=20)"), 1u);
        // The very same transaction one block below the start of the phase.
        Run(unproven, 19, registry);
        EXPECT_TRUE(registry.GetMiner(miner)) << "no proof is needed before the post-quantum height";
    }
    {
        MinerRegistryOverlay registry{m_store.db()};
        // Run on its own overlay, so the approval cannot come from the run at height 19.
        Run(ProvenTx(approve, "approve_by_key1"), 20, registry);
        EXPECT_TRUE(registry.GetMiner(miner));
    }

    // Op 6 installs key2: the same approval proven by key1 no longer counts, by key2 it does.
    MinerRegistryOverlay registry{m_store.db()};
    // One byte more than the 64 of a key. With four tag bytes and the operation byte the push has
    // 70 bytes instead of 69, and since the proof is made for this longer script, the length is
    // what stops it.
    std::vector<unsigned char> long_key{ZLTQProofData("key2")};
    long_key.push_back(0);
    Run(ProvenTx(ZLTMPQKeyScript(long_key), "pqkey_long_by_key1"), 20, registry);
    EXPECT_TRUE(registry.Changes().empty()) << "a proven op 6 needs a push of exactly 69 bytes";
    EXPECT_EQ(m_log.Count("[ZLTM] Post-quantum authority key rotated"), 0u);
    // The change to key2 is proven by key1, the key in force before it.
    const CMutableTransaction rotate{ProvenTx(ZLTMPQKeyScript(ZLTQProofData("key2")), "pqkey_by_key1")};
    Run(rotate, 20, registry);
    EXPECT_EQ(registry.GetPQKeyEntry(), (MinerPQKeyEntry{ZLTQProofData("key2"), BLOCK_TIME}));
    EXPECT_EQ(m_log.Count("[ZLTM] Post-quantum authority key rotated via on-chain tx " + TxidOf(rotate) + " (height=20)"), 1u);

    // The transaction accepted in the block above, unchanged, so the refusal comes from the new
    // key alone.
    const CMutableTransaction by_old_key{ProvenTx(approve, "approve_by_key1")};
    Run(by_old_key, 20, registry);
    EXPECT_FALSE(registry.GetMiner(miner));
    EXPECT_EQ(m_log.Count("[ZLTM] tx " + TxidOf(by_old_key) + " ignored: missing or invalid post-quantum authority proof (height=20)"), 1u);
    Run(ProvenTx(approve, "approve_by_key2"), 20, registry);
    EXPECT_TRUE(registry.GetMiner(miner));
}

// Without a key there is nothing to check a proof against, so even the authority's own
// transactions are passed over. They get a log line of their own, unlike those of strangers.
TEST_F(ProcessZLTMTxTest, PostQuantumPhaseWithoutAKeyIgnoresAuthorisedTransactions)
{
    UsePhases({.pq_height = 20});
    MinerRegistryOverlay registry{m_store.db()};
    // The proof is good under key1, so the missing key is the one thing in the way, as the last
    // run of the test confirms.
    const CMutableTransaction proven{ProvenTx(ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER), "approve_by_key1")};
    Run(proven, 20, registry);
    EXPECT_TRUE(registry.Changes().empty());
    EXPECT_EQ(m_log.Count("[ZLTM] tx " + TxidOf(proven) + " ignored: no post-quantum authority key at height 20"), 1u);

    // The authority check comes first: a stranger's transaction is passed over without a line.
    Run(ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}, &STRANGER_COIN), 20, registry);
    // Still the one line from the run before; a line for the stranger's transaction would make it
    // two.
    EXPECT_EQ(m_log.Count("[ZLTM]"), 1u);

    // A key held by the registry stands in for the missing parameter.
    registry.SetCurrentPQAuthorityKey(ZLTQProofData("key1"), BLOCK_TIME);
    Run(proven, 20, registry);
    EXPECT_TRUE(registry.GetMiner(WitnessAddress(ZLTM_FIXTURE_MINER)));
}

// Each network's own built-in authority approves miners there; the test networks' texts carry the
// main network's prefix.
TEST_F(ProcessZLTMTxTest, EachNetworksBuiltInAuthorityApprovesMinersThere)
{
    for (const ChainType network : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        SCOPED_TRACE(ChainTypeName(network));
        SelectChainParams(network);
        // Refers to the parameters of the selected network, so it is used only until the next
        // selection.
        const Consensus::Params& consensus{GetChainParams().consensus};
        const CTxDestination authority{DecodeAuthorityDestination(consensus.minerAuthorityAddress)};
        // Stops the test if the built-in text is not a witness key-hash address, since the coin
        // below is built from it.
        ASSERT_TRUE(std::holds_alternative<WitnessV0KeyHash>(authority));
        const COutPoint authority_coin{Txid::FromUint256(TaggedHash(0xc1)), 0};
        // A view of its own, because m_view holds coins of the fixture's authority and not of this
        // network's.
        CCoinsViewCache view{&CoinsViewEmpty::Get()};
        view.InsertCoin(authority_coin, Coin{CTxOut{COIN, GetScriptForDestination(authority)}, 1, false}, false);
        view.InsertCoin(STRANGER_COIN, Coin{CTxOut{COIN, GetScriptForDestination(WitnessV0KeyHash{OTHER_MINER})}, 1, false}, false);
        for (const COutPoint* coin : {&authority_coin, &STRANGER_COIN}) {
            MinerRegistryOverlay registry{m_store.db()};
            // Calls ProcessZLTMTx directly, as Run would use the fixture's regtest parameters and
            // its view.
            ProcessZLTMTx(CTransaction{ZLTMTx({ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)}, coin)}, view, consensus, 1, BLOCK_TIME, registry);
            // The coins are told apart by pointer: the approval has to succeed for the authority's
            // coin and fail for the stranger's.
            EXPECT_EQ(registry.GetMiner(WitnessAddress(ZLTM_FIXTURE_MINER)).has_value(), coin == &authority_coin);
        }
    }
    SelectChainParams(ChainType::REGTEST);
}

// The decoder accepts both key-hash forms whichever network encoded them, and returns
// CNoDestination for other address types and for damaged or empty text.
TEST(DecodeAuthorityDestination, ReadsKeyHashTextsWithAnyNetworksPrefix)
{
    const uint160 key_hash{FilledKeyHash(0x5c)};
    // Leaves its network selected, so regtest is selected again once the texts are made.
    const auto text_on = [](ChainType network, const CTxDestination& dest) {
        SelectChainParams(network);
        return EncodeDestination(dest);
    };
    const std::string main_witness{text_on(ChainType::MAIN, WitnessV0KeyHash{key_hash})};
    const std::string regtest_witness{text_on(ChainType::REGTEST, WitnessV0KeyHash{key_hash})};
    const std::string test_witness{text_on(ChainType::TESTNET, WitnessV0KeyHash{key_hash})};
    const std::string test4_witness{text_on(ChainType::TESTNET4, WitnessV0KeyHash{key_hash})};
    const std::string signet_witness{text_on(ChainType::SIGNET, WitnessV0KeyHash{key_hash})};
    const std::string main_legacy{text_on(ChainType::MAIN, PKHash{key_hash})};
    const std::string test_legacy{text_on(ChainType::TESTNET4, PKHash{key_hash})};
    const std::vector<unsigned char> output_key(XOnlyPubKey::size(), 0x02);
    const std::string main_taproot{text_on(ChainType::MAIN, WitnessV1Taproot{XOnlyPubKey{output_key}})};
    const std::string test_script_hash{text_on(ChainType::TESTNET, ScriptHash{key_hash})};
    SelectChainParams(ChainType::REGTEST);
    // If both networks gave the same text, reading it on either one would show nothing about
    // prefixes.
    ASSERT_NE(main_witness, regtest_witness);
    std::string bad_checksum{main_witness};
    // Swaps the last character for another one of the Bech32 alphabet, and always a different one:
    // a final q becomes p, anything else becomes q. The checksum then fails although the
    // characters remain valid.
    bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';

    // Read the same from any active network.
    for (const ChainType active : {ChainType::MAIN, ChainType::REGTEST}) {
        SelectChainParams(active);
        for (const std::string& text : {main_witness, regtest_witness, test_witness, test4_witness, signet_witness}) {
            EXPECT_EQ(DecodeAuthorityDestination(text), CTxDestination{WitnessV0KeyHash{key_hash}}) << text;
        }
        for (const std::string& text : {main_legacy, test_legacy}) {
            EXPECT_EQ(DecodeAuthorityDestination(text), CTxDestination{PKHash{key_hash}}) << text;
        }
        // The first two are well-formed addresses refused for their type, the others cannot be
        // read at all.
        for (const std::string& text : {main_taproot, test_script_hash, bad_checksum, std::string{}}) {
            EXPECT_EQ(DecodeAuthorityDestination(text), CTxDestination{CNoDestination{}}) << "'" << text << "'";
        }
    }
    SelectChainParams(ChainType::REGTEST);
}
