#include <wallet/receive.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <uint256.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wallet {
namespace {

const uint256 BLOCK{std::vector<unsigned char>(32, 0xb0)};
const CScript FOREIGN{CScript() << OP_TRUE};

/** Height of the wallet's last processed block in every test: confirmed at h means depth TIP - h + 1. */
constexpr int TIP{200};

/** A wallet with active receiving and change descriptors; records enter through AddToWallet. */
class ReceiveTest : public DescriptorWalletTest
{
protected:
    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};

    void SetUp() override
    {
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        Activate(Add(Change()), OutputType::BECH32, /*internal=*/true);
        wallet->m_last_block_processed_height = TIP;
    }

    /** A labelled receive address, as handed to a payer. */
    CScript Receiving(const std::string& label = "pay me")
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** Owned and without an address-book entry. */
    CScript ChangeScript()
    {
        auto dest{wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    static CTransactionRef Tx(const std::vector<COutPoint>& from, const std::vector<std::pair<CScript, CAmount>>& to)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : from) mtx.vin.emplace_back(prevout);
        for (const auto& [script, value] : to) mtx.vout.emplace_back(value, script);
        return MakeTransactionRef(std::move(mtx));
    }

    CWalletTx& Record(const CTransactionRef& tx, const TxState& state = TxStateInMempool{})
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }

    /** Confirmed with the given depth below the wallet's tip. */
    static TxStateConfirmed Depth(int depth) { return TxStateConfirmed{BLOCK, TIP - depth + 1, 0}; }
};

TEST_F(ReceiveTest, InputsAreOwnedOnlyThroughAKnownParentsOwnedOutput)
{
    const CScript owned{Receiving()};
    const CTransactionRef parent{Tx({Foreign(0x01)}, {{owned, 700}, {FOREIGN, 300}})};
    Record(parent, Depth(3));
    const COutPoint mine{parent->GetHash(), 0};
    const COutPoint theirs{parent->GetHash(), 1};
    const COutPoint past_end{parent->GetHash(), 2};
    const COutPoint unknown_parent{Foreign(0x02)};

    struct Case {
        COutPoint prevout;
        bool mine;
        CAmount debit;
    };
    for (const Case& c : {Case{mine, true, 700}, Case{theirs, false, 0}, Case{past_end, false, 0}, Case{unknown_parent, false, 0}}) {
        const CTxIn txin{c.prevout};
        EXPECT_EQ(IsInputMine(*wallet, txin), c.mine) << c.prevout.ToString();
        EXPECT_EQ(wallet->GetDebit(txin), c.debit) << c.prevout.ToString();
    }

    EXPECT_TRUE(AreAllInputsMine(*wallet, *Tx({}, {{FOREIGN, 1}})));
    EXPECT_TRUE(AreAllInputsMine(*wallet, *Tx({mine}, {{FOREIGN, 1}})));
    EXPECT_FALSE(AreAllInputsMine(*wallet, *Tx({mine, theirs}, {{FOREIGN, 1}})));
    EXPECT_FALSE(AreAllInputsMine(*wallet, *Tx({unknown_parent, mine}, {{FOREIGN, 1}})));
    EXPECT_EQ(wallet->GetDebit(*Tx({mine, theirs, unknown_parent}, {{FOREIGN, 1}})), 700);
}

TEST_F(ReceiveTest, FromMeIsAskedOnceUntilTheCachesGo)
{
    const CScript owned{Receiving()};
    const CTransactionRef parent{Tx({Foreign(0x11)}, {{owned, 500}})};
    const CTransactionRef child{Tx({Foreign(0x12), COutPoint{parent->GetHash(), 0}}, {{FOREIGN, 400}})};
    const CWalletTx& wtx{Record(child)};
    EXPECT_FALSE(wallet->SpendsOwnOutputs(*child));
    EXPECT_FALSE(wallet->CachedIsFromMe(wtx));

    // The parent arrives later; only an invalidation of the child lets the new answer through.
    Record(parent, Depth(2));
    EXPECT_TRUE(wallet->SpendsOwnOutputs(*child));
    EXPECT_FALSE(wallet->CachedIsFromMe(wtx));
    wtx.InvalidateCaches();
    EXPECT_TRUE(wallet->CachedIsFromMe(wtx));
    EXPECT_EQ(wtx.m_from_me_cache, true);
}

TEST_F(ReceiveTest, DebitSumsAreRangeCheckedButNotTheSingleInput)
{
    const CScript owned{Receiving()};
    // Each output stays in range; the wallet reads them even so, and the debit of one input is not
    // range-checked on its own.
    const CTransactionRef big{Tx({Foreign(0x21)}, {{owned, MAX_MONEY}, {owned, MAX_MONEY}, {owned, MAX_MONEY + 1}, {owned, std::numeric_limits<CAmount>::max()}})};
    Record(big, Depth(2));
    EXPECT_EQ(wallet->GetDebit(CTxIn{COutPoint{big->GetHash(), 2}}), MAX_MONEY + 1);
    EXPECT_EQ(wallet->GetDebit(*Tx({COutPoint{big->GetHash(), 0}}, {{FOREIGN, 1}})), MAX_MONEY);

    for (const std::vector<COutPoint>& inputs : {std::vector<COutPoint>{{big->GetHash(), 0}, {big->GetHash(), 1}}, std::vector<COutPoint>{{big->GetHash(), 2}}, std::vector<COutPoint>{{big->GetHash(), 0}, {big->GetHash(), 3}}}) {
        try {
            wallet->GetDebit(*Tx(inputs, {{FOREIGN, 1}}));
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GetDebit: value out of range");
        }
    }
}

} // namespace
} // namespace wallet
