/*
 * Checks how a wallet takes its settings from startup options, and how it then picks the output
 * type for change. The option tests pass name and value pairs through one loader, which builds a
 * fresh wallet, runs CWallet::LoadWalletArgs on it and returns the result, error and warnings; the
 * tests then inspect the wallet object left in the fixture. A mempool installed on the fixture's
 * context stays there for later loads in the same test, so calls that change the relay minimum
 * affect the loads after them. The change tests skip option loading and build wallets with a
 * chosen set of descriptor managers.
 */
#include <wallet/wallet.h>

#include <common/args.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <test/script/signing_test_util.h>
#include <test/util/wallet_fixture.h>
#include <txmempool.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// What one load reported, using the untranslated text of each message. The wallet itself is not
// part of it, since the tests read that from the fixture.
struct Outcome {
    bool ok;
    std::string error;
    std::vector<std::string> warnings;
};

// Member order matters here: destruction runs in reverse, so wallet goes first, then fx, and pool
// only after the context it was handed to.
class WalletOptionsTest : public ::testing::Test
{
protected:
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet;

    /** A pool makes the node answer this relay minimum; without one it answers 100 per 1000. */
    void UsePool(CFeeRate min_relay)
    {
        // The options object is needed only while the pool is built. On a second call the new pool
        // is complete before the assignment destroys the previous one, and the context is then
        // pointed at the new pool.
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = min_relay;
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        fx.context.Mempool(*pool);
    }

    /** A new wallet object reads the options. */
    Outcome Load(const Options& options, bool with_chain = true)
    {
        ArgsManager args;
        for (const auto& [name, value] : options) args.ForceSetOption(name, value);
        // Drops the previous wallet before another with the same name "w" is made. Starting from a
        // new object means a setting left unread shows its initial value and not one from an
        // earlier load.
        wallet.reset();
        wallet = fx.MakeWallet("w");
        WalletContext context;
        // Without a chain the checks that depend on the relay minimum do not run, which the tests
        // use to tell them apart from plain parsing.
        context.chain = with_chain ? fx.chain.get() : nullptr;
        // args is local to this call, so this pointer is valid only until Load returns.
        context.args = &args;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // Braced initialisers are evaluated left to right, so LoadWalletArgs has run before
        // error.original is copied. Moving the error field ahead of ok in Outcome would copy the
        // text while it is still empty. The warnings start empty and are filled in below.
        Outcome outcome{CWallet::LoadWalletArgs(wallet, context, error, warnings), error.original, {}};
        EXPECT_EQ(error.translated, error.original);
        for (const bilingual_str& warning : warnings) outcome.warnings.push_back(warning.original);
        return outcome;
    }
};

// Shows the reading order through its failures: whatever is read after the failing option must
// still hold the value a new wallet starts with.
TEST_F(WalletOptionsTest, TheFirstErrorStopsReadingAndTheRestKeepTheirValues)
{
    struct Case {
        Options options;
        std::string error;
        // True when the failing option is read after -fallbackfee. With a bad -discardfee the
        // missing fallback rate has already turned the flag off; with a bad -fallbackfee the flag
        // is still at its initial true.
        bool fallback_read{false};
    };
    for (const Case& c : std::vector<Case>{
             {{{"-addresstype", "foo"}, {"-changetype", "bech32"}}, "Unknown address type 'foo'"},
             {{{"-changetype", "bar"}, {"-mintxfee", "0.0002"}}, "Unknown change type 'bar'"},
             {{{"-mintxfee", "x"}}, "Invalid amount for -mintxfee=<amount>: 'x'"},
             {{{"-mintxfee", ""}}, "Invalid amount for -mintxfee=<amount>: ''"},
             {{{"-mintxfee", "-0.0001"}}, "Invalid amount for -mintxfee=<amount>: '-0.0001'"},
             {{{"-maxapsfee", "-2"}}, "Invalid amount for -maxapsfee=<amount>: '-2'"},
             {{{"-maxapsfee", ""}}, "Invalid amount for -maxapsfee=<amount>: ''"},
             {{{"-fallbackfee", "x"}}, "Invalid amount for -fallbackfee=<amount>: 'x'"},
             {{{"-discardfee", "x"}}, "Invalid amount for -discardfee=<amount>: 'x'", true},
             {{{"-maxtxfee", "x"}}, "Invalid amount for -maxtxfee=<amount>: 'x'", true},
             {{{"-consolidatefeerate", "x"}}, "Invalid amount for -consolidatefeerate=<amount>: 'x'", true},
         }) {
        Options options{c.options};
        // Read after every failing option: none of them may land.
        options.insert(options.end(), {{"-txconfirmtarget", "3"}, {"-keypool", "5"}, {"-walletbroadcast", "1"}});
        const Outcome outcome{Load(options)};
        EXPECT_FALSE(outcome.ok) << c.error;
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.warnings.empty()) << c.error;
        // The first case also passes a valid -changetype, which must stay unread because
        // -addresstype fails before it.
        EXPECT_FALSE(wallet->m_change_type) << c.error;
        // For the bad -changetype case this proves that the valid -mintxfee of 0.0002 was not
        // reached: it would have given 20'000.
        EXPECT_EQ(wallet->m_min_tx_feerate, CFeeRate{1000}) << c.error;
        EXPECT_EQ(wallet->m_tx_confirm_target, 6u) << c.error;
        EXPECT_EQ(wallet->m_address_pool_size, 1000) << c.error;
        // A new wallet starts with broadcasting off and a complete load turns it on by default, so
        // false here means the option was not reached.
        EXPECT_FALSE(wallet->fBroadcastTransactions) << c.error;
        // Recomputed (to false: no fallback rate) only once -fallbackfee has been read.
        EXPECT_EQ(wallet->m_fallback_fee_allowed, !c.fallback_read) << c.error;
    }

    // A value read before the error stays.
    EXPECT_FALSE(Load({{"-mintxfee", "0.0002"}, {"-maxtxfee", "x"}}).ok);
    // One coin is 100'000'000 units, so 0.0002 becomes 20'000 per 1000 virtual bytes.
    EXPECT_EQ(wallet->m_min_tx_feerate, CFeeRate{20'000});
}

// Most limits are tested as a pair one unit apart: 0.01 is 1'000'000 units and passes silently,
// 0.01000001 is 1'000'001 and warns.
TEST_F(WalletOptionsTest, HighValuesWarnStrictlyAboveTheirLimitAndAreStored)
{
    struct Case {
        std::string name;
        std::string value;
        // Empty when the value must load without a warning.
        std::optional<std::string> warning;
    };
    const std::string min_fee{"-mintxfee is set very high! This is the minimum transaction fee you pay on every transaction."};
    const std::string aps{"-maxapsfee is set very high! This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial spend avoidance over regular coin selection."};
    const std::string fallback{"-fallbackfee is set very high! This is the transaction fee you may pay when fee estimates are not available."};
    const std::string discard{"-discardfee is set very high! This is the transaction fee you may discard if change is smaller than dust at this level"};
    const std::string max_fee{"-maxtxfee is set very high! Fees this large could be paid on a single transaction."};
    for (const Case& c : std::vector<Case>{
             {"-mintxfee", "0.01", std::nullopt},
             {"-mintxfee", "0.01000001", min_fee},
             {"-maxapsfee", "0.0001", std::nullopt},
             {"-maxapsfee", "0.00010001", aps},
             {"-fallbackfee", "0.01", std::nullopt},
             {"-fallbackfee", "0.01000001", fallback},
             {"-discardfee", "0.01", std::nullopt},
             {"-discardfee", "0.01000001", discard},
             {"-maxtxfee", "1", std::nullopt},
             {"-maxtxfee", "1.00000001", max_fee},
             {"-consolidatefeerate", "5", std::nullopt},
         }) {
        const Outcome outcome{Load({{c.name, c.value}})};
        EXPECT_TRUE(outcome.ok) << c.name << "=" << c.value << ": " << outcome.error;
        // Compares the whole list, so an extra warning fails the case just as a missing one does.
        EXPECT_EQ(outcome.warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{}) << c.name << "=" << c.value;
    }

    // Warnings never stop reading; each value that warned is stored.
    const Outcome all{Load({{"-mintxfee", "0.02"}, {"-maxapsfee", "0.001"}, {"-fallbackfee", "0.03"}, {"-discardfee", "0.04"},
                            {"-maxtxfee", "2"}, {"-keypool", "9"}})};
    EXPECT_TRUE(all.ok);
    // The warnings come in the order the options are read.
    EXPECT_EQ(all.warnings, (std::vector<std::string>{min_fee, aps, fallback, discard, max_fee}));
    EXPECT_EQ(wallet->m_min_tx_feerate, CFeeRate{2'000'000});
    EXPECT_EQ(wallet->m_max_partial_spend_avoidance_fee, 100'000);
    EXPECT_EQ(wallet->m_fallback_feerate, CFeeRate{3'000'000});
    EXPECT_EQ(wallet->m_discard_feerate, CFeeRate{4'000'000});
    EXPECT_EQ(wallet->m_default_max_tx_fee, 200'000'000);
    // Not given in this load, so it shows the default.
    EXPECT_EQ(wallet->m_consolidation_feerate, CFeeRate{10'000});
    EXPECT_EQ(wallet->m_address_pool_size, 9);

    // The relay minimum has the same kind of strict limit, but it comes from the node, so the
    // warning appears even with no options set. The default maximum fee of 10'000'000 is above
    // both minimums used here, so the loads do not fail on it.
    UsePool(CFeeRate{1'000'000});
    EXPECT_TRUE(Load({}).warnings.empty());
    UsePool(CFeeRate{1'000'001});
    EXPECT_EQ(Load({}).warnings, (std::vector<std::string>{"-minrelaytxfee is set very high! The wallet will avoid paying less than the minimum relay fee."}));
    EXPECT_TRUE(Load({}, /*with_chain=*/false).warnings.empty());
}

// The floor is the node's relay minimum, 100 per 1000 when no pool is installed: 99 units is
// refused and 100 accepted. A refused value is not stored, so the default of 10'000'000 remains.
TEST_F(WalletOptionsTest, MaxTxFeeMustReachTheRelayFloorWhenThereIsAChain)
{
    const Outcome low{Load({{"-maxtxfee", "0.00000099"}})};
    EXPECT_FALSE(low.ok);
    EXPECT_EQ(low.error, "Invalid amount for -maxtxfee=<amount>: '0.00000099' (must be at least the minrelay fee of 0.00000100 ZLT/kvB to prevent stuck transactions)");
    EXPECT_EQ(wallet->m_default_max_tx_fee, 10'000'000);

    EXPECT_TRUE(Load({{"-maxtxfee", "0.000001"}}).ok);
    EXPECT_EQ(wallet->m_default_max_tx_fee, 100);
    // The same 99 units that failed above is accepted here, as there is no chain to ask for a
    // relay minimum.
    EXPECT_TRUE(Load({{"-maxtxfee", "0.00000099"}}, /*with_chain=*/false).ok);
    EXPECT_EQ(wallet->m_default_max_tx_fee, 99);

    // The high-value warning comes before the relay check, so both are left.
    UsePool(CFeeRate{200'000'000});
    // 1.5 coins is 150'000'000 units: above the warning limit of 100'000'000, yet below the floor
    // of 200'000'000.
    const Outcome both{Load({{"-maxtxfee", "1.5"}})};
    EXPECT_FALSE(both.ok);
    // The warning about a high relay minimum is absent although 200'000'000 is far over its limit,
    // because the error ends reading before that check.
    EXPECT_EQ(both.warnings, (std::vector<std::string>{"-maxtxfee is set very high! Fees this large could be paid on a single transaction."}));
    EXPECT_EQ(both.error, "Invalid amount for -maxtxfee=<amount>: '1.5' (must be at least the minrelay fee of 2.00000000 ZLT/kvB to prevent stuck transactions)");
}

TEST_F(WalletOptionsTest, ValuesLandInTheirSettings)
{
    ASSERT_TRUE(Load({}).ok);
    EXPECT_EQ(wallet->m_address_type, OutputType::BECH32);
    // With no -changetype the setting stays unset and does not copy the address type.
    EXPECT_FALSE(wallet->m_change_type);
    EXPECT_EQ(wallet->m_min_tx_feerate, CFeeRate{1000});
    EXPECT_EQ(wallet->m_max_partial_spend_avoidance_fee, 0);
    EXPECT_EQ(wallet->m_fallback_feerate, CFeeRate{0});
    // The initial zero fallback rate switches the fallback off.
    EXPECT_FALSE(wallet->m_fallback_fee_allowed);
    EXPECT_EQ(wallet->m_discard_feerate, CFeeRate{10'000});
    EXPECT_EQ(wallet->m_default_max_tx_fee, 10'000'000);
    EXPECT_EQ(wallet->m_consolidation_feerate, CFeeRate{10'000});
    EXPECT_EQ(wallet->m_tx_confirm_target, 6u);
    EXPECT_TRUE(wallet->m_spend_unconfirmed_change);
    EXPECT_TRUE(wallet->m_signal_replaceable);
    EXPECT_EQ(wallet->m_address_pool_size, 1000);
    EXPECT_EQ(wallet->m_notify_tx_changed_script, "");
    EXPECT_TRUE(wallet->fBroadcastTransactions);

    // An explicit zero disables the fallback just as leaving the option out does.
    ASSERT_TRUE(Load({{"-fallbackfee", "0"}}).ok);
    EXPECT_FALSE(wallet->m_fallback_fee_allowed);
    ASSERT_TRUE(Load({{"-fallbackfee", "0.0002"}}).ok);
    EXPECT_TRUE(wallet->m_fallback_fee_allowed);
    EXPECT_EQ(wallet->m_fallback_feerate, CFeeRate{20'000});

    // Sizes below 1 are raised to 1, so "0" and "-5" both give a pool of one.
    for (const auto& [text, size] : std::vector<std::pair<std::string, int64_t>>{{"0", 1}, {"-5", 1}, {"1", 1}, {"7", 7}}) {
        ASSERT_TRUE(Load({{"-keypool", text}}).ok);
        EXPECT_EQ(wallet->m_address_pool_size, size) << text;
    }

    ASSERT_TRUE(Load({{"-addresstype", "legacy"}, {"-changetype", "p2sh-segwit"}, {"-maxapsfee", "-1"}, {"-discardfee", "0.0003"},
                      {"-consolidatefeerate", "0.0004"}, {"-txconfirmtarget", "3"}, {"-spendzeroconfchange", "0"}, {"-walletrbf", "0"},
                      {"-walletnotify", "cmd"}, {"-walletbroadcast", "0"}})
                    .ok);
    EXPECT_EQ(wallet->m_address_type, OutputType::LEGACY);
    EXPECT_EQ(wallet->m_change_type, OutputType::P2SH_SEGWIT);
    // -1 is the one negative amount shown to be accepted and is stored as it is; -2 is rejected in
    // the error cases above.
    EXPECT_EQ(wallet->m_max_partial_spend_avoidance_fee, -1);
    EXPECT_EQ(wallet->m_discard_feerate, CFeeRate{30'000});
    EXPECT_EQ(wallet->m_consolidation_feerate, CFeeRate{40'000});
    EXPECT_EQ(wallet->m_tx_confirm_target, 3u);
    EXPECT_FALSE(wallet->m_spend_unconfirmed_change);
    EXPECT_FALSE(wallet->m_signal_replaceable);
    EXPECT_EQ(wallet->m_notify_tx_changed_script, "cmd");
    EXPECT_FALSE(wallet->fBroadcastTransactions);

    // No range check: the integer is kept as its low 32 bits.
    ASSERT_TRUE(Load({{"-txconfirmtarget", "-1"}}).ok);
    EXPECT_EQ(wallet->m_tx_confirm_target, 4294967295u);
}

// Sets the chain but leaves args as constructed, so the options are the only thing lacking.
// EXPECT_DEATH runs the call in a child process and looks for "context.args" in its error output;
// the test itself carries on.
TEST(WalletOptionsDeathTest, TheContextMustCarryTheOptions)
{
    WalletFixture fx;
    auto wallet{fx.MakeWallet("w")};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    WalletContext without_args;
    without_args.chain = fx.chain.get();
    EXPECT_DEATH(CWallet::LoadWalletArgs(wallet, without_args, error, warnings), "context.args");
}

/** A wallet whose only change managers are of the given types (and, with receiving, their receiving twins). */
class ChangeTypeTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    // One fixed seed, bytes 0x40 to 0x5f, gives the same master key in every run.
    const CExtKey m_master{[] {
        std::vector<std::byte> seed(32);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x40 + i);
        CExtKey key;
        key.SetSeed(seed);
        return key;
    }()};
    // Gives each wallet built within a test its own name: c0, c1 and so on.
    int m_count{0};

    std::shared_ptr<CWallet> WalletWith(const std::vector<OutputType>& change_types, bool receiving = false)
    {
        auto wallet{fx.MakeWallet("c" + std::to_string(m_count++))};
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->m_address_pool_size = 1;
        // Held while the managers are set up. The batch is declared after the lock, so it is
        // destroyed first, with the lock still held.
        std::lock_guard lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        for (OutputType type : change_types) {
            wallet->SetupDescriptorScriptPubKeyMan(batch, m_master, type, /*internal=*/true);
            if (receiving) wallet->SetupDescriptorScriptPubKeyMan(batch, m_master, type, /*internal=*/false);
        }
        return wallet;
    }
};

// The table fixes an order of precedence. A requested type wins outright, then a LEGACY default.
// Next a recipient's type is followed if a change manager serves it, with taproot ahead of witness
// key hash whatever the recipients' order. If none matches, the choice is a BECH32M manager, then
// a BECH32 one, then the default type. For example, key hash and taproot recipients with only a
// BECH32 manager give BECH32.
TEST_F(ChangeTypeTest, ChangeFollowsARecipientTypeThatAChangeManagerServes)
{
    // One key serves three of the destinations, so those recipients differ only in output type.
    const CPubKey key{FixedKey(0x07).GetPubKey()};
    const CRecipient taproot{WitnessV1Taproot{XOnlyPubKey{key}}, 1000, false};
    const CRecipient witness_key_hash{WitnessV0KeyHash{key}, 1000, false};
    const CRecipient script_hash{ScriptHash{CScript{} << OP_TRUE}, 1000, false};
    const CRecipient key_hash{PKHash{key}, 1000, false};
    const std::vector<OutputType> all{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};
    const std::vector<OutputType> segwit{OutputType::BECH32, OutputType::BECH32M};

    struct Case {
        std::string name;
        std::vector<OutputType> change_managers;
        OutputType default_type;
        std::optional<OutputType> requested;
        std::vector<CRecipient> recipients;
        // Not necessarily a type with a manager: with only a LEGACY manager and a taproot
        // recipient the result is the default P2SH_SEGWIT, which has none.
        OutputType expected;
    };
    for (const Case& c : std::vector<Case>{
             {"requested", all, OutputType::BECH32, OutputType::P2SH_SEGWIT, {taproot}, OutputType::P2SH_SEGWIT},
             {"requested without managers", {}, OutputType::BECH32, OutputType::LEGACY, {}, OutputType::LEGACY},
             {"default legacy", all, OutputType::LEGACY, std::nullopt, {taproot}, OutputType::LEGACY},
             {"key hash, no legacy manager", segwit, OutputType::BECH32, std::nullopt, {key_hash}, OutputType::BECH32M},
             {"taproot", {OutputType::BECH32M}, OutputType::BECH32, std::nullopt, {taproot}, OutputType::BECH32M},
             {"witness key hash", segwit, OutputType::BECH32, std::nullopt, {witness_key_hash}, OutputType::BECH32},
             {"witness key hash before taproot's fallback", segwit, OutputType::P2SH_SEGWIT, std::nullopt, {key_hash, witness_key_hash}, OutputType::BECH32},
             {"taproot first", all, OutputType::BECH32, std::nullopt, {key_hash, witness_key_hash, taproot}, OutputType::BECH32M},
             {"script hash", all, OutputType::BECH32, std::nullopt, {script_hash}, OutputType::P2SH_SEGWIT},
             {"key hash", all, OutputType::BECH32, std::nullopt, {key_hash}, OutputType::LEGACY},
             {"bech32 only", {OutputType::BECH32}, OutputType::P2SH_SEGWIT, std::nullopt, {key_hash, taproot}, OutputType::BECH32},
             {"legacy only, taproot", {OutputType::LEGACY}, OutputType::P2SH_SEGWIT, std::nullopt, {taproot}, OutputType::P2SH_SEGWIT},
             {"no change managers", {}, OutputType::P2SH_SEGWIT, std::nullopt, {taproot, key_hash}, OutputType::P2SH_SEGWIT},
         }) {
        auto wallet{WalletWith(c.change_managers)};
        wallet->m_address_type = c.default_type;
        EXPECT_EQ(wallet->ChooseChangeType(c.requested, c.recipients), c.expected) << c.name;
    }

    // Receiving managers alone do not count.
    auto receiving_only{WalletWith({}, true)};
    {
        std::lock_guard lock{receiving_only->cs_wallet};
        WalletBatch batch{receiving_only->Database()};
        receiving_only->SetupDescriptorScriptPubKeyMan(batch, m_master, OutputType::BECH32M, /*internal=*/false);
    }
    // A BECH32M change manager would have made this BECH32M. The receiving one is ignored, so the
    // wallet's initial address type, BECH32, is the answer.
    EXPECT_EQ(receiving_only->ChooseChangeType(std::nullopt, {taproot}), OutputType::BECH32);
}

} // namespace
} // namespace wallet
