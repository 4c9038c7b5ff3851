// The base answers of every key manager: what a manager that supports nothing says. Derived
// managers replace slots by position, so these stay in the order of the header.
#include <wallet/scriptpubkeyman.h>

namespace wallet {

namespace {
util::Error NotSupported() { return util::Error{UntranslatedText("Not supported")}; }
} // namespace

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType) { return NotSupported(); }
bool ScriptPubKeyMan::IsMine(const CScript&) const { return false; }
bool ScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial&) { return false; }
bool ScriptPubKeyMan::EncryptAllKeys(const CKeyingMaterial&, WalletBatch&) { return false; }
util::Result<CTxDestination> ScriptPubKeyMan::ReserveDestination(OutputType, bool, int64_t&) { return NotSupported(); }
void ScriptPubKeyMan::KeepDestination(int64_t, const OutputType&) {}
void ScriptPubKeyMan::ReturnDestination(int64_t, bool, const CTxDestination&) {}
bool ScriptPubKeyMan::TopUp(unsigned int) { return false; }
std::vector<UsedDestination> ScriptPubKeyMan::MarkUnusedAddresses(const CScript&) { return {}; }
bool ScriptPubKeyMan::IsRangedDescriptor() const { return false; }
bool ScriptPubKeyMan::CanProvideAddresses(bool) const { return false; }
bool ScriptPubKeyMan::HasPrivateKeys() const { return false; }
bool ScriptPubKeyMan::HasEncryptedKeys() const { return false; }
unsigned int ScriptPubKeyMan::UnusedPoolSize() const { return 0; }
int64_t ScriptPubKeyMan::CreationTime() const { return 0; }
std::unique_ptr<KeyMetadata> ScriptPubKeyMan::KeyMetadataFor(const CTxDestination&) const { return nullptr; }
std::unique_ptr<SigningProvider> ScriptPubKeyMan::SolvingProviderFor(const CScript&) const { return nullptr; }
bool ScriptPubKeyMan::CanProvideScript(const CScript&, SignatureData&) const { return false; }

bool ScriptPubKeyMan::SignTx(CMutableTransaction&, const std::map<COutPoint, Coin>&, int, std::map<int, bilingual_str>&) const
{
    return false;
}

MessageSigningResult ScriptPubKeyMan::SignMessageWithKey(const std::string&, const PKHash&, std::string&) const
{
    return MessageSigningResult::SigningFailed;
}

std::optional<common::PSBTError> ScriptPubKeyMan::FillPSBT(PartiallySignedTransaction&, const PrecomputedTransactionData&,
                                                           std::optional<int>, bool, bool, int*, bool) const
{
    return common::PSBTError::UNSUPPORTED;
}

uint256 ScriptPubKeyMan::Id() const { return uint256{}; }

// A default-built hasher draws fresh keys, as every script set's does.
std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeyMan::ScriptPubKeys() const { return {}; }

} // namespace wallet
