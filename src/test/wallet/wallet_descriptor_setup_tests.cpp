// How a descriptor wallet gets its managers, over real SQLite wallets: from a new seed, from the
// test signer program's descriptors, and by importing one descriptor at a time; and that every
// failed set-up or import leaves neither memory nor the file holding a manager of its own.
#include <wallet/wallet.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/util/wallet_records.h>
#include <test/util/text_pattern.h>
#include <util/strencodings.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

/** Lets every statement run and writes down the text of each. */
class RecordingExecHandler : public SQliteExecHandler
{
public:
    // The list is shared because the handler belongs to the database side while the test goes on
    // reading what it wrote.
    explicit RecordingExecHandler(std::shared_ptr<std::vector<std::string>> statements) : m_statements{std::move(statements)} {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // Noted before it runs, so a statement that then fails is in the list too.
        m_statements->push_back(statement);
        return SQliteExecHandler::Exec(database, statement);
    }

private:
    std::shared_ptr<std::vector<std::string>> m_statements;
};

// ExpectNoManagers goes through these kinds in the file. A new kind of manager record has to be
// added here, or one left behind by a failed set-up would go unnoticed.
const std::vector<std::string> DESCRIPTOR_KINDS{DBKeys::WALLETDESCRIPTOR, DBKeys::WALLETDESCRIPTORKEY, DBKeys::WALLETDESCRIPTORCKEY,
                                                DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE,
                                                DBKeys::ACTIVEEXTERNALSPK, DBKeys::ACTIVEINTERNALSPK};

// Unlike a fixture that holds the wallet lock throughout, this one leaves locking to the helpers
// and tests, which take cs_wallet around the calls and member reads that need it. The shared
// wallet starts without managers; a derived fixture or the test itself calls Init before setting
// any up.
class WalletDescriptorSetupTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    // The seed is fixed, bytes 0x20 to 0x3f, so descriptors made from this key have the same text
    // in each run. Building it in a lambda lets the member be const.
    const CExtKey m_master{[] {
        std::vector<std::byte> seed(32);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x20 + i);
        CExtKey key;
        key.SetSeed(seed);
        return key;
    }()};

    void Init(uint64_t flags)
    {
        wallet->InitWalletFlags(flags);
        // Few addresses per manager keep the derivations short.
        wallet->m_address_pool_size = 3;
    }

    /** The wallet holds no manager and no script of one, and its file no manager record. */
    void ExpectNoManagers()
    {
        // May be called by a test that already holds cs_wallet, because the mutex is recursive.
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->m_spk_managers.empty());
        EXPECT_TRUE(wallet->m_external_spk_managers.empty());
        EXPECT_TRUE(wallet->m_internal_spk_managers.empty());
        EXPECT_TRUE(wallet->m_managers_by_script.empty());
        for (const std::string& kind : DESCRIPTOR_KINDS) EXPECT_EQ(KindCount(wallet->Database(), kind), 0u) << kind;
    }

    // Must be called before the operation to be watched. The handlers made by the factory share
    // one list, so the counts cover the whole operation however many handlers it uses, and the
    // factory's own copy of the pointer keeps the list alive.
    std::shared_ptr<std::vector<std::string>> RecordStatements()
    {
        auto statements{std::make_shared<std::vector<std::string>>()};
        SQLiteTestAccess::SetExecHandlerFactory(WalletFixture::Sqlite(*wallet), [statements] { return std::make_unique<RecordingExecHandler>(statements); });
        return statements;
    }

    // Private keys found in the text are put into keys, which the caller passes on together with
    // the descriptor. The creation time is a constant, so repeated parses differ only in what the
    // caller asks for. The default range end of 0 suits descriptors without a range and callers
    // that need just the text.
    WalletDescriptor Parse(const std::string& text, FlatSigningProvider& keys, int32_t range_end = 0) const
    {
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, range_end, 0};
    }
};

/** The descriptor text without its checksum. */
std::string Text(const DescriptorScriptPubKeyMan& spk_man)
{
    const std::string text{spk_man.GetWalletDescriptor().descriptor->ToString()};
    // If there is no '#', find gives npos and substr returns the whole text.
    return text.substr(0, text.find('#'));
}

TEST_F(WalletDescriptorSetupTest, NewSeedGivesEightActiveManagersInOneTransaction)
{
    Init(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    const auto statements{RecordStatements()};
    std::lock_guard lock{wallet->cs_wallet};
    // Four output types on the receiving and the change side give 2 * 4 = 8 managers.
    wallet->SetupDescriptorScriptPubKeyMans();

    // Each manager writes several records and is topped up, yet one begin and one commit must
    // cover them all; a second pair would mean that a failure could leave part of the set in the
    // file.
    EXPECT_EQ(std::count(statements->begin(), statements->end(), "BEGIN TRANSACTION"), 1);
    EXPECT_EQ(std::count(statements->begin(), statements->end(), "COMMIT TRANSACTION"), 1);
    EXPECT_EQ(wallet->m_spk_managers.size(), 8u);
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));

    // Test chains take coin type 1h; every descriptor starts from the same extended key.
    const std::map<OutputType, std::string> forms{{OutputType::LEGACY, R"(pkh\((tpub\w+)/44h/1h/0h/%d/\*\))"},
                                                  {OutputType::P2SH_SEGWIT, R"(sh\(wpkh\((tpub\w+)/49h/1h/0h/%d/\*\)\))"},
                                                  {OutputType::BECH32, R"(wpkh\((tpub\w+)/84h/1h/0h/%d/\*\))"},
                                                  {OutputType::BECH32M, R"(tr\((tpub\w+)/86h/1h/0h/%d/\*\))"}};
    // Collects the key captured from each of the eight descriptors. A set of size one at the end
    // proves they share it.
    std::set<std::string> xpubs;
    for (const bool internal : {false, true}) {
        const auto& active{internal ? wallet->m_internal_spk_managers : wallet->m_external_spk_managers};
        ASSERT_EQ(active.size(), 4u);
        for (const auto& [type, form] : forms) {
            const auto* spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(active.at(type))};
            ASSERT_NE(spk_man, nullptr);
            const std::string text{Text(*spk_man)};
            const auto match{test::WholeMatchGroups(text, tinyformat::FormatToString(form.c_str(), internal ? 1 : 0))};
            ASSERT_TRUE(match) << text;
            xpubs.insert((*match)[1]);
            EXPECT_TRUE(spk_man->HasPrivateKeys());
            EXPECT_TRUE(StoredDescriptor(wallet->Database(), spk_man->Id()));
        }
    }
    EXPECT_EQ(xpubs.size(), 1u);
    // The extended key is the same, but a key record is stored for each manager, hence 8 and not
    // 1.
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 8u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::ACTIVEEXTERNALSPK), 4u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::ACTIVEINTERNALSPK), 4u);
}

TEST_F(WalletDescriptorSetupTest, FailedNewSeedSetupLeavesNoManagerInMemoryOrFile)
{
    Init(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    // A case fails either through named SQL statements or through refused record writes, so one
    // loop can strike at the start, in the middle and at the end of the set-up.
    struct Case {
        const char* name;
        std::set<std::string> failing_statements;
        bool writes_fail;
        std::string error;
    };
    const std::vector<Case> cases{
        {"writes refused", {}, true, "SetupDescriptorGeneration: writing descriptor master private key failed"},
        {"begin refused", {"BEGIN TRANSACTION"}, false, "Error: cannot process db transaction for descriptors setup"},
        // Everything is written and topped up before the commit fails.
        {"commit refused", {"COMMIT TRANSACTION"}, false, "Error: cannot process db transaction for descriptors setup"},
    };
    // The cases share one wallet, so a later case also depends on the earlier ones having been
    // undone completely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletFixture::FailStatements(*wallet, c.failing_statements);
        WalletFixture::SetWritesFail(*wallet, c.writes_fail);
        {
            std::lock_guard lock{wallet->cs_wallet};
            EXPECT_EQ(ErrorText([&] { wallet->SetupDescriptorScriptPubKeyMans(); }), c.error);
        }
        // Both faults are lifted before the checks, so the next round starts from a working
        // database.
        WalletFixture::SetWritesFail(*wallet, false);
        WalletFixture::FailStatements(*wallet, {});
        ExpectNoManagers();
        // The flag word in memory is the stored one again.
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
    }
    std::lock_guard lock{wallet->cs_wallet};
    // After three failures the same wallet must still take a full set-up, which shows that no
    // leftover blocks a retry.
    wallet->SetupDescriptorScriptPubKeyMans();
    EXPECT_EQ(wallet->m_spk_managers.size(), 8u);
}

TEST_F(WalletDescriptorSetupTest, EncryptedWalletStoresNewKeysEncryptedAndRefusesWhenLocked)
{
    Init(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    MockTimeScope mock_time{std::chrono::seconds{1700000000}};
    const SecureString passphrase{"setup passphrase"};
    ASSERT_TRUE(wallet->EncryptWallet(passphrase));
    // Encrypting leaves the wallet locked, and new private keys can be stored only while it is
    // unlocked.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(passphrase));
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->SetupDescriptorScriptPubKeyMans();
        ASSERT_EQ(wallet->m_spk_managers.size(), 8u);
        for (const auto& [id, spk_man] : wallet->m_spk_managers) EXPECT_TRUE(spk_man->HasEncryptedKeys());
    }
    // No key may reach the file in plain form: the eight key records are of the encrypted kind and
    // the plain kind has none.
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORCKEY), 8u);

    ASSERT_TRUE(wallet->LockWallet());
    // Taken just before the refused calls, so the comparison at the end catches a record of
    // whatever kind they might have added.
    const size_t records{RecordCount(wallet->Database())};
    std::lock_guard lock{wallet->cs_wallet};
    WalletBatch batch{wallet->Database()};
    EXPECT_EQ(ErrorText([&] { wallet->SetupDescriptorScriptPubKeyMan(batch, m_master, OutputType::BECH32, false); }),
              "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    // The full set-up meets the same refusal as the call for a single manager, and the eight
    // managers from before must survive it.
    EXPECT_EQ(ErrorText([&] { wallet->SetupDescriptorScriptPubKeyMans(); }),
              "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    EXPECT_EQ(wallet->m_spk_managers.size(), 8u);
    EXPECT_EQ(RecordCount(wallet->Database()), records);
}

// The signer program's fixed key, as in its own file.
constexpr const char* SIGNER_KEY_HEX{"4f3b3128ce2254e32d2791043b399e37a7d0b55abe07f557e3248abdd13a4ae3"};

// Runs the set-up against the test signer program. The test writes the program's reply to a file
// with Answer, and an environment variable tells the program where that file is; Answer therefore
// has to come before RunSetup. The wallet has private keys disabled, since signing is left to the
// device.
class WalletSignerSetupTest : public WalletDescriptorSetupTest
{
protected:
    TempDir m_dir;

    void SetUp() override
    {
        // Chosen before Xpub encodes a key, because the chain decides the prefix of an extended
        // key.
        SelectChainParams(ChainType::REGTEST);
        setenv("ZELTAR_TEST_SIGNER_DESCRIPTORS", fs::PathToUtf8String(AnswerPath()).c_str(), 1);
        globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py");
        Init(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    }
    void TearDown() override
    {
        // The variable and the forced setting belong to the whole process, so they are removed to
        // keep them from later tests. The setting is set as -signer but stored without the dash.
        unsetenv("ZELTAR_TEST_SIGNER_DESCRIPTORS");
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    }

    fs::path AnswerPath() const { return m_dir.path() / "descriptors.json"; }
    void Answer(const std::string& text) const { WriteRaw(AnswerPath(), text); }

    /** The device's account key, as its descriptors carry it. */
    std::string Xpub() const
    {
        const std::vector<unsigned char> bytes{ParseHex(SIGNER_KEY_HEX)};
        CKey key;
        key.Set(bytes.begin(), bytes.end(), true);
        // The origin starts with the key's fingerprint: the first 4 bytes of its key id, written
        // as 8 hex digits. The public key is compressed, as the last argument of Set asks, and the
        // other form would give another id.
        const CKeyID id{key.GetPubKey().GetID()};
        return "[" + HexEncode(std::span{id.begin(), 4}) + "/84h/1h/0h]" + EncodeExtPubKey(m_master.Neuter());
    }

    // Gives the text of the exception, or "no exception" when the set-up went through, so callers
    // can compare success and failure in the same way.
    std::string RunSetup()
    {
        std::lock_guard lock{wallet->cs_wallet};
        return ErrorText([&] { wallet->SetupDescriptorScriptPubKeyMans(); });
    }
};

TEST_F(WalletSignerSetupTest, DeviceDescriptorsBecomeActiveSignerManagersInOneTransaction)
{
    // combo() has no single output type, so it gets no manager.
    Answer("{\"receive\": [\"wpkh(" + Xpub() + "/0/*)\", \"combo(" + Xpub() + "/0/*)\", \"tr(" + Xpub() + "/0/*)\"], \"internal\": [\"wpkh(" +
           Xpub() + "/1/*)\"]}\n");
    // Four descriptors are offered, three for receiving and one internal. Without combo() there
    // are three managers to make, still within one transaction.
    const auto statements{RecordStatements()};
    ASSERT_EQ(RunSetup(), "no exception");
    EXPECT_EQ(std::count(statements->begin(), statements->end(), "BEGIN TRANSACTION"), 1);
    EXPECT_EQ(std::count(statements->begin(), statements->end(), "COMMIT TRANSACTION"), 1);

    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_spk_managers.size(), 3u);
    // The type matters as well as the number: a plain descriptor manager here would not send its
    // signing to the device.
    for (const auto& [id, spk_man] : wallet->m_spk_managers) EXPECT_NE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(spk_man.get()), nullptr);
    ASSERT_EQ(wallet->m_external_spk_managers.size(), 2u);
    ASSERT_EQ(wallet->m_internal_spk_managers.size(), 1u);
    const auto text{[](const ScriptPubKeyMan* spk_man) { return Text(dynamic_cast<const DescriptorScriptPubKeyMan&>(*spk_man)); }};
    // The text must come back just as the device gave it, origin included, and be filed under the
    // output type of its form: wpkh under BECH32 and tr under BECH32M.
    EXPECT_EQ(text(wallet->m_external_spk_managers.at(OutputType::BECH32)), "wpkh(" + Xpub() + "/0/*)");
    EXPECT_EQ(text(wallet->m_external_spk_managers.at(OutputType::BECH32M)), "tr(" + Xpub() + "/0/*)");
    EXPECT_EQ(text(wallet->m_internal_spk_managers.at(OutputType::BECH32)), "wpkh(" + Xpub() + "/1/*)");
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTOR), 3u);
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
}

TEST_F(WalletSignerSetupTest, FailedSignerSetupLeavesNoManager)
{
    FlatSigningProvider keys;
    std::string parse_error;
    // The expected reason is taken from the parser itself, so the first case below follows the
    // parser's wording instead of repeating it.
    EXPECT_TRUE(ParseDescriptor("wpkh(nonsense)", keys, parse_error, false).empty());
    // The quotes are part of the string, so it can be put into the JSON replies as a finished
    // value.
    const std::string good{"\"wpkh(" + Xpub() + "/0/*)\""};
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    };
    // In the first case the refusal of the second entry must take the good one with it. The others
    // have valid JSON of the wrong shape and share one message. An empty internal array is
    // accepted, a missing one is not.
    const std::vector<Case> cases{
        {"bad descriptor after a good one", "{\"receive\": [" + good + ", \"wpkh(nonsense)\"], \"internal\": []}",
         "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" (" + parse_error + ")"},
        {"not an object", "[" + good + "]", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {"internal missing", "{\"receive\": [" + good + "]}", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {"receive not an array", "{\"receive\": " + good + ", \"internal\": []}", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.answer);
        EXPECT_EQ(RunSetup(), c.error);
        ExpectNoManagers();
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
    }

    // With the setting gone no signer can be found. The set-up must pass on the message that
    // GetExternalSigner gives when called directly.
    globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    const util::Result<ExternalSigner> missing{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
    ASSERT_FALSE(missing);
    EXPECT_EQ(RunSetup(), util::ErrorString(missing).original);
    ExpectNoManagers();
}

class WalletDescriptorImportTest : public WalletDescriptorSetupTest
{
protected:
    // The blank flag is left out here: the managers come from the imports, not from a set-up.
    void SetUp() override { Init(WALLET_FLAG_DESCRIPTORS); }

    // Carries the private extended key, so an import has a key record to write. The text is the
    // same at each call, which is how a second import comes to meet the first manager.
    std::string Ranged() const { return "wpkh(" + EncodeExtKey(m_master) + "/84h/1h/0h/0/*)"; }

    // Takes the lock for the import alone. The result refers to a manager owned by the wallet, so
    // it is valid only as long as the wallet keeps that manager.
    util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>> Import(const std::string& text, int32_t range_end, const std::string& label = "",
                                                                            bool internal = false)
    {
        std::lock_guard lock{wallet->cs_wallet};
        FlatSigningProvider keys;
        // Has to run before the wallet call, since parsing is what fills keys.
        WalletDescriptor desc{Parse(text, keys, range_end)};
        return wallet->AddWalletDescriptor(desc, keys, label, internal);
    }
};

TEST_F(WalletDescriptorImportTest, NewDescriptorIsAddedAndTheSameOneUpdated)
{
    const auto first{Import(Ranged(), 10)};
    ASSERT_TRUE(first) << util::ErrorString(first).original;
    DescriptorScriptPubKeyMan& spk_man{first->get()};
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->FindScriptPubKeyManById(spk_man.Id()), &spk_man);
    }
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 1u);
    // Asserted, because the next line reads through the result and an empty one must end the test
    // first.
    ASSERT_TRUE(StoredDescriptor(wallet->Database(), spk_man.Id()));
    EXPECT_EQ(StoredDescriptor(wallet->Database(), spk_man.Id())->range_end, 10);

    {
        LogCapture log;
        const auto again{Import(Ranged(), 12)};
        ASSERT_TRUE(again);
        // The address is compared: a repeated import has to extend the existing manager, so
        // references handed out earlier still hold.
        EXPECT_EQ(&again->get(), &spk_man);
        FlatSigningProvider keys;
        // The log shows the public form, which ToString gives, and not the private key that was
        // imported.
        EXPECT_EQ(log.Count("[w] Update existing descriptor: " + Parse(Ranged(), keys).descriptor->ToString()), 1u);
    }
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_EQ(StoredDescriptor(wallet->Database(), spk_man.Id())->range_end, 12);

    // The range end is exclusive: after the import with 12 the range covers 0 to 11, and an end of
    // 5 would drop 5 to 11. A range may grow but not shrink.
    const auto narrower{Import(Ranged(), 5)};
    ASSERT_FALSE(narrower);
    EXPECT_EQ(util::ErrorString(narrower), UntranslatedText("new range must include current range = [0,11]"));
}

TEST_F(WalletDescriptorImportTest, UnrangedDescriptorIsLabelledOnlyOnTheReceivingSide)
{
    for (const bool internal : {false, true}) {
        SCOPED_TRACE(internal);
        // A new key in each round makes a new descriptor and address, so the label from the
        // receiving round cannot be found in the internal one.
        const CKey key{GenerateRandomKey()};
        const auto imported{Import("pkh(" + EncodeSecret(key) + ")", 0, "imported", internal)};
        ASSERT_TRUE(imported);
        std::lock_guard lock{wallet->cs_wallet};
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(PKHash{key.GetPubKey()})};
        if (internal) {
            // The change address gets no entry at all, not one with an empty label.
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->m_label, "imported");
            EXPECT_EQ(entry->m_purpose, AddressPurpose::Receive);
        }
    }
}

TEST_F(WalletDescriptorImportTest, FailedImportLeavesNothingBehindAndCanBeRetried)
{
    // The descriptor record itself refused: keys, cache and scripts are in by then.
    const std::string refuse_descriptor{"CREATE TEMP TRIGGER refuse_descriptor BEFORE INSERT ON main.main WHEN substr(new.key, 1, 17) = X'" +
                                        HexEncode(MakeUCharSpan("\x10" + DBKeys::WALLETDESCRIPTOR)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"};
    // fail switches a fault on and mend takes it away again. Both return void, which ASSERT_EQ
    // requires of the function it is used in. thrown says how the import reports the failure: true
    // for an exception, false for an error result.
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<void()> mend;
        std::string error;
        bool thrown;
    };
    const std::vector<Case> cases{
        // The key record is written before the top-up cannot begin its transaction.
        {"top-up refused", [&] { WalletFixture::FailStatements(*wallet, {"BEGIN TRANSACTION"}); },
         [&] { WalletFixture::FailStatements(*wallet, {}); }, "Could not top up scriptPubKeys", false},
        {"key record refused", [&] { WalletFixture::SetWritesFail(*wallet, true); }, [&] { WalletFixture::SetWritesFail(*wallet, false); },
         "AddDescriptorKey: writing descriptor private key failed", true},
        {"descriptor record refused", [&] { ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), refuse_descriptor), SQLITE_OK); },
         [&] { ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "DROP TRIGGER refuse_descriptor"), SQLITE_OK); },
         "WriteDescriptor: writing descriptor failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        std::string error;
        // Both ways of failing end up in error, and each branch checks that the case expected to
        // go that way.
        try {
            const auto result{Import(Ranged(), 10)};
            EXPECT_FALSE(c.thrown);
            ASSERT_FALSE(result);
            error = util::ErrorString(result).original;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.thrown);
            error = e.what();
        }
        // Mended before the checks, because the retry below needs a database that works again.
        c.mend();
        EXPECT_EQ(error, c.error);
        ExpectNoManagers();

        // The same descriptor must now go in as new, which also shows that the failed attempt left
        // no record or script in its way.
        const auto retried{Import(Ranged(), 10)};
        ASSERT_TRUE(retried) << util::ErrorString(retried).original;
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
        EXPECT_FALSE(wallet->m_managers_by_script.empty());
        // Back to an empty wallet for the next case.
        const uint256 id{retried->get().Id()};
        wallet->m_managers_by_script.clear();
        wallet->m_spk_managers.clear();
        WalletBatch batch{wallet->Database()};
        // Clearing memory does not touch the file. Without this the next case would find this
        // round's records in ExpectNoManagers and fail for the wrong reason.
        ASSERT_TRUE(batch.EraseDescriptorRecords(id));
    }
}

} // namespace
} // namespace wallet
