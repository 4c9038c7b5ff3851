// The external-signer key manager against a real signer program (src/test/data/test_signer.py,
// run with Debian's Python) over a real SQLite wallet: finding the device, showing an address,
// signing through the device, and installing the device's descriptor.
#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/sqlite_access.h>
#include <test/util/test_wallet_storage.h>
#include <test/util/wallet_records.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

// The signer program's fixed key.
constexpr const char* SIGNER_KEY_HEX{"4f3b3128ce2254e32d2791043b399e37a7d0b55abe07f557e3248abdd13a4ae3"};
// Environment variables are how the tests steer the signer program. TearDown unsets each name
// listed here, so a mode set by one test cannot reach the next; a variable added to a test must be
// added here too.
constexpr const char* SIGNER_VARIABLES[]{"ZELTAR_TEST_SIGNER_LOG", "ZELTAR_TEST_SIGNER_DEVICES", "ZELTAR_TEST_SIGNER_DISPLAY",
                                         "ZELTAR_TEST_SIGNER_ADDRESS", "ZELTAR_TEST_SIGNER_SIGN"};
// The wallet starts blank because setting up a descriptor clears that flag, which one of the tests
// checks both in memory and in the database.
constexpr uint64_t SIGNER_WALLET_FLAGS{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK};

// Rebuilds the device's key on each call. The last argument of Set marks the public key as
// compressed, the form that witness key hash scripts require.
CKey SignerKey()
{
    const std::vector<unsigned char> bytes{ParseHex(SIGNER_KEY_HEX)};
    CKey key;
    key.Set(bytes.begin(), bytes.end(), true);
    return key;
}

// The key's fingerprint is the first four bytes of its public key hash, written as eight hex
// digits. The descriptor's origin and the device found by enumeration must both carry it.
std::string SignerFingerprint()
{
    const CKeyID id{SignerKey().GetPubKey().GetID()};
    return HexEncode(std::span{id.begin(), 4});
}

/** The device's descriptor as a device would hand it over: its key with its origin. */
std::unique_ptr<Descriptor> SignerDescriptor()
{
    FlatSigningProvider keys;
    std::string error;
    // The origin has a fingerprint but no path, so the key stands for the device's master key
    // itself. The final false lets the text come without a checksum.
    auto parsed{ParseDescriptor("wpkh([" + SignerFingerprint() + "]" + HexEncode(SignerKey().GetPubKey()) + ")", keys, error, false)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    return std::move(parsed.front());
}

// Undoes ForceSetOption. The store keeps the name without the leading dash, so the key is "signer"
// although the option was set as "-signer".
void ClearSigner()
{
    globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
}

// Gives each test a signer wallet's storage, a directory for the program's call log and a
// configured "-signer". Tests steer the program through the environment, then read back with
// Calls() what it was really asked to do.
class ExternalSignerManagerTest : public ::testing::Test
{
protected:
    // Members are initialised in the order of their declaration, so the comma expression selects
    // regtest before the storage below is built. The stored value itself has no meaning.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"signer", SIGNER_WALLET_FLAGS};
    TempDir m_dir;

    // Also called in the middle of FindingTheOneDevice to bring "-signer" back after a case
    // removed it. It resets nothing else that a case has set.
    void SetUp() override
    {
        setenv("ZELTAR_TEST_SIGNER_LOG", fs::PathToUtf8String(LogPath()).c_str(), 1);
        globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py");
    }
    void TearDown() override
    {
        // The environment and the global arguments belong to the process and outlive the fixture,
        // so they have to be undone by hand.
        for (const char* name : SIGNER_VARIABLES) unsetenv(name);
        ClearSigner();
    }

    fs::path LogPath() const { return m_dir.path() / "calls.jsonl"; }

    /** The signer program's runs so far, each its argument words and standard input. */
    std::vector<UniValue> Calls() const
    {
        std::vector<UniValue> calls;
        // The log does not exist until the program first runs, so a missing file means no calls.
        // The tests that expect no run of the signer depend on this.
        if (!fs::exists(LogPath())) return calls;
        const std::string text{ReadRaw(LogPath())};
        // Each line is one JSON object. For "a\nbc" the first pass takes "a" and moves start to 2;
        // the second finds no newline, takes the rest "bc" and sets start to the size, 4, which
        // ends the loop.
        for (size_t start{0}; start < text.size();) {
            const size_t end{text.find('\n', start)};
            UniValue call;
            EXPECT_TRUE(call.Read(text.substr(start, end - start)));
            calls.push_back(std::move(call));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return calls;
    }

    std::unique_ptr<ExternalSignerScriptPubKeyMan> SetUpManager()
    {
        // The batch lives only for this call, so the descriptor's records are written by the time
        // the manager is returned.
        auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(m_storage, 10)};
        WalletBatch batch{m_storage.Database()};
        EXPECT_TRUE(manager->SetupDescriptor(batch, SignerDescriptor()));
        return manager;
    }

    CScript SignerScript() const { return GetScriptForDestination(WitnessV0KeyHash{SignerKey().GetPubKey()}); }

    /** A PSBT spending one output of the device's script and one of the given script. */
    PartiallySignedTransaction Psbt(const CScript& second_script) const
    {
        // The spent transactions are invented and exist nowhere; signing needs just the outpoints
        // and the outputs attached below. The one output pays the device's own script, so that
        // filling has an output to annotate as well.
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), 0});
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x02)}), 3});
        tx.vout.emplace_back(25'000, SignerScript());
        PartiallySignedTransaction psbt{tx};
        // A version 0 witness signature commits to the amount spent, so the spent output is enough
        // and no full previous transaction is attached. The inputs total 30,000 against an output
        // of 25,000.
        psbt.inputs[0].witness_utxo = CTxOut{20'000, SignerScript()};
        psbt.inputs[1].witness_utxo = CTxOut{10'000, second_script};
        return psbt;
    }
};

// The three failing cases run first and the single device last, so the call count can show which
// of them started the program at all.
TEST_F(ExternalSignerManagerTest, FindingTheOneDevice)
{
    struct Case {
        std::optional<std::string> devices; // none: -signer unset
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "restart zeltard with -signer=<cmd>"},
             {"0", "No external signers found"},
             {"2", "More than one external signer found. Please connect only one at a time."},
         }) {
        if (c.devices) {
            setenv("ZELTAR_TEST_SIGNER_DEVICES", c.devices->c_str(), 1);
        } else {
            ClearSigner();
        }
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
        ASSERT_FALSE(signer) << c.error;
        EXPECT_EQ(util::ErrorString(signer).original, c.error);
        EXPECT_EQ(util::ErrorString(signer).translated, c.error);
        // The first case erased "-signer", and the next ones need it. The device count needs no
        // reset, since each later case overwrites it.
        SetUp();
    }
    // Three cases but two runs: with "-signer" unset there is no command to start, so only the
    // counts "0" and "2" reached the program.
    EXPECT_EQ(Calls().size(), 2u);

    setenv("ZELTAR_TEST_SIGNER_DEVICES", "1", 1);
    const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
    ASSERT_TRUE(signer) << util::ErrorString(signer).original;
    EXPECT_EQ(signer->m_fingerprint, SignerFingerprint());
    // The chain name is taken from the parameters the fixture selected; it is what later calls
    // pass to the device.
    EXPECT_EQ(signer->m_chain, "regtest");
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_EQ(Calls().back()["argv"].Write(), R"(["enumerate"])");
}

TEST_F(ExternalSignerManagerTest, ShowingAnAddressChecksTheEcho)
{
    auto manager{SetUpManager()};
    const CTxDestination destination{WitnessV0KeyHash{SignerKey().GetPubKey()}};
    const std::string address{EncodeDestination(destination)};
    // A valid address of another key stands for a device that shows something other than what was
    // asked for.
    CKey other;
    other.MakeNewKey(true);
    const std::string other_address{EncodeDestination(WitnessV0KeyHash{other.GetPubKey()})};

    struct Case {
        std::string mode;
        std::string echoed;
        std::string error; // empty: success
    };
    // An error from the device is passed on behind a prefix, a reply without a usable address is
    // refused, and an echoed address has to equal the requested one. The last two cases differ
    // only in the echoed address.
    for (const Case& c : std::vector<Case>{
             {"error", address, "Signer returned error: address rejected on the device"},
             {"number", address, "Signer did not echo address"},
             {"echo", other_address, "Signer echoed unexpected address " + other_address},
             {"echo", address, ""},
         }) {
        setenv("ZELTAR_TEST_SIGNER_DISPLAY", c.mode.c_str(), 1);
        setenv("ZELTAR_TEST_SIGNER_ADDRESS", c.echoed.c_str(), 1);
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
        ASSERT_TRUE(signer);
        const util::Result<void> shown{manager->DisplayAddress(destination, *signer)};
        EXPECT_EQ(util::ErrorString(shown).original, c.error) << c.mode;
        EXPECT_EQ(bool{shown}, c.error.empty()) << c.mode;
    }

    // Each round enumerates first and then displays, so the last call is the display request. Its
    // seven words end with the descriptor.
    const UniValue argv{Calls().back()["argv"]};
    ASSERT_EQ(argv.Size(), 7u);
    EXPECT_EQ(argv[0].GetStr(), "--fingerprint");
    EXPECT_EQ(argv[1].GetStr(), SignerFingerprint());
    EXPECT_EQ(argv[3].GetStr(), "regtest");
    EXPECT_EQ(argv[4].GetStr(), "displayaddress");
    // The device is sent the whole descriptor with the key's origin, not the bare address, so it
    // can derive the address itself and recognise its key.
    EXPECT_EQ(argv[6].GetStr(), SignerDescriptor()->ToString());
}

TEST_F(ExternalSignerManagerTest, FillingWithoutSigningNeverRunsTheSigner)
{
    auto manager{SetUpManager()};
    CKey foreign;
    foreign.MakeNewKey(true);
    PartiallySignedTransaction psbt{Psbt(GetScriptForDestination(WitnessV0KeyHash{foreign.GetPubKey()}))};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    // Starts at -1 so that a count written by the call can be told from one left alone.
    int n_signed{-1};
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, /*sign=*/false, /*kep32derivs=*/true, &n_signed, true), std::nullopt);
    EXPECT_TRUE(Calls().empty());
    // When not signing, the count covers the inputs gone through, the foreign one included; it is
    // 2 although no input has a signature.
    EXPECT_EQ(n_signed, 2);
    ASSERT_EQ(psbt.inputs[0].hd_keypaths.size(), 1u);
    EXPECT_EQ(psbt.inputs[0].hd_keypaths.begin()->first, SignerKey().GetPubKey());
    EXPECT_TRUE(psbt.inputs[1].hd_keypaths.empty());
    // The output pays the same script as the first input, so both must end up with the same key
    // and origin.
    EXPECT_EQ(psbt.outputs[0].hd_keypaths, psbt.inputs[0].hd_keypaths);
    EXPECT_TRUE(psbt.inputs[0].partial_sigs.empty());
}

TEST_F(ExternalSignerManagerTest, AFinishedPsbtIsReturnedWithoutTheSigner)
{
    auto manager{SetUpManager()};
    PartiallySignedTransaction psbt{Psbt(SignerScript())};
    // Only the presence of final data counts: this witness could not satisfy the script, yet the
    // input is taken as finished. The second input is finished by a scriptSig, the other form of
    // final data.
    psbt.inputs[0].final_script_witness.stack = {{0x01}};
    psbt.inputs[1].final_script_sig = CScript{} << OP_TRUE;
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    for (const bool signer_set : {true, false}) {
        // The second round has no signer configured and still succeeds, which shows that the early
        // return comes before the device is looked for.
        if (!signer_set) ClearSigner();
        int n_signed{-1};
        EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, true, true, &n_signed, true), std::nullopt);
        EXPECT_EQ(n_signed, -1);
        EXPECT_TRUE(psbt.inputs[0].hd_keypaths.empty());
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ExternalSignerManagerTest, AMissingOrFailingSignerIsAnErrorAndAWarning)
{
    TempDir log_dir;
    LogCapture capture{log_dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    auto manager{SetUpManager()};
    PartiallySignedTransaction psbt{Psbt(SignerScript())};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    // Filling without signing first gives a known state, copied below, that the failed signings
    // must leave as it was.
    ASSERT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, false, true, nullptr, false), std::nullopt);
    const PartiallySignedTransaction filled{psbt};

    setenv("ZELTAR_TEST_SIGNER_SIGN", "fail", 1);
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, true, true, nullptr, true), common::PSBTError::EXTERNAL_SIGNER_FAILED);
    // One run to enumerate and one to sign. The transaction travels on standard input as a
    // "signtx" command rather than among the arguments.
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_TRUE(Calls().back()["stdin"].GetStr().starts_with("signtx "));
    // The caller gets only an error code; the device's own reason is found in the log.
    EXPECT_TRUE(capture.lines().back().ends_with("Failed to sign: signing declined on the device\n")) << capture.lines().back();

    ClearSigner();
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, true, true, nullptr, true), common::PSBTError::EXTERNAL_SIGNER_NOT_FOUND);
    EXPECT_TRUE(capture.lines().back().ends_with("restart zeltard with -signer=<cmd>\n")) << capture.lines().back();
    // Still two: without "-signer" the second attempt ended before any program was started.
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_EQ(psbt.inputs[0].hd_keypaths, filled.inputs[0].hd_keypaths);
    EXPECT_TRUE(psbt.inputs[0].partial_sigs.empty());
}

TEST_F(ExternalSignerManagerTest, TheDevicesPsbtReplacesOursAndIsFinalised)
{
    auto manager{SetUpManager()};
    CKey foreign;
    foreign.MakeNewKey(true);
    const CScript foreign_script{GetScriptForDestination(WitnessV0KeyHash{foreign.GetPubKey()})};
    for (const bool finalize : {false, true}) {
        PartiallySignedTransaction psbt{Psbt(foreign_script)};
        const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
        // Filling puts the key's origin into the transaction before it is handed over. The signing
        // call below asks for no derivations itself.
        ASSERT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, false, true, nullptr, false), std::nullopt);

        int n_signed{-7};
        EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, true, false, &n_signed, finalize), std::nullopt);
        // On the device path the count is not written, so a caller cannot learn from it how many
        // inputs were signed.
        EXPECT_EQ(n_signed, -7);
        // The foreign input stays unsigned and the call still reports no error: an incomplete
        // transaction is not a failure.
        EXPECT_FALSE(psbt.inputs[1].IsSigned());
        if (!finalize) {
            EXPECT_EQ(psbt.inputs[0].partial_sigs.size(), 1u);
            EXPECT_FALSE(psbt.inputs[0].IsSigned());
            continue;
        }
        ASSERT_TRUE(psbt.inputs[0].IsSigned());
        CMutableTransaction tx{*psbt.tx};
        tx.vin[0].scriptWitness = psbt.inputs[0].final_script_witness;
        const std::vector<CTxOut> spent{psbt.inputs[0].witness_utxo, psbt.inputs[1].witness_utxo};
        PrecomputedTransactionData check_data;
        // Init takes the spent outputs by rvalue, so a copy is passed and "spent" stays usable for
        // the checker and the script below.
        check_data.Init(tx, std::vector<CTxOut>{spent}, true);
        const MutableTransactionSignatureChecker checker{&tx, 0, spent[0].nValue, check_data, MissingDataBehavior::FAIL_CHECK};
        ScriptError_t error;
        EXPECT_TRUE(VerifyScript(tx.vin[0].scriptSig, spent[0].scriptPubKey, &tx.vin[0].scriptWitness, StandardScriptVerifyFlags, checker, &error))
            << ScriptErrorString(error);
    }
    const std::vector<UniValue> calls{Calls()};
    // Two signings of two runs each; the filling calls before them add none.
    ASSERT_EQ(calls.size(), 4u);
    // Enumerated afresh for each signing.
    EXPECT_EQ(calls[0]["argv"].Write(), R"(["enumerate"])");
    EXPECT_EQ(calls[2]["argv"].Write(), R"(["enumerate"])");
    EXPECT_EQ(calls[3]["argv"].Write(), R"(["--stdin","--fingerprint",")" + SignerFingerprint() + R"(","--chain","regtest"])");
}

TEST_F(ExternalSignerManagerTest, SettingUpWritesTheDescriptorInTheCallersBatch)
{
    {
        // Every write goes through the caller's batch: its aborted transaction leaves no record.
        ExternalSignerScriptPubKeyMan aborted{m_storage, 10};
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(aborted.SetupDescriptor(batch, SignerDescriptor()));
        ASSERT_TRUE(batch.TxnAbort());
        EXPECT_EQ(RecordCount(m_storage.Database()), 0u);
    }
    // Aborting the transaction rolled back the database but not the flags in memory, so they are
    // put back before the real set-up is observed.
    m_storage.SetFlags(SIGNER_WALLET_FLAGS);
    // With a fixed clock the creation time can be compared exactly.
    const MockTimeScope mock_time{std::chrono::seconds{1'750'000'000}};
    ExternalSignerScriptPubKeyMan manager{m_storage, 10};
    {
        WalletBatch batch{m_storage.Database()};
        EXPECT_TRUE(manager.SetupDescriptor(batch, SignerDescriptor()));
    }
    const auto stored{StoredDescriptor(m_storage.Database(), manager.Id())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->descriptor->ToString(), SignerDescriptor()->ToString());
    EXPECT_EQ(stored->creation_time, 1'750'000'000);
    EXPECT_EQ(stored->next_index, 0);
    // The descriptor has no range, so it covers index 0 alone and its end is 1.
    EXPECT_EQ(stored->range_end, 1);
    EXPECT_TRUE(manager.IsMine(SignerScript()));
    EXPECT_FALSE(m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
    {
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        uint64_t flags{0};
        ASSERT_TRUE(batch->Read(DBKeys::FLAGS, flags));
        EXPECT_EQ(flags, SIGNER_WALLET_FLAGS & ~WALLET_FLAG_BLANK);
    }

    // A second set-up replaces what the first derived.
    FlatSigningProvider keys;
    std::string error;
    // The byte 51 in hex is OP_TRUE, so this descriptor owns exactly that one-opcode script, which
    // the checks below use.
    auto replacement{ParseDescriptor("raw(51)", keys, error, false)};
    ASSERT_EQ(replacement.size(), 1u) << error;
    {
        WalletBatch batch{m_storage.Database()};
        EXPECT_TRUE(manager.SetupDescriptor(batch, std::move(replacement.front())));
    }
    EXPECT_FALSE(manager.IsMine(SignerScript()));
    EXPECT_TRUE(manager.IsMine(CScript{} << OP_TRUE));

    ExternalSignerScriptPubKeyMan refused{m_storage, 10};
    // In this mode SQLite refuses writes on the connection while reads go on working. It lasts
    // until switched off, which is done at the end.
    ASSERT_EQ(SQLiteTestAccess::Exec(m_storage.SQLite(), "PRAGMA query_only = ON"), SQLITE_OK);
    WalletBatch batch{m_storage.Database()};
    EXPECT_EQ(ErrorText([&] { refused.SetupDescriptor(batch, SignerDescriptor()); }), "SetupDescriptor: writing descriptor failed");
    ASSERT_EQ(SQLiteTestAccess::Exec(m_storage.SQLite(), "PRAGMA query_only = OFF"), SQLITE_OK);
}

TEST_F(ExternalSignerManagerTest, SettingUpOutsideASignerWalletIsAProgrammingError)
{
    // This style starts the test binary again for the child, which repeats the test from its
    // beginning up to the death statement. The set-up must therefore give the same result twice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_storage.SetFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    ExternalSignerScriptPubKeyMan manager{m_storage, 10};
    // A descriptor without keys: the death-test child has no signing context.
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("raw(51)", keys, error, false)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    // The statement runs in the child alone, and the pattern is matched against what the child
    // prints to standard error.
    EXPECT_DEATH(
        {
            WalletBatch batch{m_storage.Database()};
            manager.SetupDescriptor(batch, std::move(parsed.front()));
        },
        "WALLET_FLAG_EXTERNAL_SIGNER");
}

} // namespace
} // namespace wallet
