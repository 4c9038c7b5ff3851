#include <wallet/wallet.h>

#include <random.h>
#include <util/check.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

/** Bits 36 and up: no flag lives there. */
constexpr uint64_t UNKNOWN_HIGH_FLAG_BITS{~uint64_t{0} << 36};

/** A first resend 12 to 36 hours ahead, so wallets started together do not resend together. */
NodeClock::time_point FirstRebroadcastTime()
{
    using namespace std::chrono_literals;
    const auto spread{std::chrono::nanoseconds{24h}.count()};
    return NodeClock::now() + 12h + std::chrono::nanoseconds{FastRandomContext{}.Below<int64_t>(spread)};
}

} // namespace

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_rebroadcast{FirstRebroadcastTime()},
      m_chain{chain},
      m_name{name},
      m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // A listener left connected would be called on a wallet that is gone.
    Assert(NotifyUnload.empty());
}

std::string CWallet::DisplayName() const
{
    return m_name.empty() ? "default wallet" : m_name;
}

WalletDatabase& CWallet::Database() const
{
    Assert(static_cast<bool>(m_database));
    return *m_database;
}

bool CWallet::IsWalletFlagSet(uint64_t mask) const
{
    return (m_wallet_flags.load() & mask) != 0;
}

void CWallet::WriteFlagWord(WalletBatch& batch, uint64_t word, const char* operation)
{
    // The word changes only once it is stored, so memory never answers with a flag the file lacks.
    if (!batch.WriteWalletFlagsRecord(word)) throw std::runtime_error{std::string{operation} + ": writing wallet flags failed"};
    m_wallet_flags.store(word);
}

void CWallet::InitWalletFlags(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    Assert((flags & UNKNOWN_HIGH_FLAG_BITS) == 0);
    Assert(m_wallet_flags.load() == 0);
    WalletBatch batch{Database()};
    WriteFlagWord(batch, flags, "InitWalletFlags");
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() | mask, "SetWalletFlagWithDB");
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() & ~mask, "UnsetWalletFlagWithDB");
}

void CWallet::SetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, mask);
}

void CWallet::UnsetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    UnsetWalletFlagWithDB(batch, mask);
}

void CWallet::ClearBlankFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK);
}

bool CWallet::LoadFlagWord(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    if ((flags & UNKNOWN_HIGH_FLAG_BITS) != 0) return false;
    m_wallet_flags.store(flags);
    return true;
}

bool CWallet::RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const
{
    std::lock_guard lock{cs_wallet};
    return use_key(m_master_key_material);
}

bool CWallet::HasMasterKeys() const
{
    std::lock_guard lock{cs_wallet};
    return !m_master_keys.empty();
}

bool CWallet::IsEncryptedAndLocked() const
{
    std::lock_guard lock{cs_wallet};
    return HasMasterKeys() && m_master_key_material.empty();
}

void CWallet::OnScriptsToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager)
{
    std::lock_guard lock{cs_wallet};
    for (const CScript& script : scripts) m_managers_by_script[script].push_back(manager);
}

void CWallet::transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
void CWallet::blockConnected(const kernel::ChainstateRole& /*role*/, const interfaces::BlockInfo& /*block*/) {}
void CWallet::blockDisconnected(const interfaces::BlockInfo& /*block*/) {}
void CWallet::updatedBlockTip() {}
void CWallet::transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}

interfaces::Chain& CWallet::chain() const
{
    Assert(m_chain);
    return *m_chain;
}

int CWallet::LastBlockHeight() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed;
}

void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_birth_time.load()};
    while (time < current && !m_birth_time.compare_exchange_weak(current, time)) {
    }
}

int CWallet::TxConfirmationDepth(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.isConfirmed() && !wtx.isBlockConflicted()) return 0;
    return wallet::TxConfirmationDepth(wtx, LastBlockHeight());
}

int CWallet::BlocksToMaturity(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.IsCoinBase()) return 0;
    return wallet::BlocksToMaturity(wtx, TxConfirmationDepth(wtx));
}

bool CWallet::IsImmatureCoinbaseTx(const CWalletTx& wtx) const
{
    return BlocksToMaturity(wtx) > 0;
}

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

} // namespace wallet
