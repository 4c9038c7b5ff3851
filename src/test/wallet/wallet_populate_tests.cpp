/*
 * Stores records in a wallet file through one CWallet, destroys it, opens the same file with a
 * second object and checks what PopulateWalletFromDB restores or reports. In the fixture, writer
 * fills the file and wallet reads it back; Reopen does the handover, so values to be compared must
 * be copied out of writer first. A table of unusual records ties loader results to the message the
 * caller receives, and ReportLoadResult is also called directly with numeric codes. Death tests
 * check that populating an object which already has flags or managers aborts.
 */
#include <wallet/wallet.h>

#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/script/signing_test_util.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <wallet/walletdb.h>
#include <zeltar-build-config.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

struct Populated {
    DBErrors result;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

class WalletPopulateTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    /** Makes the file; gone before the file is opened again. */
    std::shared_ptr<CWallet> writer{fx.MakeWallet("w")};
    std::shared_ptr<CWallet> wallet;

    // Writes one raw record through writer's database, past the wallet's own setters, so a test
    // can store malformed keys and values. ASSERT_TRUE returns from Put alone; the calling test
    // goes on after a failed write.
    template <typename K, typename V>
    void Put(const K& key, const V& value)
    {
        ASSERT_TRUE(writer->Database().MakeBatch()->Write(key, value));
    }

    // Ends the writing phase: drops writer, builds a second object on the same name and populates
    // that one. Pointers obtained from writer must not be used afterwards.
    Populated Reopen()
    {
        writer.reset();
        wallet = fx.MakeWallet("w");
        Populated out{};
        out.result = wallet->PopulateWalletFromDB(out.error, out.warnings);
        return out;
    }

    std::string File() { return wallet->Database().Filename(); }
};

/** Output type to manager id, for comparing active maps across two wallet objects. */
std::map<OutputType, uint256> Ids(const std::map<OutputType, ScriptPubKeyMan*>& side)
{
    // Manager pointers differ between two wallet objects even when the managers describe the same
    // scripts; the id is what survives a reload.
    std::map<OutputType, uint256> ids;
    for (const auto& [type, spk_man] : side) ids.emplace(type, spk_man->Id());
    return ids;
}

TEST_F(WalletPopulateTest, AReopenedWalletHoldsEverythingItStored)
{
    const uint64_t flags{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED};
    writer->InitWalletFlags(flags);
    writer->m_address_pool_size = 2;
    {
        std::lock_guard lock{writer->cs_wallet};
        writer->SetupDescriptorScriptPubKeyMans();
    }
    // Handing out the address with a label also creates its address book entry, which the reloaded
    // wallet must show as "salary" with purpose Receive.
    const util::Result<CTxDestination> mine{writer->GetNewDestination(OutputType::BECH32, "salary")};
    ASSERT_TRUE(mine);
    const CTxDestination payee{PKHash{FixedKey(0x31).GetPubKey()}};
    ASSERT_TRUE(writer->StoreAddressBookEntry(payee, "shop", AddressPurpose::Send));
    // Output 0 pays the wallet's own address, so IsMine after the reload succeeds only if the
    // managers' scripts came back too.
    const CTransactionRef tx{Pay({Foreign(1)}, {GetScriptForDestination(*mine)})};
    ASSERT_TRUE(writer->AddToWallet(tx, TxStateInactive{}));
    std::set<uint256> manager_ids;
    std::map<OutputType, uint256> receiving, change;
    {
        std::lock_guard lock{writer->cs_wallet};
        // One lock is persisted and one is not. After the reload the list must hold just the
        // first, since the second lived only in writer's memory.
        ASSERT_TRUE(writer->LockOutpoint(COutPoint{tx->GetHash(), 0}, /*persist=*/true));
        ASSERT_TRUE(writer->LockOutpoint(Foreign(2), /*persist=*/false));
        for (const auto& [id, spk_man] : writer->m_spk_managers) manager_ids.insert(id);
        receiving = Ids(writer->m_external_spk_managers);
        change = Ids(writer->m_internal_spk_managers);
    }
    // Pins the count so that the set comparison after the reload cannot pass with two empty sets.
    ASSERT_EQ(manager_ids.size(), 8u);

    const Populated loaded{Reopen()};
    EXPECT_EQ(loaded.result, DBErrors::OK);
    EXPECT_EQ(loaded.error, bilingual_str{});
    EXPECT_TRUE(loaded.warnings.empty());

    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->WalletFlags(), flags);
    std::set<uint256> loaded_ids;
    for (const auto& [id, spk_man] : wallet->m_spk_managers) loaded_ids.insert(id);
    EXPECT_EQ(loaded_ids, manager_ids);
    EXPECT_EQ(Ids(wallet->m_external_spk_managers), receiving);
    EXPECT_EQ(Ids(wallet->m_internal_spk_managers), change);
    ASSERT_EQ(wallet->mapWallet.size(), 1u);
    EXPECT_TRUE(wallet->mapWallet.contains(tx->GetHash()));
    EXPECT_TRUE(wallet->IsMine(*tx));
    const AddressBookEntry* salary{wallet->LookupAddressBookEntry(*mine)};
    ASSERT_NE(salary, nullptr);
    EXPECT_EQ(salary->m_label, "salary");
    EXPECT_EQ(salary->m_purpose, AddressPurpose::Receive);
    const AddressBookEntry* shop{wallet->LookupAddressBookEntry(payee)};
    ASSERT_NE(shop, nullptr);
    EXPECT_EQ(shop->m_label, "shop");
    EXPECT_EQ(shop->m_purpose, AddressPurpose::Send);
    std::vector<COutPoint> locked;
    wallet->ListLockedOutpoints(locked);
    EXPECT_EQ(locked, (std::vector<COutPoint>{COutPoint{tx->GetHash(), 0}}));
}

TEST_F(WalletPopulateTest, ADescriptorWalletWithoutManagersLoadsWithNoActiveOnes)
{
    // No managers are set up, so the file holds flags but no descriptors. Such a wallet must load
    // as OK and without warnings.
    writer->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    const Populated loaded{Reopen()};
    EXPECT_EQ(loaded.result, DBErrors::OK);
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(loaded.error, bilingual_str{});
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->m_spk_managers.empty());
    EXPECT_TRUE(wallet->m_external_spk_managers.empty());
    EXPECT_TRUE(wallet->m_internal_spk_managers.empty());
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
}

// Needs no wallet object: ReportLoadResult is called on the class with a bare code, a file name
// and the caller's two outputs. Codes 0, 2, 11 and -1 must leave both outputs untouched.
TEST(WalletLoadResultMessages, EachResultGivesItsMessageWithTheFileName)
{
    const std::string file{"/wallets/a b/wallet.dat"};
    const std::string product{PACKAGE_NAME};
    struct Case {
        // A plain number and not an enumerator, so the test also fails if the values of DBErrors
        // are renumbered.
        int32_t code;
        std::optional<std::string> warning;
        std::optional<std::string> error;
    };
    for (const Case& c : std::vector<Case>{
             {0, std::nullopt, std::nullopt},
             {1, "Error reading " + file + "! Transaction data may be missing or incorrect. Rescanning wallet.", std::nullopt},
             {2, std::nullopt, std::nullopt},
             {3, std::nullopt, "Error loading " + file + ": External signer wallet being loaded without external signer support compiled"},
             {4, "Error reading " + file + "! All keys read correctly, but transaction data or address metadata may be missing or incorrect.", std::nullopt},
             {5, std::nullopt, "Error loading " + file + ": Wallet requires newer version of " + product},
             {6, std::nullopt, "Unrecognized descriptor found. Loading wallet " + file + "\n\nThe wallet might have been created on a newer version.\nPlease try running the latest software version.\n"},
             {7, std::nullopt, "Error loading " + file},
             {8, std::nullopt, "Unexpected legacy entry in descriptor wallet found. Loading wallet " + file + "\n\nThe wallet might have been tampered with or created with malicious intent.\n"},
             {9, std::nullopt, "Error loading " + file + ": Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool (migratewallet RPC)."},
             {10, std::nullopt, "Error loading " + file + ": Wallet corrupted"},
             {11, std::nullopt, std::nullopt},
             {-1, std::nullopt, std::nullopt},
         }) {
        // What the caller held before: warnings are appended to, an error is replaced.
        const bilingual_str earlier_error{UntranslatedText("earlier")};
        bilingual_str error{earlier_error};
        std::vector<bilingual_str> warnings{UntranslatedText("first")};
        CWallet::ReportLoadResult(static_cast<DBErrors>(c.code), file, error, warnings);
        // For code 1 this becomes "first" followed by the reading warning while error stays
        // "earlier"; for code 10 it stays just "first" and error is replaced by the corruption
        // text.
        std::vector<bilingual_str> expected_warnings{UntranslatedText("first")};
        if (c.warning) expected_warnings.push_back(UntranslatedText(*c.warning));
        EXPECT_EQ(warnings, expected_warnings) << c.code;
        EXPECT_EQ(error, c.error ? UntranslatedText(*c.error) : earlier_error) << c.code;
    }
}

TEST_F(WalletPopulateTest, TheLoaderResultReachesTheUserAsItsMessage)
{
    const CTransactionRef tx{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    // Key and record are separate parameters, so a record can be filed under a txid that is not
    // its own or under a longer key.
    const auto put_tx{[this](const auto& key, const CTransactionRef& record) { Put(std::make_pair(DBKeys::TX, key), CWalletTx{record, TxStateInactive{}}); }};
    struct Case {
        std::string name;
        std::function<void()> store;
        DBErrors result;
        std::optional<std::string> warning;
        std::optional<std::string> error;
    };
    // The store lambdas run later, in the loop, and reach writer through Put at that moment, so
    // they write into the file of their own case.
    const std::vector<Case> cases{
        {"second record of a transaction",
         [&] {
             // A flag word without the descriptor bit ends in MIGRATION_REQUIRED, as the last case
             // shows, so the other cases set it first.
             Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS});
             put_tx(tx->GetHash().ToUint256(), tx);
             // The extra byte makes a different database key, so this adds a second row that
             // begins with the same txid instead of overwriting the first.
             put_tx(std::make_pair(tx->GetHash().ToUint256(), uint8_t{0}), tx);
         },
         DBErrors::WALLET_CORRUPTED, std::nullopt, "Error loading %s: Wallet corrupted"},
        {"record under another txid",
         [&] {
             Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS});
             put_tx(uint256{std::vector<unsigned char>(32, 0xee)}, tx);
         },
         DBErrors::RESCAN_REQUIRED, "Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet.", std::nullopt},
        {"unreadable order counter",
         [&] {
             Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS});
             // A single byte is too short for the counter, so reading it fails.
             Put(DBKeys::ORDERPOSNEXT, uint8_t{1});
         },
         DBErrors::NONCRITICAL, "Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or incorrect.", std::nullopt},
        {"unknown flag", [&] { Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS} | (uint64_t{1} << 40)); },
         DBErrors::REQUIRES_NEWER_VERSION, std::nullopt, "Error loading %s: Wallet requires newer version of " + std::string{PACKAGE_NAME}},
        {"unreadable descriptor",
         [&] {
             Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS});
             Put(std::make_pair(DBKeys::WALLETDESCRIPTOR, uint256{std::vector<unsigned char>(32, 0xdd)}), uint8_t{5});
         },
         DBErrors::UNRECOGNIZED_DESCRIPTOR, std::nullopt,
         "Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been created on a newer version.\nPlease try running the latest software version.\n"},
        {"legacy key in a descriptor wallet",
         [&] {
             Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS});
             Put(std::make_pair(DBKeys::KEY, FixedKey(0x21).GetPubKey()), uint8_t{0});
         },
         DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET, std::nullopt,
         "Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been tampered with or created with malicious intent.\n"},
        {"legacy wallet", [&] { Put(DBKeys::FLAGS, uint64_t{0}); },
         DBErrors::MIGRATION_REQUIRED, std::nullopt,
         "Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool (migratewallet RPC)."},
    };
    // Every case gets its own file, case0, case1 and so on, so records of one case cannot change
    // the result of the next.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        const std::string name{"case" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        c.store();
        writer.reset();
        wallet = fx.MakeWallet(name);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(wallet->PopulateWalletFromDB(error, warnings), c.result) << c.name;
        // Replaces the first %s by the real file name. In "Error loading %s: Wallet corrupted" it
        // sits at index 14, so the pieces kept are 0 to 13 and from 16 on. The text must contain
        // %s, as each one in the table does.
        const auto with_file{[this](const std::string& text) {
            const size_t at{text.find("%s")};
            return text.substr(0, at) + File() + text.substr(at + 2);
        }};
        EXPECT_EQ(error.original, c.error ? with_file(*c.error) : "") << c.name;
        ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u) << c.name;
        if (c.warning) {
            EXPECT_EQ(warnings.front().original, with_file(*c.warning)) << c.name;
        }
        wallet.reset();
    }
}

/** Populates a flagless object that already holds a manager; only ever run in a death-test child. */
void PopulateWithAManagerLoaded(WalletFixture& fx)
{
    // The child starts without the signing context the key needs.
    SigningContextGuard context;
    auto wallet{fx.MakeWallet("w")};
    FlatSigningProvider keys;
    std::string parse_error;
    auto parsed{ParseDescriptor("wpkh(" + HexEncode(FixedKey(0x11).GetPubKey()) + ")", keys, parse_error, /*require_checksum=*/false)};
    // If parsing yields nothing, at(0) throws, and the death test fails on the exception instead
    // of passing.
    const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.at(0))}, 1700000000, 0, 0, 0};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->AttachStoredDescriptor(desc.id, desc);
    }
    // Returning makes the death test fail. This keeps the abort attributable to the loaded
    // manager, since a non-zero flag word would trip the other check.
    if (wallet->WalletFlags() != 0) return;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    wallet->PopulateWalletFromDB(error, warnings);
}

TEST(WalletPopulateDeathTest, OnlyAFreshObjectIsFilled)
{
    WalletFixture fx;
    {
        auto writer{fx.MakeWallet("w")};
        writer->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    }
    bilingual_str error;
    std::vector<bilingual_str> warnings;

    auto flagged{fx.MakeWallet("w")};
    ASSERT_TRUE(flagged->LoadFlagWord(WALLET_FLAG_DESCRIPTORS));
    // The statement runs in a child process, so flagged, error and warnings stay unchanged here.
    // The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(flagged->PopulateWalletFromDB(error, warnings), "m_wallet_flags.load\\(\\) == 0");
    flagged.reset();

    EXPECT_DEATH(PopulateWithAManagerLoaded(fx), "m_spk_managers.empty\\(\\)");
}

} // namespace
} // namespace wallet
