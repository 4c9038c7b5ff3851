/*
 * Serialises the parts of a transaction that a signature commits to and hashes them, in a legacy,
 * a witness version 0 and a taproot layout. PrecomputedTransactionData::Init scans the inputs once
 * and fills hashes over the whole transaction; SignatureHash recomputes them when they are not
 * ready, while SignatureHashSchnorr gives up through HandleMissingData. SignatureHash can also
 * resume from a hasher state kept in SighashMidstateCache and append just the hash type. Field
 * order and widths are consensus rules: a changed byte invalidates existing signatures.
 */
#include <script/sighash.h>

#include <crypto/sha256.h>
#include <serialize.h>

#include <cassert>

namespace {

// Base types: 2 covers no outputs, 3 the single output at the input's index, anything else all.
constexpr int BASE_NONE = 2;
constexpr int BASE_SINGLE = 3;

// The mask keeps the low five bits, so 0x81 gives 1 and 0x43 gives 3. Legacy and version 0 hashing
// thus accept any 32-bit type, while SignatureHash still appends the unmasked value.
constexpr int BaseType(int32_t hash_type) { return hash_type & 0x1f; }
constexpr bool AnyoneCanPay(int32_t hash_type) { return (hash_type & 0x80) != 0; }

/** Writes the legacy script code: OP_CODESEPARATORs left out, bytes up to where the reader stops. */
void WriteLegacyScriptCode(HashWriter& writer, const CScript& script_code)
{
    const unsigned char* const begin = script_code.data();
    const unsigned char* const end = begin + script_code.size();
    const unsigned char* pc = begin;
    const unsigned char* chunk_start = begin;
    // The length is written ahead of the bytes, so a first pass gathers the runs between
    // separators. Five one-byte opcodes A, SEP, B, SEP, C give the runs A, B and C and the length
    // 5 - 2 = 3.
    std::vector<std::pair<const unsigned char*, const unsigned char*>> chunks;
    size_t separators = 0;
    opcodetype opcode;
    while (pc < end) {
        // Stepping by opcode jumps over push data, so a separator byte inside a push stays in the
        // hash.
        if (!ReadScriptOpcode(pc, end, opcode, nullptr)) break;
        if (opcode == OP_CODESEPARATOR) {
            chunks.emplace_back(chunk_start, pc - 1);
            chunk_start = pc;
            ++separators;
        }
    }
    chunks.emplace_back(chunk_start, pc);
    WriteCompactSize(writer, script_code.size() - separators);
    for (const auto& [from, to] : chunks) {
        writer.write(std::as_bytes(std::span{from, to}));
    }
}

template <class T>
void WriteLegacyInput(HashWriter& writer, const T& txTo, uint32_t nIn, uint32_t input, const CScript& script_code, int32_t hash_type)
{
    const CTxIn& txin = txTo.vin[input];
    writer << txin.prevout;
    if (input == nIn) {
        WriteLegacyScriptCode(writer, script_code);
    } else {
        WriteCompactSize(writer, 0);
    }
    const int base = BaseType(hash_type);
    // Zeroing the other inputs' sequences lets their owners change them without breaking this
    // signature; the signed input's own sequence stays covered.
    if (input != nIn && (base == BASE_NONE || base == BASE_SINGLE)) {
        writer << uint32_t{0};
    } else {
        writer << txin.nSequence;
    }
}

template <class T>
void WriteLegacyBody(HashWriter& writer, const CScript& script_code, const T& txTo, uint32_t nIn, int32_t hash_type)
{
    writer << txTo.version;
    if (AnyoneCanPay(hash_type)) {
        WriteCompactSize(writer, 1);
        WriteLegacyInput(writer, txTo, nIn, nIn, script_code, hash_type);
    } else {
        WriteCompactSize(writer, txTo.vin.size());
        for (uint32_t i = 0; i < txTo.vin.size(); ++i) {
            WriteLegacyInput(writer, txTo, nIn, i, script_code, hash_type);
        }
    }
    const int base = BaseType(hash_type);
    if (base == BASE_NONE) {
        WriteCompactSize(writer, 0);
    } else if (base == BASE_SINGLE) {
        // For nIn = 2 the count is 3: two default outputs as placeholders, then output 2. Widening
        // to 64 bits first keeps nIn + 1 from wrapping.
        WriteCompactSize(writer, uint64_t{nIn} + 1);
        for (uint32_t i = 0; i < nIn; ++i) {
            WriteTxOut(writer, CTxOut{});
        }
        WriteTxOut(writer, txTo.vout[nIn]);
    } else {
        WriteCompactSize(writer, txTo.vout.size());
        for (const CTxOut& out : txTo.vout) {
            WriteTxOut(writer, out);
        }
    }
    writer << txTo.nLockTime;
}

// Fixed-size hashes replace the input and output lists, so with a filled cache the work per input
// does not grow with the transaction's input and output counts. A part the hash type leaves out
// keeps its place as 32 zero bytes. Unlike the legacy body, this one commits to the amount spent.
template <class T>
void WriteWitnessV0Body(HashWriter& writer, const CScript& script_code, const T& txTo, uint32_t nIn, int32_t hash_type,
                        const CAmount& amount, const PrecomputedTransactionData* cache)
{
    const bool use_cache = cache != nullptr && cache->m_segwit_v0_ready;
    const int base = BaseType(hash_type);
    uint256 prevouts_hash;
    uint256 sequences_hash;
    uint256 outputs_hash;
    if (!AnyoneCanPay(hash_type)) {
        prevouts_hash = use_cache ? cache->m_prevouts_hash : Sha256Of32Bytes(GetPrevoutsSHA256(txTo));
    }
    if (!AnyoneCanPay(hash_type) && base != BASE_NONE && base != BASE_SINGLE) {
        sequences_hash = use_cache ? cache->m_sequences_hash : Sha256Of32Bytes(GetSequencesSHA256(txTo.vin));
    }
    if (base != BASE_NONE && base != BASE_SINGLE) {
        outputs_hash = use_cache ? cache->m_outputs_hash : Sha256Of32Bytes(GetOutputsSHA256(txTo));
    } else if (base == BASE_SINGLE && nIn < txTo.vout.size()) {
        // With no output at the input's index this branch is skipped and outputs_hash stays zero,
        // where the legacy path returns OneHash instead.
        HashWriter single;
        WriteTxOut(single, txTo.vout[nIn]);
        outputs_hash = single.GetHash();
    }
    writer << txTo.version << prevouts_hash << sequences_hash << txTo.vin[nIn].prevout << script_code << amount
           << txTo.vin[nIn].nSequence << outputs_hash << txTo.nLockTime;
}

// First byte 1, the rest zero. Legacy SINGLE without a matching output hashes to this constant
// instead of failing, which consensus requires.
uint256 OneHash()
{
    uint256 one;
    *one.begin() = 1;
    return one;
}

} // namespace

const HashWriter TAPSIGHASH_HASHER{MakeTaggedHasher("TapSighash")};
const HashWriter TAPLEAF_HASHER{MakeTaggedHasher("TapLeaf")};
const HashWriter TAPBRANCH_HASHER{MakeTaggedHasher("TapBranch")};

void WriteTxOut(HashWriter& writer, const CTxOut& output)
{
    writer << output.nValue << output.scriptPubKey;
}

template <class T>
uint256 GetPrevoutsSHA256(const T& tx)
{
    HashWriter writer;
    for (const CTxIn& txin : tx.vin) writer << txin.prevout;
    return writer.GetSHA256();
}

template <class T>
uint256 GetOutputsSHA256(const T& tx)
{
    HashWriter writer;
    for (const CTxOut& out : tx.vout) WriteTxOut(writer, out);
    return writer.GetSHA256();
}

uint256 GetSequencesSHA256(const std::vector<CTxIn>& inputs)
{
    HashWriter writer;
    for (const CTxIn& txin : inputs) writer << txin.nSequence;
    return writer.GetSHA256();
}

uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs)
{
    HashWriter writer;
    for (const CTxOut& out : outputs) writer << out.nValue;
    return writer.GetSHA256();
}

uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs)
{
    HashWriter writer;
    for (const CTxOut& out : outputs) writer << out.scriptPubKey;
    return writer.GetSHA256();
}

template <class T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& tx)
{
    Init(tx, {});
}

template <class T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    assert(!m_spent_outputs_ready);
    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // force covers signing, where inputs may have no witness yet and the scan below would find
    // nothing to compute.
    bool uses_v0 = force;
    bool uses_taproot = force;
    for (size_t i = 0; i < txTo.vin.size() && !(uses_v0 && uses_taproot); ++i) {
        if (txTo.vin[i].scriptWitness.IsNull()) continue;
        // A taproot spend is recognised by a 34-byte script starting with OP_1. An unknown spent
        // output counts as version 0, so those hashes are ready in case they are needed.
        const CScript* spent = m_spent_outputs_ready ? &m_spent_outputs[i].scriptPubKey : nullptr;
        if (spent != nullptr && spent->size() == 34 && (*spent)[0] == OP_1) {
            uses_taproot = true;
        } else {
            uses_v0 = true;
        }
    }

    if (uses_v0 || uses_taproot) {
        m_prevouts_sha256 = GetPrevoutsSHA256(txTo);
        m_sequences_sha256 = GetSequencesSHA256(txTo.vin);
        m_outputs_sha256 = GetOutputsSHA256(txTo);
    }
    if (uses_v0) {
        m_prevouts_hash = Sha256Of32Bytes(m_prevouts_sha256);
        m_sequences_hash = Sha256Of32Bytes(m_sequences_sha256);
        m_outputs_hash = Sha256Of32Bytes(m_outputs_sha256);
        m_segwit_v0_ready = true;
    }
    // Taproot commits to the amounts and scripts of all spent outputs; without them force alone
    // does not set m_taproot_ready.
    if (uses_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_sha256 = GetSpentScriptsSHA256(m_spent_outputs);
        m_taproot_ready = true;
    }
}

// Types with the same body share a slot: 0x01, 0x02 and 0x03 give 0, 1 and 2; 0x81, 0x82 and 0x83
// give 3, 4 and 5.
int SighashMidstateCache::CacheIndex(int32_t hash_type)
{
    const int base = BaseType(hash_type);
    return 3 * AnyoneCanPay(hash_type) + (base == BASE_SINGLE ? 2 : base == BASE_NONE ? 1 : 0);
}

// On a mismatch writer is left untouched. Transaction, input, amount and signature version are not
// compared, so one cache object must serve a single input under a single version.
bool SighashMidstateCache::Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const
{
    const auto& entry = m_entries[CacheIndex(hash_type)];
    if (!entry || entry->first != script_code) return false;
    writer = entry->second;
    return true;
}

void SighashMidstateCache::Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer)
{
    m_entries[CacheIndex(hash_type)].emplace(script_code, writer);
}

template <class T>
uint256 SignatureHash(const CScript& script_code, const T& txTo, uint32_t nIn, int32_t hash_type, const CAmount& amount,
                      SigVersion sigversion, const PrecomputedTransactionData* cache, SighashMidstateCache* sighash_cache)
{
    assert(nIn < txTo.vin.size());
    if (sigversion != SigVersion::WITNESS_V0 && BaseType(hash_type) == BASE_SINGLE && nIn >= txTo.vout.size()) {
        return OneHash();
    }
    HashWriter writer;
    if (sighash_cache == nullptr || !sighash_cache->Load(hash_type, script_code, writer)) {
        if (sigversion == SigVersion::WITNESS_V0) {
            WriteWitnessV0Body(writer, script_code, txTo, nIn, hash_type, amount, cache);
        } else {
            WriteLegacyBody(writer, script_code, txTo, nIn, hash_type);
        }
        // Stored before the hash type is appended: after 0x01, a call with 0x41 and the same
        // script code reuses the state and adds its own four bytes.
        if (sighash_cache != nullptr) sighash_cache->Store(hash_type, script_code, writer);
    }
    writer << hash_type;
    return writer.GetHash();
}

bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ABORT:
        assert(!"Missing data");
        break;
    case MissingDataBehavior::FAIL_CHECK:
        return false;
    }
    assert(!"Unknown MissingDataBehavior value");
    return false;
}

// hash_out is written on success alone. The caller must have set the annex state in execdata and,
// for tapscript, the leaf hash and code separator position; the asserts stop the program
// otherwise.
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos, uint8_t hash_type,
                          SigVersion sigversion, const PrecomputedTransactionData& cache, MissingDataBehavior mdb)
{
    uint8_t ext_flag;
    constexpr uint8_t KEY_VERSION = 0;
    switch (sigversion) {
    case SigVersion::TAPROOT:
        ext_flag = 0;
        break;
    case SigVersion::TAPSCRIPT:
        ext_flag = 1;
        break;
    default:
        assert(false);
    }
    assert(in_pos < tx_to.vin.size());
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) {
        return HandleMissingData(mdb);
    }

    HashWriter ss{TAPSIGHASH_HASHER};
    ss << uint8_t{0}; // epoch
    // Unlike the masked legacy types, values outside the two ranges fail, such as 0x04 or 0x80.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    // Type 0 covers the same data as 1, but hash_type itself is hashed below, so the two hashes
    // differ. 0x83 splits into output type 3 and input type 0x80.
    const uint8_t output_type = hash_type == 0 ? 1 : (hash_type & 3);
    const uint8_t input_type = hash_type & 0x80;
    ss << hash_type << tx_to.version << tx_to.nLockTime;
    if (input_type == 0) {
        ss << cache.m_prevouts_sha256 << cache.m_spent_amounts_sha256 << cache.m_spent_scripts_sha256 << cache.m_sequences_sha256;
    }
    if (output_type == 1) {
        ss << cache.m_outputs_sha256;
    }
    assert(execdata.m_annex_init);
    // Tapscript with an annex gives 1 * 2 + 1 = 3, a key path spend without one gives 0.
    ss << static_cast<uint8_t>(ext_flag * 2 + (execdata.m_annex_present ? 1 : 0));
    if (input_type == 0x80) {
        // No list hash covers this input under ANYONECANPAY, so its own outpoint, spent output and
        // sequence go in; otherwise the position identifies it within the hashed lists.
        ss << tx_to.vin[in_pos].prevout;
        WriteTxOut(ss, cache.m_spent_outputs[in_pos]);
        ss << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_annex_present) {
        ss << execdata.m_annex_hash;
    }
    if (output_type == BASE_SINGLE) {
        if (in_pos >= tx_to.vout.size()) return false;
        // Kept so that further SINGLE signatures of the input skip the hashing. The value depends
        // on in_pos, so execdata must not be carried over to another input.
        if (!execdata.m_output_hash) {
            HashWriter single;
            WriteTxOut(single, tx_to.vout[in_pos]);
            execdata.m_output_hash = single.GetSHA256();
        }
        ss << *execdata.m_output_hash;
    }
    if (sigversion == SigVersion::TAPSCRIPT) {
        assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash << KEY_VERSION;
        assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }
    hash_out = ss.GetSHA256();
    return true;
}

// The templates are defined in this source, not in the header, so a transaction type that other
// sources use must be instantiated here or linking fails.
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CMutableTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template PrecomputedTransactionData::PrecomputedTransactionData(const CTransaction&);
template PrecomputedTransactionData::PrecomputedTransactionData(const CMutableTransaction&);
template void PrecomputedTransactionData::Init(const CTransaction&, std::vector<CTxOut>&&, bool);
template void PrecomputedTransactionData::Init(const CMutableTransaction&, std::vector<CTxOut>&&, bool);
template uint256 GetPrevoutsSHA256(const CTransaction&);
template uint256 GetPrevoutsSHA256(const CMutableTransaction&);
template uint256 GetOutputsSHA256(const CTransaction&);
template uint256 GetOutputsSHA256(const CMutableTransaction&);
template uint256 SignatureHash(const CScript&, const CTransaction&, uint32_t, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*, SighashMidstateCache*);
template uint256 SignatureHash(const CScript&, const CMutableTransaction&, uint32_t, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*, SighashMidstateCache*);
