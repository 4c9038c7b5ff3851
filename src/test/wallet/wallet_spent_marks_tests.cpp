// The per-output spent marks of wallet records against the spends index they stand in for: after
// every way spends and their records' states change, each mark equals the index's answer.
#include <wallet/wallet.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet {
namespace {

const uint256 BLOCK{std::vector<unsigned char>(32, 0xb1)};
const CScript ANY{CScript() << OP_TRUE};

class WalletSpentMarksTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};

    /** Every output of every record: "txid:n" where the mark and the index disagree. */
    std::vector<std::string> Mismatches() const
    {
        std::vector<std::string> bad;
        for (const auto& [txid, wtx] : wallet->mapWallet) {
            for (uint32_t n = 0; n < wtx.tx->vout.size(); ++n) {
                if (wtx.IsOutputSpentMark(n) != wallet->IsOutpointSpent(COutPoint{txid, n})) {
                    bad.push_back(txid.ToString().substr(0, 8) + ":" + std::to_string(n));
                }
            }
        }
        return bad;
    }
    bool Spent(const CTransactionRef& tx, uint32_t n) const { return wallet->mapWallet.at(tx->GetHash()).IsOutputSpentMark(n); }
};

TEST_F(WalletSpentMarksTest, MarksFollowAddingConflictsAbandonmentAndRemoval)
{
    // parent pays three outputs; child spends 0, rival spends 0 too (a double spend), grandchild
    // spends child's 0 and parent's 1. orphan's spender arrives before orphan itself.
    wallet->m_last_block_processed_height = 10;
    const CTransactionRef parent{Pay({Foreign(0x01)}, {ANY, ANY, ANY})};
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {ANY, ANY})};
    const CTransactionRef rival{Pay({COutPoint{parent->GetHash(), 0}}, {ANY})};
    const CTransactionRef grandchild{Pay({COutPoint{child->GetHash(), 0}, COutPoint{parent->GetHash(), 1}}, {ANY})};
    const CTransactionRef orphan{Pay({Foreign(0x02)}, {ANY, ANY})};
    const CTransactionRef orphan_spender{Pay({COutPoint{orphan->GetHash(), 1}}, {ANY})};

    // Adding, in both orders.
    ASSERT_TRUE(wallet->AddToWallet(parent, TxStateConfirmed{BLOCK, 5, 0}));
    ASSERT_TRUE(wallet->AddToWallet(child, TxStateInactive{}));
    ASSERT_TRUE(wallet->AddToWallet(grandchild, TxStateInMempool{}));
    ASSERT_TRUE(wallet->AddToWallet(orphan_spender, TxStateInMempool{}));
    ASSERT_TRUE(wallet->AddToWallet(orphan, TxStateConfirmed{BLOCK, 5, 1}));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(Spent(parent, 0));
    EXPECT_TRUE(Spent(parent, 1));
    EXPECT_FALSE(Spent(parent, 2));
    EXPECT_TRUE(Spent(orphan, 1)) << "the spender came first";
    EXPECT_FALSE(Spent(orphan, 0));

    // Abandoning child (and with it grandchild) frees parent's 0 and 1 and child's 0.
    ASSERT_TRUE(wallet->AddToWallet(grandchild, TxStateInactive{}));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    ASSERT_TRUE(wallet->AbandonTransaction(child->GetHash()));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_FALSE(Spent(parent, 0));
    EXPECT_FALSE(Spent(parent, 1));
    EXPECT_FALSE(Spent(child, 0));

    // A double spend enters; the abandoned child comes back through the pool.
    ASSERT_TRUE(wallet->AddToWallet(rival, TxStateInMempool{}));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(Spent(parent, 0));
    ASSERT_TRUE(wallet->AddToWallet(child, TxStateInMempool{}));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(Spent(child, 1) == wallet->IsOutpointSpent(COutPoint{child->GetHash(), 1}));

    // Conflicts: by a block, then in the pool, then lifted again.
    wallet->MarkConflicted(BLOCK, 9, rival->GetHash());
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    wallet->MarkConflicted(BLOCK, 9, child->GetHash());
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_FALSE(Spent(parent, 0)) << "both spenders conflicted";
    wallet->UpdateTxStateRecursively(nullptr, rival->GetHash(), [](CWalletTx& wtx) {
        wtx.m_state = TxStateInMempool{};
        return TxUpdate::CHANGED;
    });
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(Spent(parent, 0));
    wallet->UpdateTxStateRecursively(nullptr, orphan_spender->GetHash(), [&](CWalletTx& wtx) {
        return wtx.mempool_conflicts.insert(rival->GetHash()).second ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
    });
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_FALSE(Spent(orphan, 1));
    wallet->UpdateTxStateRecursively(nullptr, orphan_spender->GetHash(), [&](CWalletTx& wtx) {
        return wtx.mempool_conflicts.erase(rival->GetHash()) > 0 ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
    });
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(Spent(orphan, 1));

    // Removal of spenders and of a parent.
    std::vector<Txid> remove{rival->GetHash(), orphan_spender->GetHash()};
    ASSERT_TRUE(wallet->RemoveTxs(remove));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    EXPECT_FALSE(Spent(parent, 0));
    EXPECT_FALSE(Spent(orphan, 1));
    std::vector<Txid> remove_parent{parent->GetHash()};
    ASSERT_TRUE(wallet->RemoveTxs(remove_parent));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    ASSERT_TRUE(wallet->AddToWallet(parent, TxStateConfirmed{BLOCK, 5, 0}));
    EXPECT_EQ(Mismatches(), std::vector<std::string>{}) << "a parent added again learns its spenders";
}

} // namespace
} // namespace wallet
