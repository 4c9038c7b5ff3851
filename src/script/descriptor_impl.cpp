/*
 * Builds output scripts, text forms and size estimates for each kind of descriptor. A descriptor
 * is a tree: the base class walks its key providers and subdescriptors, and the subclasses supply
 * their argument text, sizes and MakeScripts. Expansion runs bottom up: ExpandAtPosition derives
 * this node's keys, expands the children to one script each, then hands both to MakeScripts, which
 * also records in the signing provider the scripts or trees a spender needs. Sizes work likewise,
 * with wrappers adding their own bytes to what the child reports, and an unknown child size makes
 * the wrapper's unknown too.
 */
#include <script/descriptor_impl.h>

#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/interpreter.h>
#include <script/solver.h>
#include <serialize.h>
#include <tinyformat.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace {

/** Length of the script that pushes the number n. */
int64_t NumberPushLength(int64_t n)
{
    // Serialises the push instead of assuming one byte: 16 still fits a single opcode, while 17
    // needs a length byte and a data byte.
    return static_cast<int64_t>((CScript() << n).size());
}

std::span<const unsigned char> XOnlyBytes(const CPubKey& key)
{
    // Skips the prefix byte of a compressed key and views the 32 bytes of its x coordinate. The
    // span points into key, so key must outlive it.
    return {key.begin() + 1, XOnlyPubKey::size()};
}

CScript KeyHashScript(const CKeyID& id)
{
    return GetScriptForDestination(PKHash(id));
}

std::string Hex(const CScript& script)
{
    return HexEncode(std::span<const uint8_t>{script.data(), script.size()});
}

} // namespace

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name)
    : m_pubkey_args(std::move(pubkeys)), m_name(name)
{
}

// The form for wrappers such as sh() and wsh(), whose code relies on exactly one subdescriptor
// being present at index 0.
DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, const std::string& name)
    : m_pubkey_args(std::move(pubkeys)), m_name(name)
{
    m_subdescriptor_args.push_back(std::move(script));
}

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name)
    : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(std::move(scripts))
{
}

// One ranged key anywhere in the tree makes the whole descriptor ranged.
bool DescriptorImpl::IsRange() const
{
    for (const auto& pubkey : m_pubkey_args) {
        if (pubkey->IsRange()) return true;
    }
    for (const auto& sub : m_subdescriptor_args) {
        if (sub->IsRange()) return true;
    }
    return false;
}

bool DescriptorImpl::IsSolvable() const
{
    // With no subdescriptors all_of is true, so by this test a descriptor made of keys alone is
    // solvable.
    return std::all_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(), [](const auto& sub) { return sub->IsSolvable(); });
}

bool DescriptorImpl::HavePrivateKeys(const SigningProvider& provider) const
{
    // Without keys there is nothing to hold, so a descriptor such as addr() or raw() answers false
    // instead of passing the loops below vacuously.
    if (m_pubkey_args.empty() && m_subdescriptor_args.empty()) return false;
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->HavePrivateKeys(provider)) return false;
    }
    FlatSigningProvider tmp;
    for (const auto& pubkey : m_pubkey_args) {
        // Cleared for each key, or a private key found for an earlier one would hide that this one
        // is missing.
        tmp.keys.clear();
        // Position 0 stands in for the whole range here.
        pubkey->GetPrivKey(0, provider, tmp);
        if (tmp.keys.empty()) return false;
    }
    return true;
}

// Text forms.

bool DescriptorImpl::ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, TextKind type, const DescriptorCache* cache) const
{
    // For private text this starts false and turns true once one subdescriptor had a private key;
    // for the other kinds it starts true, and a failure leaves through the early return.
    bool result = type != TextKind::PRIVATE;
    size_t written = 0;
    for (const auto& sub : m_subdescriptor_args) {
        std::string text;
        const bool sub_result = sub->ToStringHelper(provider, text, type, cache);
        if (!sub_result && type != TextKind::PRIVATE) return false;
        if (written++) ret += ',';
        ret += text;
        result |= sub_result;
    }
    return result;
}

bool DescriptorImpl::ToStringHelper(const SigningProvider* provider, std::string& out, TextKind type, const DescriptorCache* cache) const
{
    const std::string extra = ToStringExtra();
    // Counts the arguments written so far, to place commas. For multi() the threshold is the
    // first, giving "multi(2,KEY,KEY)"; pk() starts at zero and its key gets no comma before it.
    size_t args = extra.empty() ? 0 : 1;
    std::string ret = m_name + "(" + extra;
    bool any = type != TextKind::PRIVATE;
    for (const auto& pubkey : m_pubkey_args) {
        if (args++) ret += ',';
        std::string key_text;
        switch (type) {
        case TextKind::PUBLIC:
            key_text = pubkey->ToString(PubkeyProvider::TextKind::PUBLIC);
            break;
        case TextKind::COMPAT:
            key_text = pubkey->ToString(PubkeyProvider::TextKind::COMPAT);
            break;
        case TextKind::PRIVATE:
            // A key without its private part does not stop the text; the result only tells whether
            // at least one private key was found. This case and the normalized one dereference
            // provider, so it must not be null for them.
            any |= pubkey->ToPrivateString(*provider, key_text);
            break;
        case TextKind::NORMALIZED:
            if (!pubkey->ToNormalizedString(*provider, key_text, cache)) return false;
            break;
        }
        ret += key_text;
    }
    std::string subscript;
    const bool sub_result = ToStringSubScriptHelper(provider, subscript, type, cache);
    if (!sub_result && type != TextKind::PRIVATE) return false;
    // An empty subscript adds no comma: a tr() without leaves ends right after its key, and sh()
    // has no argument before its script.
    if (args && !subscript.empty()) ret += ',';
    out = std::move(ret) + subscript + ")";
    return sub_result || any;
}

std::string DescriptorImpl::ToString(bool compat) const
{
    std::string ret;
    // The null provider is fine because the public and compatible forms do not dereference it
    // here.
    ToStringHelper(nullptr, ret, compat ? TextKind::COMPAT : TextKind::PUBLIC);
    return AppendDescriptorChecksum(ret);
}

bool DescriptorImpl::ToPrivateString(const SigningProvider& provider, std::string& out) const
{
    // In private mode the helper has no early return at its level or below, so out gets a complete
    // text even when the result is false.
    const bool ret = ToStringHelper(&provider, out, TextKind::PRIVATE);
    out = AppendDescriptorChecksum(out);
    return ret;
}

bool DescriptorImpl::ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const
{
    // Read out only after a true result: a key that cannot be normalized ends the helper before it
    // assigns the text.
    const bool ret = ToStringHelper(&provider, out, TextKind::NORMALIZED, cache);
    out = AppendDescriptorChecksum(out);
    return ret;
}

// Expansion.

bool DescriptorImpl::ExpandAtPosition(int pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                                      std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    // Collected apart so that a failure anywhere below leaves output_scripts and out untouched.
    FlatSigningProvider subprovider;
    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(m_pubkey_args.size());
    for (const auto& pubkey_arg : m_pubkey_args) {
        // Key origins and similar data collected by the providers go to subprovider, while the key
        // itself is kept in argument order, which MakeScripts relies on.
        std::optional<CPubKey> pubkey = pubkey_arg->GetPubKey(pos, provider, subprovider, read_cache, write_cache);
        if (!pubkey) return false;
        pubkeys.push_back(*pubkey);
    }
    std::vector<CScript> subscripts;
    subscripts.reserve(m_subdescriptor_args.size());
    for (const auto& sub : m_subdescriptor_args) {
        std::vector<CScript> outscripts;
        // The child writes into subprovider as its out, so scripts recorded deep in the tree
        // travel up one level at a time.
        if (!sub->ExpandAtPosition(pos, provider, read_cache, outscripts, subprovider, write_cache)) return false;
        // A wrapper commits to a single script, so a descriptor that yields several, such as
        // combo(), can only stand at the top.
        assert(outscripts.size() == 1);
        subscripts.push_back(std::move(outscripts[0]));
    }
    // Merged before MakeScripts runs, because MakeScripts adds its own scripts and trees straight
    // to out.
    out.Merge(std::move(subprovider));
    // The result may be empty while the call still returns true: rawtr() gives no script for a key
    // that is not a valid point. Callers have to look at the number of scripts as well.
    output_scripts = MakeScripts(pubkeys, subscripts, out);
    return true;
}

bool DescriptorImpl::Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                            DescriptorCache* write_cache) const
{
    return ExpandAtPosition(pos, provider, nullptr, output_scripts, out, write_cache);
}

bool DescriptorImpl::ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const
{
    // With an empty provider there are no private keys to fall back on, so a key expression has to
    // manage with the cache and its own public data.
    return ExpandAtPosition(pos, EMPTY_SIGNING_PROVIDER, &read_cache, output_scripts, out, nullptr);
}

bool DescriptorImpl::ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                                     DescriptorCache& write_cache) const
{
    // Reads from one cache and collects into another, so a caller can tell the entries gained by
    // this expansion from those it already had.
    return ExpandAtPosition(pos, EMPTY_SIGNING_PROVIDER, &read_cache, output_scripts, out, &write_cache);
}

void DescriptorImpl::ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    // Reports no result, so a caller that needs to know whether keys were found has to look at
    // out.
    for (const auto& pubkey : m_pubkey_args) pubkey->GetPrivKey(pos, provider, out);
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivate(pos, provider, out);
}

void DescriptorImpl::ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out, PrivateKeyPathCache& cache) const
{
    // The same cache goes through the whole tree; since its entries are found by root and path,
    // key expressions that share both can share an entry.
    for (const auto& pubkey : m_pubkey_args) pubkey->GetPrivKey(pos, provider, out, &cache);
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivate(pos, provider, out, cache);
}

// Key queries.

void DescriptorImpl::GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const
{
    for (const auto& pubkey : m_pubkey_args) {
        // A provider may offer a plain root key, an extended one, both or neither. The sets fold
        // keys that occur more than once in the tree.
        if (const auto root = pubkey->GetRootPubKey()) pubkeys.insert(*root);
        if (const auto ext_root = pubkey->GetRootExtPubKey()) ext_pubs.insert(*ext_root);
    }
    for (const auto& sub : m_subdescriptor_args) sub->GetPubKeys(pubkeys, ext_pubs);
}

std::vector<std::string> DescriptorImpl::Warnings() const
{
    // This node's warnings come first, followed by those of the children in argument order.
    std::vector<std::string> all = m_warnings;
    for (const auto& sub : m_subdescriptor_args) {
        const auto sub_warnings = sub->Warnings();
        all.insert(all.end(), sub_warnings.begin(), sub_warnings.end());
    }
    return all;
}

uint32_t DescriptorImpl::GetMaxKeyExpr() const
{
    // Also the answer for a tree without keys, so 0 does not show that a key expression exists.
    uint32_t max_index = 0;
    // An explicit stack replaces recursion; the order of visits does not matter for a maximum.
    std::vector<const DescriptorImpl*> todo{this};
    while (!todo.empty()) {
        const DescriptorImpl* node = todo.back();
        todo.pop_back();
        for (const auto& pubkey : node->m_pubkey_args) max_index = std::max(max_index, pubkey->m_expr_index);
        for (const auto& sub : node->m_subdescriptor_args) todo.push_back(sub.get());
    }
    return max_index;
}

size_t DescriptorImpl::GetKeyCount() const
{
    size_t count = 0;
    std::vector<const DescriptorImpl*> todo{this};
    while (!todo.empty()) {
        const DescriptorImpl* node = todo.back();
        todo.pop_back();
        // The provider states its own count, so the sum need not equal the number of key
        // expressions.
        for (const auto& pubkey : node->m_pubkey_args) count += pubkey->GetKeyCount();
        for (const auto& sub : node->m_subdescriptor_args) todo.push_back(sub.get());
    }
    return count;
}

// addr()

AddressDescriptor::AddressDescriptor(CTxDestination destination)
    : DescriptorImpl({}, "addr"), m_destination(std::move(destination))
{
}

std::optional<OutputType> AddressDescriptor::GetOutputType() const
{
    return OutputTypeFromDestination(m_destination);
}

std::optional<int64_t> AddressDescriptor::ScriptSize() const
{
    return static_cast<int64_t>(GetScriptForDestination(m_destination).size());
}

std::string AddressDescriptor::ToStringExtra() const
{
    return EncodeDestination(m_destination);
}

std::vector<CScript> AddressDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    return {GetScriptForDestination(m_destination)};
}

std::unique_ptr<DescriptorImpl> AddressDescriptor::Clone() const
{
    return std::make_unique<AddressDescriptor>(m_destination);
}

// raw()

RawDescriptor::RawDescriptor(CScript script)
    : DescriptorImpl({}, "raw"), m_script(std::move(script))
{
}

std::optional<OutputType> RawDescriptor::GetOutputType() const
{
    CTxDestination dest;
    // A script that matches no address form has no output type, which differs from having a legacy
    // one.
    if (!ExtractDestination(m_script, dest)) return std::nullopt;
    return OutputTypeFromDestination(dest);
}

std::string RawDescriptor::ToStringExtra() const
{
    return Hex(m_script);
}

std::vector<CScript> RawDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    // The script comes out exactly as given, for every position.
    return {m_script};
}

std::unique_ptr<DescriptorImpl> RawDescriptor::Clone() const
{
    return std::make_unique<RawDescriptor>(m_script);
}

// pk()

namespace {
// Built with push_back because a braced list would copy its elements, and a unique_ptr cannot be
// copied.
std::vector<std::unique_ptr<PubkeyProvider>> Single(std::unique_ptr<PubkeyProvider> prov)
{
    std::vector<std::unique_ptr<PubkeyProvider>> providers;
    providers.push_back(std::move(prov));
    return providers;
}

std::vector<std::unique_ptr<PubkeyProvider>> CloneKeys(const std::vector<std::unique_ptr<PubkeyProvider>>& keys)
{
    std::vector<std::unique_ptr<PubkeyProvider>> clones;
    clones.reserve(keys.size());
    for (const auto& key : keys) clones.push_back(key->Clone());
    return clones;
}
} // namespace

PKDescriptor::PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly)
    : DescriptorImpl(Single(std::move(prov)), "pk"), m_xonly(xonly)
{
}

std::optional<int64_t> PKDescriptor::ScriptSize() const
{
    // A length byte, the 32-byte x coordinate and OP_CHECKSIG, 34 bytes in all. The other form
    // carries the full key, so a compressed one gives 35.
    if (m_xonly) return 1 + 32 + 1;
    return 1 + static_cast<int64_t>(m_pubkey_args[0]->GetSize()) + 1;
}

std::optional<int64_t> PKDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // A length byte, a 64-byte Schnorr signature and an optional sighash byte. An ECDSA signature
    // below is counted as 72 bytes with its length, or 73 when the larger maximum is asked for.
    if (m_xonly) return 66;
    return 72 + (use_max_sig ? 1 : 0);
}

std::optional<int64_t> PKDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    // A bare pk() is spent in the script sig, where each byte weighs four units: 72 bytes become
    // 288.
    return *MaxSatisfactionSize(use_max_sig) * WITNESS_SCALE_FACTOR;
}

std::vector<CScript> PKDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    if (m_xonly) return {BuildScriptFrom(XOnlyBytes(keys[0]), OP_CHECKSIG)};
    return {GetScriptForRawPubKey(keys[0])};
}

std::unique_ptr<DescriptorImpl> PKDescriptor::Clone() const
{
    return std::make_unique<PKDescriptor>(m_pubkey_args[0]->Clone(), m_xonly);
}

// pkh()

PKHDescriptor::PKHDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(Single(std::move(prov)), "pkh")
{
}

std::optional<int64_t> PKHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // The signature with its push is 72 or 73 bytes, and one more byte pushes the key. A
    // compressed key gives 73 + 33 = 106, an uncompressed one 73 + 65 = 138.
    return 73 + (use_max_sig ? 1 : 0) + static_cast<int64_t>(m_pubkey_args[0]->GetSize());
}

std::optional<int64_t> PKHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    return *MaxSatisfactionSize(use_max_sig) * WITNESS_SCALE_FACTOR;
}

std::vector<CScript> PKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    return {KeyHashScript(keys[0].GetID())};
}

std::unique_ptr<DescriptorImpl> PKHDescriptor::Clone() const
{
    return std::make_unique<PKHDescriptor>(m_pubkey_args[0]->Clone());
}

// wpkh()

WPKHDescriptor::WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(Single(std::move(prov)), "wpkh")
{
}

std::optional<int64_t> WPKHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // The same 106 bytes as a pkh() spend with a compressed key: 72 for the signature, 34 for the
    // key, each with its length.
    return 106 + (use_max_sig ? 1 : 0);
}

std::optional<int64_t> WPKHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    // Not scaled, unlike pkh(): these bytes lie in the witness, where one byte weighs one unit.
    return MaxSatisfactionSize(use_max_sig);
}

std::vector<CScript> WPKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    return {GetScriptForDestination(WitnessV0KeyHash(keys[0].GetID()))};
}

std::unique_ptr<DescriptorImpl> WPKHDescriptor::Clone() const
{
    return std::make_unique<WPKHDescriptor>(m_pubkey_args[0]->Clone());
}

// combo()

ComboDescriptor::ComboDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(Single(std::move(prov)), "combo")
{
}

std::vector<CScript> ComboDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const CKeyID id = keys[0].GetID();
    std::vector<CScript> scripts{GetScriptForRawPubKey(keys[0]), KeyHashScript(id)};
    // Segwit outputs take compressed keys only, so an uncompressed key yields just the first two
    // scripts.
    if (keys[0].IsCompressed()) {
        CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(id));
        // Recorded so that a signer can find the redeem script behind the P2SH output made next.
        out.scripts.emplace(CScriptID(p2wpkh), p2wpkh);
        scripts.push_back(GetScriptForDestination(ScriptHash(p2wpkh)));
        // Placed before the P2SH script, which gives the order P2PK, P2PKH, P2WPKH, P2SH-P2WPKH.
        // The move comes last because both the script id and the P2SH hash are computed from
        // p2wpkh.
        scripts.insert(scripts.end() - 1, std::move(p2wpkh));
    }
    return scripts;
}

std::unique_ptr<DescriptorImpl> ComboDescriptor::Clone() const
{
    return std::make_unique<ComboDescriptor>(m_pubkey_args[0]->Clone());
}

// multi() and sortedmulti()

MultisigDescriptor::MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
    : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_threshold(threshold), m_sorted(sorted)
{
}

std::optional<int64_t> MultisigDescriptor::ScriptSize() const
{
    int64_t key_bytes = 0;
    for (const auto& pubkey : m_pubkey_args) key_bytes += 1 + static_cast<int64_t>(pubkey->GetSize());
    // The leading 1 is OP_CHECKMULTISIG. Two of three compressed keys make 1 + 3 * 34 + 1 + 1 =
    // 105 bytes; from 17 keys on, the key count takes two bytes.
    return 1 + key_bytes + NumberPushLength(static_cast<int64_t>(m_pubkey_args.size())) + NumberPushLength(m_threshold);
}

std::optional<int64_t> MultisigDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    // The dummy element, then one signature per required key.
    return 1 + int64_t{m_threshold} * (72 + (use_max_sig ? 1 : 0));
}

std::optional<int64_t> MultisigDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    return *MaxSatisfactionSize(use_max_sig) * WITNESS_SCALE_FACTOR;
}

std::string MultisigDescriptor::ToStringExtra() const
{
    return tinyformat::FormatToString("%i", m_threshold);
}

std::vector<CScript> MultisigDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    if (!m_sorted) return {GetScriptForMultisig(m_threshold, keys)};
    // Sorting acts on the derived keys, so the order can differ from one position to the next. The
    // argument order in the text form stays as written.
    std::vector<CPubKey> sorted_keys(keys);
    std::sort(sorted_keys.begin(), sorted_keys.end());
    return {GetScriptForMultisig(m_threshold, sorted_keys)};
}

std::unique_ptr<DescriptorImpl> MultisigDescriptor::Clone() const
{
    return std::make_unique<MultisigDescriptor>(m_threshold, CloneKeys(m_pubkey_args), m_sorted);
}

// multi_a() and sortedmulti_a()

MultiADescriptor::MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
    : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_threshold(threshold), m_sorted(sorted)
{
}

std::optional<int64_t> MultiADescriptor::ScriptSize() const
{
    const int64_t n = static_cast<int64_t>(m_pubkey_args.size());
    // For two of three keys this is 34 * 3 + 1 + 1 = 104 bytes, the last one being OP_NUMEQUAL.
    return (1 + 32 + 1) * n + NumberPushLength(m_threshold) + 1;
}

std::optional<int64_t> MultiADescriptor::MaxSatisfactionSize(bool) const
{
    // One element per key, 65 bytes more per required signature.
    return static_cast<int64_t>(m_pubkey_args.size()) + 65 * int64_t{m_threshold};
}

std::string MultiADescriptor::ToStringExtra() const
{
    return tinyformat::FormatToString("%i", m_threshold);
}

std::vector<CScript> MultiADescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    // The x coordinates are taken as they are: no validity test.
    std::vector<std::array<unsigned char, 32>> xs(keys.size());
    // Copied without the prefix byte, so that sorting compares x coordinates alone; with it, the
    // parity of a key would affect the order.
    for (size_t i = 0; i < keys.size(); ++i) std::copy_n(keys[i].begin() + 1, 32, xs[i].begin());
    if (m_sorted) std::sort(xs.begin(), xs.end());
    CScript script;
    for (size_t i = 0; i < xs.size(); ++i) {
        // The first key starts the count of valid signatures with OP_CHECKSIG and each later one
        // adds to it. The threshold is then compared for equality, so extra signatures fail the
        // script.
        script << std::span<const unsigned char>{xs[i]} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    script << int64_t{m_threshold} << OP_NUMEQUAL;
    return {script};
}

std::unique_ptr<DescriptorImpl> MultiADescriptor::Clone() const
{
    return std::make_unique<MultiADescriptor>(m_threshold, CloneKeys(m_pubkey_args), m_sorted);
}

// sh()

SHDescriptor::SHDescriptor(std::unique_ptr<DescriptorImpl> desc)
    : DescriptorImpl({}, std::move(desc), "sh")
{
}

std::optional<OutputType> SHDescriptor::GetOutputType() const
{
    assert(m_subdescriptor_args.size() == 1);
    // A child without an output type compares unequal and so counts as legacy.
    if (m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32) return OutputType::P2SH_SEGWIT;
    return OutputType::LEGACY;
}

std::optional<int64_t> SHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    const auto& sub = m_subdescriptor_args[0];
    const auto sub_script_size = sub->ScriptSize();
    const auto sub_sat_size = sub->MaxSatisfactionSize(use_max_sig);
    if (!sub_script_size || !sub_sat_size) return std::nullopt;
    // The redeem script and its push go into the script sig; a witness satisfaction is not scaled.
    const int64_t script_sig = WITNESS_SCALE_FACTOR * (1 + *sub_script_size);
    // The script sig weighs four units per byte either way. With 72-byte signatures, a 2-of-3
    // multi() of compressed keys gives 4 * (1 + 105) = 424 plus 4 * 145 = 580, so 1004.
    if (sub->GetOutputType() == OutputType::BECH32) return script_sig + *sub_sat_size;
    return script_sig + WITNESS_SCALE_FACTOR * *sub_sat_size;
}

std::optional<int64_t> SHDescriptor::MaxSatisfactionElems() const
{
    const auto sub_elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!sub_elems) return std::nullopt;
    // The redeem script is one more element on top of what the inner script consumes.
    return 1 + *sub_elems;
}

std::vector<CScript> SHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    // The output holds just a hash, so a signer has to get the redeem script from the provider
    // under this id.
    out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
    return {GetScriptForDestination(ScriptHash(scripts[0]))};
}

std::unique_ptr<DescriptorImpl> SHDescriptor::Clone() const
{
    return std::make_unique<SHDescriptor>(m_subdescriptor_args[0]->Clone());
}

// wsh()

WSHDescriptor::WSHDescriptor(std::unique_ptr<DescriptorImpl> desc)
    : DescriptorImpl({}, std::move(desc), "wsh")
{
}

std::optional<int64_t> WSHDescriptor::MaxSatisfactionSize(bool use_max_sig) const
{
    const auto sub_script_size = m_subdescriptor_args[0]->ScriptSize();
    const auto sub_sat_size = m_subdescriptor_args[0]->MaxSatisfactionSize(use_max_sig);
    if (!sub_script_size || !sub_sat_size) return std::nullopt;
    // The witness script is itself a witness element, so its length prefix counts too. For two of
    // three compressed keys: 1 + 105 + 145 = 251.
    return GetCompactSizeLength(static_cast<uint64_t>(*sub_script_size)) + *sub_script_size + *sub_sat_size;
}

std::optional<int64_t> WSHDescriptor::MaxSatisfactionElems() const
{
    const auto sub_elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!sub_elems) return std::nullopt;
    return 1 + *sub_elems;
}

std::vector<CScript> WSHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    // Stored under HASH160 like every script: lookups by output turn the SHA-256 into that id.
    out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
    return {GetScriptForDestination(WitnessV0ScriptHash(scripts[0]))};
}

std::unique_ptr<DescriptorImpl> WSHDescriptor::Clone() const
{
    return std::make_unique<WSHDescriptor>(m_subdescriptor_args[0]->Clone());
}

// tr()

TRDescriptor::TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths)
    : DescriptorImpl(Single(std::move(internal_key)), std::move(descs), "tr"), m_depths(std::move(depths))
{
    // Leaf i sits at depth i of the list; both the text form and the tree walk the two vectors in
    // step.
    assert(m_depths.size() == m_subdescriptor_args.size());
}

bool TRDescriptor::ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, TextKind type, const DescriptorCache* cache) const
{
    // A key-path-only tr() has no leaves to report, so for private text the internal key alone
    // decides the result.
    if (m_depths.empty()) return type != TextKind::PRIVATE;
    bool result = type != TextKind::PRIVATE;
    // One entry per level above the current leaf: whether that level's left branch is complete.
    std::vector<bool> path;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        if (pos) ret += ',';
        // Opens a brace for each level down to the leaf, except the root level. Depths 1, 2, 2
        // with leaves A, B, C give "{A,{B,C}}".
        while (static_cast<int>(path.size()) <= m_depths[pos]) {
            if (!path.empty()) ret += '{';
            path.push_back(false);
        }
        std::string text;
        const bool sub_result = m_subdescriptor_args[pos]->ToStringHelper(provider, text, type, cache);
        if (!sub_result && type != TextKind::PRIVATE) return false;
        result |= sub_result;
        ret += text;
        // A level whose left branch was already complete is now finished on the right, so it is
        // closed, and the same test moves to its parent. In the example C closes two levels.
        while (!path.empty() && path.back()) {
            if (path.size() > 1) ret += '}';
            path.pop_back();
        }
        // The level left on top has just completed its left branch; the next leaf belongs to its
        // right one.
        if (!path.empty()) path.back() = true;
    }
    return result;
}

std::vector<CScript> TRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    assert(m_depths.size() == scripts.size());
    TaprootBuilder builder;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        // Leaves go in depth-first order, left to right, as the depths alone have to describe the
        // tree's shape.
        builder.AddLeaf(m_depths[pos], std::span<const unsigned char>{scripts[pos].data(), scripts[pos].size()}, TAPROOT_LEAF_TAPSCRIPT, /*track=*/true);
    }
    // Depths that do not close into a full binary tree give no script rather than an output.
    if (!builder.IsComplete()) return {};
    assert(keys.size() == 1);
    // The tweak parses the key: a key off the curve fails there, without a parse of its own first.
    if (!builder.TryFinishWithInternalKey(XOnlyPubKey(keys[0]))) return {};
    // Read before the builder is moved into the map. The tree is stored under the output key, so a
    // signer can get from the output to the leaves and their control blocks.
    const WitnessV1Taproot output = builder.GetOutputKey();
    out.taproot_trees.insert_or_assign(output, std::move(builder));
    return {GetScriptForDestination(output)};
}

std::unique_ptr<DescriptorImpl> TRDescriptor::Clone() const
{
    std::vector<std::unique_ptr<DescriptorImpl>> leaves;
    leaves.reserve(m_subdescriptor_args.size());
    // The leaves are cloned deeply, since each tree owns its nodes through unique_ptr.
    for (const auto& leaf : m_subdescriptor_args) leaves.push_back(leaf->Clone());
    return std::make_unique<TRDescriptor>(m_pubkey_args[0]->Clone(), std::move(leaves), m_depths);
}

// rawtr()

RawTRDescriptor::RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key)
    : DescriptorImpl(Single(std::move(output_key)), "rawtr")
{
}

std::vector<CScript> RawTRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    assert(keys.size() == 1);
    // The key is used as the output key itself, without a tweak, so no tree is recorded and out
    // stays as it is.
    const XOnlyPubKey xpk(keys[0]);
    // No tweak parses the key here, so its validity is tested explicitly; an x coordinate off the
    // curve yields no script.
    if (!xpk.IsFullyValid()) return {};
    return {GetScriptForDestination(WitnessV1Taproot(xpk))};
}

std::unique_ptr<DescriptorImpl> RawTRDescriptor::Clone() const
{
    return std::make_unique<RawTRDescriptor>(m_pubkey_args[0]->Clone());
}
