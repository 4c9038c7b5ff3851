// The registry's local RPCs (registerminer, listminers, getminerinfo, getminerregistrystats) and the
// group's table, on the real JSON-RPC server with the registry opened in the temporary data
// directory; chain records come from committed made-up blocks or from connected blocks.
#include <rpc/minerregistry.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <minerregistry.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <zltmtx.h>
#include <test/script/raw_signer.h>
#include <test/util/authority_chain.h>
#include <test/util/lent_chainman.h>
#include <test/util/miner_registry_db.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/zltm_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

// The text Outcome builds for the closed-registry error, so it can be compared with a whole reply.
const std::string NOT_OPEN{"-32603: Miner registry database not initialised"};
// The order matters: GetKeys is compared with this list as a whole, so moving a field in the reply
// fails the test just as dropping one does.
const std::vector<std::string> RECORD_KEYS{"address", "kyc_id", "display_name", "status", "registered_at", "approved_at", "expires_at", "suspended_until"};

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    // Error and result are folded into one string so that a table row can expect either. An error
    // starts with its negative code, a record with an opening brace, and the concurrency test
    // tells them apart by that.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

std::string Params(const std::vector<std::string>& args)
{
    // Every argument becomes a JSON string, which suits the commands called here; a command with a
    // numeric argument would need its parameters built another way.
    UniValue params{UniValue::VARR};
    for (const std::string& arg : args) params.PushBack(arg);
    return params.Write();
}

std::string Repeated(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A record as the chain would leave it, with no KYC reference, name or registration time set. The
// fixed approval time of 50 lies before the mock times used with these records.
CMinerRecord ChainRecord(const std::string& address, MinerStatus status, int64_t expires_at = 0, int64_t suspended_until = 0)
{
    CMinerRecord record;
    record.address = address;
    record.status = static_cast<uint8_t>(status);
    record.approved_at = 50;
    record.expires_at = expires_at;
    record.suspended_until = suspended_until;
    return record;
}

class MinerRegistryRPCTest : public RPCServerFixture
{
protected:
    // The base fixture gets both the function that registers the group and the one that returns
    // its table.
    MinerRegistryRPCTest() : RPCServerFixture{&RegisterMinerRegistryRPCCommands, &MinerRegistryRPCCommands} {}

    void SetUp() override
    {
        RPCServerFixture::SetUp();
        SelectChainParams(ChainType::REGTEST);
    }
    // The registry's files lie in the fixture's directory, so the registry is closed before the
    // base class tears down. The chain selection, being process-wide, goes back to MAIN last.
    void TearDown() override
    {
        g_miner_registry.reset();
        RPCServerFixture::TearDown();
        SelectChainParams(ChainType::MAIN);
    }

    // Opened on disk in the fixture's network directory, unlike the in-memory registries of the
    // helper tests.
    void OpenRegistry() { InitMinerRegistryDB(NetDir(), /*in_memory=*/false); }
    // Dereferences the global pointer, so OpenRegistry must have run first.
    CMinerRegistryDB& Registry() { return *GetMinerRegistryDB(); }
    void StoreChainRecords(const std::vector<CMinerRecord>& records)
    {
        // Goes through a block's overlay rather than registerminer, because the RPC can create
        // pending records only, and these tests need approved, revoked and suspended ones.
        CommitRegistryBlock(Registry(), [&](MinerRegistryOverlay& overlay) {
            for (const CMinerRecord& record : records) overlay.UpdateMiner(record);
        });
    }

    // Takes the plain dispatch path and returns errors as text. Ok, used by the helpers below, is
    // for calls that must succeed. Without a context argument the command sees an empty std::any.
    static std::string Call(const std::string& method, const std::vector<std::string>& args, const std::any& context = {})
    {
        return Outcome(Dispatch(method, Params(args), context));
    }
    UniValue Register(const std::string& address, const std::string& kyc_id = "KYC-1", const std::string& name = "Miner One") const
    {
        return Ok("registerminer", Params({address, kyc_id, name}));
    }
    /** The addresses listminers gives for the filter (none: no argument), in order. */
    std::vector<std::string> Listed(const std::vector<std::string>& filter = {}) const
    {
        std::vector<std::string> addresses;
        const UniValue list{Ok("listminers", Params(filter))};
        // Keeps the order of the reply, so a comparison with this list also checks the sorting.
        for (const UniValue& record : list.GetValues()) addresses.push_back(record["address"].GetStr());
        return addresses;
    }
    // Witness address of a key hash made from one fill byte, so different fills give different
    // miners and no private key is needed.
    static std::string Witness(unsigned char fill) { return EncodeDestination(WitnessV0KeyHash{FilledKeyHash(fill)}); }
};

} // namespace

TEST_F(MinerRegistryRPCTest, EveryCallFailsFirstWhileTheRegistryIsClosed)
{
    ASSERT_EQ(GetMinerRegistryDB(), nullptr);
    // Each of these calls also has a bad argument: empty texts, a filter in the wrong case, an
    // unknown address. Had the arguments been checked first, a different error would come back.
    EXPECT_EQ(Call("registerminer", {"", "", ""}), NOT_OPEN);
    EXPECT_EQ(Call("listminers", {"Approved"}), NOT_OPEN);
    EXPECT_EQ(Call("getminerinfo", {"unknown"}), NOT_OPEN);
    // Without any node context too: the guard comes before the chain is read.
    EXPECT_EQ(Call("getminerregistrystats", {}), NOT_OPEN);
    // The same refusal by way of Wire, the path that carries a request as text.
    EXPECT_EQ(Wire("listminers", R"(["Approved"])")["error"]["message"].GetStr(), "Miner registry database not initialised");
}

TEST_F(MinerRegistryRPCTest, RegisterminerChecksInOrderAndStoresTheTextAsGiven)
{
    OpenRegistry();
    // Fixes the clock, so that registered_at can be compared as the exact number 1765000000 in the
    // record text below.
    const MockTimeScope time{std::chrono::seconds{1'765'000'000}};
    const std::string witness{Witness(0x31)}, taken{Witness(0x32)}, revoked{Witness(0x33)}, chain_only{Witness(0x34)};
    // The key hash of witness under the main network's prefix, so the network is the one thing
    // wrong with it.
    const std::string main_network{EncodeDestination(WitnessV0KeyHash{FilledKeyHash(0x31)}, *CChainParams::Main())};
    const std::string kyc64(64, 'k'), name128(128, 'n');
    // 43 characters of three bytes each: 129 bytes.
    const std::string euros43{Repeated("\xe2\x82\xac", 43)};
    // The three kinds of existing record: one registered locally here, and one revoked and one
    // approved that came from the chain alone.
    Register(taken);
    StoreChainRecords({ChainRecord(revoked, MinerStatus::REVOKED), ChainRecord(chain_only, MinerStatus::APPROVED)});

    struct Case {
        std::string address, kyc_id, name, expected;
    };
    // Most rows break several rules at once, so the message shows which check ran first: address,
    // then kyc_id, then display_name, then the duplicate. The row with taken and two empty texts,
    // for instance, must complain about kyc_id although the name and the duplicate are wrong too.
    const std::vector<Case> cases{
        {"", "", "", "-8: address must not be empty"},
        {main_network, "", "", "-5: address is not a valid Zeltar address for this network"},
        {"xyz", "k", "n", "-5: address is not a valid Zeltar address for this network"},
        {taken, "", "", "-8: kyc_id must be 1-64 characters"},
        {witness, std::string(65, 'k'), "", "-8: kyc_id must be 1-64 characters"},
        {taken, kyc64, "", "-8: display_name must be 1-128 characters"},
        {witness, kyc64, euros43, "-8: display_name must be 1-128 characters"},
        {witness, "k", name128 + "n", "-8: display_name must be 1-128 characters"},
        {taken, kyc64, name128, "-8: Address is already registered"},
        {revoked, "k", "n", "-8: Address is already registered"},
        {chain_only, "k", "n", "-8: Address is already registered"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call("registerminer", {c.address, c.kyc_id, c.name}), c.expected) << c.address << " " << c.kyc_id.size() << " " << c.name.size();
    }
    // The three are taken, revoked and chain_only; witness was refused three times and must not
    // appear. The argument -1 lists records of any status.
    EXPECT_EQ(Registry().ListMiners(-1).size(), 3U) << "a failed call stores nothing";

    // Limits are bytes: 64 and 128 pass, 42 three-byte characters and two more bytes too.
    const UniValue record{Register(witness, kyc64, Repeated("\xe2\x82\xac", 42) + "ab")};
    // 42 characters of three bytes are 126 bytes, and the two letters bring the name to exactly
    // 128.
    EXPECT_EQ(record.GetKeys(), RECORD_KEYS);
    // The complete text fixes field order, number format and the zeros of the unset times, and
    // shows that the multi-byte characters come back unescaped.
    EXPECT_EQ(record.Write(), R"({"address":")" + witness + R"(","kyc_id":")" + kyc64 + R"(","display_name":")" + Repeated("\xe2\x82\xac", 42) +
                                  R"(ab","status":"pending","registered_at":1765000000,"approved_at":0,"expires_at":0,"suspended_until":0})");
    EXPECT_EQ(Register(Witness(0x35), "k", name128)["display_name"].GetStr(), name128);

    // Any address kind, kept exactly as written: the upper-case bech32 text is another key.
    const CScript script{CScript() << OP_TRUE};
    // A script hash and a taproot output name no single key hash, so ParseKeyHashAddress would
    // refuse them; registration takes them all the same.
    const std::string script_hash{EncodeDestination(ScriptHash{script})};
    const std::string taproot{EncodeDestination(WitnessV1Taproot{XOnlyPubKey{CPubKey{RawSigner{0x36}.PubKey()}}})};
    std::string upper_taproot{taproot};
    // Bech32 text may be wholly upper case, so the result still decodes to the same output. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper_taproot) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& address : {script_hash, upper_taproot}) {
        EXPECT_EQ(Register(address)["address"].GetStr(), address);
        EXPECT_EQ(Ok("getminerinfo", Params({address}))["address"].GetStr(), address);
    }
    // The taproot address was stored in upper case only. The lookup compares text, not the decoded
    // destination, so the lower-case form finds nothing.
    EXPECT_EQ(Call("getminerinfo", {taproot}), "-5: Address not found in registry: " + taproot);
}

TEST_F(MinerRegistryRPCTest, ConcurrentRegistrationsOfOneAddressStoreOneRecord)
{
    OpenRegistry();
    const std::string address{Witness(0x39)};
    // Sized before any thread starts, so the elements never move, and each thread writes to its
    // own one; no lock is needed for the results.
    std::vector<std::string> outcomes(8);
    {
        // A jthread joins when destroyed, so the closing brace waits for all eight callers before
        // the outcomes are read.
        std::vector<std::jthread> callers;
        for (std::string& outcome : outcomes) {
            callers.emplace_back([&] { outcome = Outcome(Wire("registerminer", Params({address, "KYC", "Name"}))); });
        }
    }
    int stored{0};
    for (const std::string& outcome : outcomes) {
        // A stored record comes back as a JSON object and so starts with a brace, while an error
        // starts with its code.
        if (outcome.starts_with("{")) {
            ++stored;
        } else {
            // Which of the two errors a losing call gets depends on timing, so both are accepted;
            // a second success is not.
            EXPECT_TRUE(outcome == "-8: Address is already registered" || outcome == "-32603: Failed to store registration record") << outcome;
        }
    }
    EXPECT_EQ(stored, 1);
    // Checked in the registry as well as in the replies, since eight answers alone would not show
    // what was stored.
    EXPECT_EQ(Registry().ListMiners(-1).size(), 1U);
}

TEST_F(MinerRegistryRPCTest, ListingOrderFilterAndTheEffectiveStatusEverywhere)
{
    OpenRegistry();
    // The clock goes to 100, 300 and then back to 200, so registration order differs from time
    // order. The listing must be newest first: 0x43 at 300, 0x42 at 200, 0x41 at 100.
    MockTimeScope time{std::chrono::seconds{100}};
    Register(Witness(0x41));
    time.Set(std::chrono::seconds{300});
    Register(Witness(0x43));
    time.Set(std::chrono::seconds{200});
    Register(Witness(0x42));
    EXPECT_EQ(Listed(), (std::vector<std::string>{Witness(0x43), Witness(0x42), Witness(0x41)}));
    // The word all gives the same list, in the same order, as leaving the filter out.
    EXPECT_EQ(Listed({"all"}), Listed());
    // The filter is case-sensitive, so a capital letter makes it an unknown status.
    EXPECT_EQ(Call("listminers", {"Approved"}), "-8: status must be: pending|approved|revoked|suspended|all");

    const std::string expiring{Witness(0x51)}, open_suspension{Witness(0x52)}, ended_suspension{Witness(0x53)}, odd{Witness(0x54)};
    CMinerRecord odd_record{ChainRecord(odd, MinerStatus::APPROVED)};
    // A status byte that reads as no named status. The record is still stored and listed, and its
    // status is reported as "unknown".
    odd_record.status = 9;
    StoreChainRecords({ChainRecord(expiring, MinerStatus::APPROVED, /*expires_at=*/1'000),
                       ChainRecord(open_suspension, MinerStatus::SUSPENDED, 0, /*suspended_until=*/0),
                       ChainRecord(ended_suspension, MinerStatus::SUSPENDED, /*expires_at=*/900, /*suspended_until=*/950), odd_record});
    ConnectFixture fixture;
    // Only getminerregistrystats needs this chain. The listing and lookup calls of this test work
    // with an empty context.
    LentChainman lent{fixture.chain.chainman()};
    const auto status_of{[&](const std::string& address) { return Ok("getminerinfo", Params({address}))["status"].GetStr(); }};

    // At 940 the first record has not reached its expiry of 1,000. The ended suspension still runs
    // until 950, and its earlier expires_at of 900 does not turn it into a revoked one.
    time.Set(std::chrono::seconds{940});
    EXPECT_EQ(Listed({"approved"}), std::vector<std::string>{expiring});
    EXPECT_EQ(status_of(ended_suspension), "suspended");

    // Both limits are reached here. An expiry counts from its very second, so expiring reads as
    // revoked at exactly 1,000, though its stored status is still approved. The suspension that
    // ended at 950 reads as approved, whatever its expires_at of 900.
    time.Set(std::chrono::seconds{1'000});
    EXPECT_EQ(Listed({"revoked"}), std::vector<std::string>{expiring});
    EXPECT_EQ(Listed({"approved"}), std::vector<std::string>{ended_suspension});
    // A suspended_until of 0 means no end date, not a suspension that is already over.
    EXPECT_EQ(Listed({"suspended"}), std::vector<std::string>{open_suspension});
    // Pending records have no expiry of their own here, so the three local registrations stay
    // pending at any clock time.
    EXPECT_EQ(Listed({"pending"}).size(), 3U);
    EXPECT_EQ(status_of(expiring), "revoked");
    EXPECT_EQ(status_of(ended_suspension), "approved");
    EXPECT_EQ(status_of(odd), "unknown");

    // This time is beyond the signed 32-bit range of 2,147,483,647, so a narrower time type would
    // show. The open suspension must still hold.
    time.Set(std::chrono::seconds{4'000'000'000});
    EXPECT_EQ(status_of(open_suspension), "suspended");
    // The counts use the effective status, like the filter and the lookup, not the stored byte.
    const UniValue counts{Dispatch("getminerregistrystats", "[]", lent.Context())["result"]};
    // Three local registrations and four chain records make seven, but the four groups add up to 3
    // + 1 + 1 + 1 = 6. The record with status 9 counts in the total and in no group.
    EXPECT_EQ(counts["total"].GetInt<int>(), 7);
    EXPECT_EQ(counts["pending"].GetInt<int>(), 3);
    EXPECT_EQ(counts["approved"].GetInt<int>(), 1);
    EXPECT_EQ(counts["revoked"].GetInt<int>(), 1);
    EXPECT_EQ(counts["suspended"].GetInt<int>(), 1);
}

TEST_F(MinerRegistryRPCTest, StatisticsOfTheChainParametersAndTheActiveAuthorityKeys)
{
    ConnectFixture fixture;
    LentChainman lent{fixture.chain.chainman()};
    // Reads the statistics afresh on each use, so the same lambda shows the effect of changed
    // parameters and of committed rotations.
    const auto stats{[&] {
        const UniValue reply{Dispatch("getminerregistrystats", "[]", lent.Context())};
        EXPECT_TRUE(reply["error"].IsNull()) << reply.Write();
        return reply["result"];
    }};
    const std::string parameter_authority{GetChainParams().consensus.minerAuthorityAddress};
    // With no authority in the parameters, comparing the two address fields would prove little, so
    // the test stops here.
    ASSERT_FALSE(parameter_authority.empty());

    OpenRegistry();
    const UniValue empty{stats()};
    // No pq_authority_pubkey at this point: the field appears only when a key is active, and
    // neither the parameters nor the registry has one yet.
    EXPECT_EQ(empty.GetKeys(), (std::vector<std::string>{"total", "approved", "pending", "revoked", "suspended", "enforcement_height",
                                                         "authority_address", "active_authority_address", "zltm_pq_height"}));
    EXPECT_EQ(empty.Write(), R"({"total":0,"approved":0,"pending":0,"revoked":0,"suspended":0,"enforcement_height":1000,"authority_address":")" +
                                 parameter_authority + R"(","active_authority_address":")" + parameter_authority + R"(","zltm_pq_height":-1})");
    node::NodeContext without_chainman;
    // The registry is open now, so the call gets past that guard and fails at the missing
    // chainstate manager instead.
    EXPECT_EQ(Outcome(Dispatch("getminerregistrystats", "[]", std::any{&without_chainman})), "-32603: Node chainman not found");

    // Parameters that set a post-quantum height and key.
    const std::string parameter_key(128, 'a');
    // The options are read while the parameters are built, so all three must be set before
    // SelectChainParams runs again.
    globalArgs.ForceSetOption("-testzltmpqheight", "250");
    globalArgs.ForceSetOption("-testminerauthoritypqpubkey", std::string(128, 'A'));
    globalArgs.ForceSetOption("-testminerregistryheight", "7");
    SelectChainParams(ChainType::REGTEST);
    const UniValue with_key{stats()};
    EXPECT_EQ(with_key.GetKeys().back(), "pq_authority_pubkey");
    // The option was given in capitals and the reply is in lower case: the key is kept as 64 bytes
    // and written out as hex again.
    EXPECT_EQ(with_key["pq_authority_pubkey"].GetStr(), parameter_key);
    EXPECT_EQ(with_key["zltm_pq_height"].GetInt<int>(), 250);
    EXPECT_EQ(with_key["enforcement_height"].GetInt<int>(), 7);

    // Rotations on chain (regtest recognises them from height 0): the active fields follow, the parameter stays.
    const std::string rotated{Witness(0x71)};
    const std::vector<unsigned char> rotated_key(64, 0x5c);
    // Both rotations go into one committed block. The next call must see them without a new
    // selection of the parameters.
    CommitRegistryBlock(Registry(), [&](MinerRegistryOverlay& overlay) {
        overlay.SetCurrentAuthority(rotated, 1'000);
        overlay.SetCurrentPQAuthorityKey(rotated_key, 1'000);
    });
    const UniValue after{stats()};
    // The bootstrap address keeps reporting the parameter, so an operator can still tell it from
    // the authority now in force.
    EXPECT_EQ(after["authority_address"].GetStr(), parameter_authority);
    EXPECT_EQ(after["active_authority_address"].GetStr(), rotated);
    // The stored key replaces the one given by the option; 64 bytes of 0x5c are written as "5c" 64
    // times.
    EXPECT_EQ(after["pq_authority_pubkey"].GetStr(), Repeated("5c", 64));
}

TEST_F(MinerRegistryRPCTest, ARegistrationStaysLocalUntilTheApprovalIsConnected)
{
    OpenRegistry();
    // The chain connects its blocks to the same registry the RPCs read, so an approval that is
    // mined shows in the next call.
    AuthorityChain chain{GetMinerRegistryDB()};
    // Starts a thousand seconds after the tip's own time, so the mocked clock is ahead of the
    // existing blocks.
    const int64_t start{int64_t{chain.fixture.tip->nTime} + 1'000};
    MockTimeScope time{std::chrono::seconds{start}};
    const uint160 applicant{FilledKeyHash(0x81)}, miner{FilledKeyHash(0x82)};
    const std::string applicant_address{chain.WitnessAddress(applicant)};
    const auto pays{[](const uint160& key_hash) { return GetScriptForDestination(WitnessV0KeyHash{key_hash}); }};
    // Built from the legacy address on purpose: the script carries the key hash alone, and the
    // record must still be found under the witness address.
    const auto approval{[&](const uint160& key_hash) {
        return chain.Send(BuildZLTMScript(ZLTM_APPROVE, ParseKeyHashAddress(chain.LegacyAddress(key_hash), "miner"), 0));
    }};

    const UniValue registered{Register(applicant_address, "KYC-81", "Applicant Mining")};
    // Below the registry height: approve another miner to mine the blocks that follow.
    ASSERT_TRUE(chain.Mine({approval(miner)}, pays(miner)).IsValid());
    // The next block is the first one at the registry height, so from here a block must pay a
    // permitted miner. This is why miner was approved one block earlier.
    ASSERT_EQ(chain.fixture.tip->nHeight + 1, AuthorityChain::REGISTRY_HEIGHT);
    // A pending registration gives no right to mine: a block paying the applicant is refused, and
    // the record stays pending.
    EXPECT_EQ(chain.Mine({}, pays(applicant), /*trial=*/true).GetRejectReason(), "miner-not-permitted");
    EXPECT_EQ(Ok("getminerinfo", Params({applicant_address}))["status"].GetStr(), "pending");

    // The clock moves on between registration and approval, so an approval that stamped
    // registered_at again would fail the comparison below.
    time.Set(std::chrono::seconds{start + 500});
    // The approval of the applicant has to be mined by someone already permitted, so this block
    // pays miner.
    ASSERT_TRUE(chain.Mine({approval(applicant)}, pays(miner)).IsValid());
    const UniValue approved{Ok("getminerinfo", Params({applicant_address}))};
    EXPECT_EQ(approved["status"].GetStr(), "approved");
    // The approval must merge into the local record and not replace it, since the script has no
    // room for a KYC reference or a name. Write gives text for strings and numbers alike, so one
    // loop covers the three fields.
    for (const char* key : {"kyc_id", "display_name", "registered_at"}) EXPECT_EQ(approved[key].Write(), registered[key].Write()) << key;
    const std::vector<std::string> listed{Listed({"approved"})};
    // Counted instead of comparing the whole list, because miner is approved as well and appears
    // beside the applicant.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), applicant_address), 1);
    // The same payee that was refused before is accepted once its approval is connected.
    EXPECT_TRUE(chain.Mine({}, pays(applicant)).IsValid());

    // The record sits under the witness text; the legacy text of the same key is another key.
    const std::string legacy{chain.LegacyAddress(miner)};
    // Lookups do not convert between address forms: whoever asks with the legacy text of an
    // approved key gets "not found".
    EXPECT_EQ(Call("getminerinfo", {legacy}), "-5: Address not found in registry: " + legacy);
    EXPECT_EQ(Ok("getminerinfo", Params({chain.WitnessAddress(miner)}))["status"].GetStr(), "approved");
}

TEST_F(MinerRegistryRPCTest, TheTableHoldsTheCommandsWithTheirTexts)
{
    // The first text must be the very beginning of the command's help; the others may stand
    // anywhere in it, so their order is not checked.
    struct Expected {
        std::string name;
        std::vector<std::string> arg_names;
        std::vector<std::string> texts;
    };
    // The rows follow the order of the table, and they are compared by index, so a new command
    // belongs at the same place in both.
    const std::vector<Expected> expected{
        {"registerminer",
         {"address", "kyc_id", "display_name"},
         {"registerminer \"address\" \"kyc_id\" \"display_name\"\n\n"
          "Submit a miner registration application.\n"
          "The record is created with status 'pending' and must be approved by the administrator using approveminer before the address can "
          "produce blocks.\n"
          "No authority signature is required — this is the public application step.\n\nArguments:\n",
          "(string, required) The Zeltar address that will appear in coinbase outputs.\n",
          "(string, required) KYC reference identifier assigned by the administrator (max 64 chars).\n",
          "(string, required) Human-readable name for this miner (max 128 chars).\n", "(string) Miner address\n", "(string) KYC reference\n",
          "(string) Display name\n", "(string) Always 'pending' on registration\n", "(numeric) Unix timestamp of registration\n",
          "(numeric) Unix timestamp of approval (0 on registration)\n", "(numeric) Unix timestamp of expiry (0 = never)\n",
          "(numeric) Unix timestamp of suspension end (0 on registration)\n", "registerminer \"zt1q"}},
        {"approveminer",
         {"address"},
         {"approveminer \"address\"\n\n"
          "Approve a miner by broadcasting a ZLTM on-chain transaction.\n"
          "All nodes automatically update their registry when the tx is mined.\n"
          "The authority wallet must be loaded and unlocked (needs ZLT for tx fee).\n\nArguments:\n",
          "(string, required) The miner's Zeltar address to approve.\n", "(string) Miner address\n", "(string) pending_onchain\n",
          "(string) Transaction ID of the ZLTM approval tx\n", "(string) Registry updates on all nodes when tx is mined\n",
          "approveminer \"zt1qmineraddress\"", R"("method": "approveminer", "params": ["zt1qmineraddress"])"}},
        {"revokeminer",
         {"address"},
         {"revokeminer \"address\"\n\n"
          "Revoke a miner by broadcasting a ZLTM on-chain transaction.\n"
          "All nodes reject blocks from this miner once the tx is mined.\n\nArguments:\n",
          "(string, required) The miner's Zeltar address to revoke.\n", "revokeminer \"zt1qmineraddress\""}},
        {"suspendminer",
         {"address", "until_timestamp"},
         {"suspendminer \"address\" until_timestamp\n\n"
          "Suspend a miner via ZLTM on-chain transaction until a given Unix timestamp.\n\nArguments:\n",
          "(string, required) The miner's Zeltar address to suspend.\n",
          "(numeric, required) Unix timestamp at which the suspension is automatically lifted.\n",
          "(numeric) Unix timestamp of auto-reinstatement\n", "suspendminer \"zt1qmineraddress\" 1800000000"}},
        {"renewminer",
         {"address", "new_expires_at"},
         {"renewminer \"address\" new_expires_at\n\n"
          "Renew a miner's registration via ZLTM on-chain transaction.\n"
          "Pass 0 as new_expires_at to remove the expiry (no expiry).\n\nArguments:\n",
          "(string, required) The miner's Zeltar address.\n", "(numeric, required) New expiry as Unix timestamp, or 0 to remove expiry.\n",
          "(numeric) New expiry timestamp (0 = never)\n", "renewminer \"zt1qmineraddress\" 1900000000"}},
        {"listminers",
         {"status"},
         {"listminers ( \"status\" )\n\n"
          "List all miners in the registry.\n"
          "Optional status filter: pending, approved, revoked, suspended, all (default: all).\n\nArguments:\n",
          "(string, optional, default=\"all\") Filter by status: pending|approved|revoked|suspended|all\n", "(string) Miner address\n",
          "(string) KYC reference\n", "(string) Display name\n", "(string) Effective status\n", "(numeric) Unix timestamp\n",
          "(numeric) Unix timestamp (0 if not approved)\n", "(numeric) Unix timestamp (0 = never)\n", "(numeric) Unix timestamp (0 if not suspended)\n",
          "listminers \"approved\"", R"("method": "listminers", "params": ["pending"])"}},
        {"getminerinfo",
         {"address"},
         {"getminerinfo \"address\"\n\nReturn the full registry record for a miner address.\n\nArguments:\n", "(string, required) The miner's Zeltar address.\n",
          "(string) Miner address\n", "(string) KYC reference\n", "(string) Display name\n", "(string) Effective status\n",
          "(numeric) Unix timestamp of registration\n", "(numeric) Unix timestamp of approval\n", "(numeric) Unix timestamp of expiry (0=never)\n",
          "(numeric) Unix timestamp of suspension end\n"}},
        {"getminerregistrystats",
         {},
         {"getminerregistrystats\n\nReturn aggregate statistics about the miner registry.\n\nResult:\n", "(numeric) Total records\n",
          "(numeric) Approved miners\n", "(numeric) Pending applications\n", "(numeric) Revoked miners\n", "(numeric) Suspended miners\n",
          "(numeric) Block height enforcement begins\n", "(string) Bootstrap authority address (chainparams)\n",
          "(string) Authority the next block accepts (after ZLTM_ROTATE)\n",
          "(numeric) Height from which ZLTM actions need the post-quantum proof (-1 = never)\n",
          "(string, optional) Active SLH-DSA-SHA2-256s authority public key\n"}},
        {"rotateauthority",
         {"new_address"},
         {"rotateauthority \"new_address\"\n\n"
          "Move the miner authority to a new address by broadcasting a ZLTM_ROTATE transaction.\n"
          "The transaction spends from the current authority address; the new authority takes effect\n"
          "when it is mined. Use a fresh, never-used P2WPKH address of a wallet you control: its public\n"
          "key stays hidden behind the hash until the new authority acts for the first time.\n\nArguments:\n",
          "(string, required) The new authority address (P2WPKH).\n", "(string) New authority address (bech32)\n",
          "(string) Transaction ID of the ZLTM_ROTATE tx\n", "rotateauthority \"zt1qnewauthority\""}},
        {"createauthoritypqkey", {"file"}, {"createauthoritypqkey \"file\"\n\nCreate a new SLH-DSA-SHA2-256s (FIPS 205) key pair"}},
        {"rotateauthoritypqkey",
         {"new_pubkey"},
         {"rotateauthoritypqkey \"new_pubkey\"\n\n"
          "Replace the post-quantum authority key by broadcasting a ZLTM_PQKEY transaction.\n"
          "It is signed by the current authority (classical spend) and by the current post-quantum\n"
          "key from -minerauthoritypqkeyfile. Only recognised from ZLTMPQHeight on.\n\nArguments:\n",
          "(string, required) New SLH-DSA-SHA2-256s public key (64 bytes hex).\n", "(string) Transaction ID of the ZLTM_PQKEY tx\n",
          "rotateauthoritypqkey \"<128 hex chars>\""}},
    };
    const std::span<const CRPCCommand> commands{MinerRegistryRPCCommands()};
    // An ASSERT, because the loop indexes the table with the size of the expected list and would
    // read past its end if the table were shorter.
    ASSERT_EQ(commands.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e{expected[i]};
        EXPECT_EQ(commands[i].name, e.name);
        EXPECT_EQ(commands[i].category, "mining");
        std::vector<std::string> arg_names;
        // Each entry pairs a name with a named-only flag; only the names and their order are
        // compared here.
        for (const auto& [name, named_only] : commands[i].arg_names) arg_names.push_back(name);
        EXPECT_EQ(arg_names, e.arg_names) << e.name;
        // The help comes through the server, so the test also shows that each command can be
        // reached there under its name.
        const std::string help{Wire("help", Params({e.name}))["result"].GetStr()};
        EXPECT_TRUE(help.starts_with(e.texts[0])) << help;
        // On a failure the message carries the command, the text that was sought and the complete
        // help, enough to find the difference without a debugger.
        for (const std::string& text : e.texts) EXPECT_NE(help.find(text), std::string::npos) << e.name << ": " << text << "\n" << help;
    }

    // A fresh table apart from the server's, so that what it holds for these names comes from this
    // group's registration function.
    CRPCTable table;
    RegisterMinerRegistryRPCCommands(table);
    std::vector<std::string> names{table.commandNames()};
    // A count of exactly one catches a command left out as well as one that is listed twice.
    for (const Expected& e : expected) EXPECT_EQ(std::count(names.begin(), names.end(), e.name), 1) << e.name;
    const std::string listing{Wire("help")["result"].GetStr()};
    // The listing is sorted by name within its category, so approveminer comes first here although
    // the table starts with registerminer. The text is tied to the heading, so another command of
    // the category sorting before these three would break the match.
    EXPECT_NE(listing.find("== Mining ==\napproveminer \"address\"\ncreateauthoritypqkey \"file\"\ngetminerinfo \"address\"\n"), std::string::npos)
        << listing;
}
