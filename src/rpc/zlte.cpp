// The "zlte" RPC group. The key files are read again on every call (no cache); a missing one is
// created through an owner-only temporary file that is synced and then hard-linked to its final
// name, so the published key survives a power loss and an existing file is never overwritten.
#include <rpc/zlte.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/mlkem.h>
#include <key.h>
#include <logging.h>
#include <pubkey.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <zlte.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A node's encryption identity is loaded from its key files, or made on first use, and three RPC
// handlers publish its public keys, seal content for a recipient and open envelopes.
// LoadOrCreateKeyFile is the common path to both files: under g_key_files_mutex it tests for the
// file, may sweep stale temporaries, then either reads the file or lets a callback fill the buffer
// and CreateKeyFile publish it. getencryptionpubkey and decryptcontent depend on that path, while
// encryptcontent works from the recipient's key and touches no key file. Key files are read and
// written through the replaceable g_key_file_ops; the sweep goes to the file system directly.
constexpr const char* kKeyFileName{"zlte.key"};
constexpr const char* kSeedFileName{"zlte-mlkem.key"};
// The secret is stored as raw bytes with no header or checksum, so a damaged file shows itself by
// being too short or by failing CKey::IsValid.
constexpr size_t kSecretSize{32};
// Two 32-byte halves, d and then z, in the order KeyGen takes them. Changing the order or the size
// would turn an existing file into a different identity.
constexpr size_t kSeedSize{64};

// Guards g_key_file_ops and g_swept_key_files as well as the files. It orders the threads of this
// process only; against another process CreateKeyFile depends on link() refusing a name that is
// already taken.
std::mutex g_key_files_mutex;
ZlteKeyFileOps g_key_file_ops{DefaultZlteKeyFileOps()};

// Does not return, so callers use it as a guard and carry on without an else branch. The
// internal-error code separates trouble with the node's own files from a bad RPC parameter.
[[noreturn]] void ThrowKeyFileError(const std::string& message)
{
    throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, message);
}

// Built on the network's own directory, so nodes run on different networks under one data
// directory do not share an identity.
fs::path KeyFilePath(const char* name) { return globalArgs.GetNetDataDir() / name; }

/** Reads the first out.size() bytes of the existing file; a longer file's rest is ignored. */
void ReadKeyFile(const ZlteKeyFileOps& ops, const fs::path& path, const std::string& name, std::span<unsigned char> out)
{
    // Two failures must be ruled out before fread: an error result carries a reason that is passed
    // on, while a null stream inside a successful result has none, so that message ends at the
    // file name.
    const util::Result<FILE*> opened{ops.open_for_reading(path)};
    if (!opened) ThrowKeyFileError("Cannot open " + name + ": " + util::ErrorString(opened).original);
    FILE* file{*opened};
    if (file == nullptr) ThrowKeyFileError("Cannot open " + name);
    const size_t got{std::fread(out.data(), 1, out.size(), file)};
    // Closed before the length is judged, so the throw below cannot leak the stream. The close
    // result does not matter here, since the bytes are already in out.
    ops.close(file);
    // fread returns a short count at end of file and on a read error alike, and both lead here. A
    // 31-byte zlte.key gives got = 31, below 32, and throws; out is then partly filled and must
    // not be used.
    if (got < out.size()) ThrowKeyFileError(name + " is corrupt (expected " + std::to_string(out.size()) + " bytes)");
}

/** "<name>.<16 random hex digits>.tmp" beside the final name. */
fs::path TemporaryPath(const fs::path& path)
{
    // Eight bytes become sixteen lower-case digits, as in "zlte.key.0123456789abcdef.tmp".
    // IsTemporaryOf recognises exactly this shape, so the two functions have to change together or
    // the sweep would miss its files.
    std::array<unsigned char, 8> random;
    FillRandomBytes(random);
    // The temporary shares the directory of the final name because a hard link cannot cross file
    // systems, and because the sweep searches that directory alone.
    return path.parent_path() / (path.filename().native() + "." + HexEncode(random) + ".tmp");
}

/**
 * Writes bytes as the new file at path. False when another writer's file took the name first:
 * the caller then reads that one. Every failure removes the temporary file.
 */
bool CreateKeyFile(const ZlteKeyFileOps& ops, const fs::path& path, const std::string& name, std::span<const unsigned char> bytes)
{
    const fs::path temporary{TemporaryPath(path)};
    const util::Result<FILE*> created{ops.create_new(temporary)};
    if (!created) ThrowKeyFileError("Cannot create " + name + ": " + util::ErrorString(created).original);
    FILE* file{*created};
    if (file == nullptr) ThrowKeyFileError("Cannot create " + name);
    // Compared with the full length, so a partial write, say 20 of 32 bytes on a full disk, counts
    // as a failure and the temporary is never linked.
    bool written{ops.write(bytes, file) == bytes.size()};
    written = written && ops.commit(file);
    // The close stands on the left of && so that it runs even after a failed write or commit; with
    // the operands swapped the stream would leak on those paths. A close error also makes the file
    // unfit to publish.
    written = ops.close(file) && written;
    if (!written) {
        ops.remove(temporary);
        ThrowKeyFileError("Failed to write " + name);
    }
    // The result is kept and judged after the removal, because the temporary name has to go
    // whatever happened. After a successful link the final name still refers to the same file, so
    // removing the other name loses nothing.
    const int link_error{ops.link(temporary, path)};
    ops.remove(temporary);
    // The existence test said the file was absent, so a taken name means another process created
    // it in between. This is not an error, but the bytes made here must be dropped, as they match
    // nothing on disk.
    if (link_error == EEXIST) return false;
    if (link_error != 0) ThrowKeyFileError("Cannot create " + name);
    // Syncing the file covers its contents; the new name is an entry of the directory, which needs
    // a sync of its own.
    ops.commit_directory(path.parent_path());
    return true;
}

/** Whether file_name is "<name>.<16 hex digits>.tmp", a temporary TemporaryPath made for name. */
bool IsTemporaryOf(const std::string& file_name, const std::string& name)
{
    constexpr size_t RANDOM_DIGITS{16};
    // The length test comes first and keeps the substr below in range. For "zlte.key" the expected
    // length is 8 + 1 + 16 + 4 = 29. The full name plus a dot must match, so sweeping one key file
    // leaves the temporaries of the other alone.
    if (file_name.size() != name.size() + 1 + RANDOM_DIGITS + 4 || !file_name.starts_with(name + ".") || !file_name.ends_with(".tmp")) return false;
    const std::string_view digits{std::string_view{file_name}.substr(name.size() + 1, RANDOM_DIGITS)};
    // Upper-case digits do not match, since TemporaryPath does not write them; such a file belongs
    // to something else and stays.
    return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/**
 * Removes the temporaries a killed write of the key file left beside it. Run under the key-file
 * mutex, so none of this process's writes is between its steps; a temporary another process still
 * holds (its lock taken when it was created) stays.
 */
void RemoveAbandonedKeyTemporaries(const fs::path& path)
{
    const std::string name{path.filename().native()};
    std::error_code ec;
    // The error_code forms of the iterator end the loop instead of throwing, so a directory that
    // cannot be listed does not stop a key from being loaded.
    for (fs::directory_iterator it{path.parent_path(), ec}, end; !ec && it != end; it.increment(ec)) {
        if (!IsTemporaryOf(it->path().filename().native(), name)) continue;
        if (RemoveAbandonedTemporaryFile(it->path())) LogInfo("Removed %s, left by an interrupted write of %s", fs::PathToUtf8String(it->path().filename()), name);
    }
}

/** The key files (by path) whose temporaries this process has looked for once. */
std::set<std::string> g_swept_key_files;

/**
 * Fills out from the key file, or creates the file with the bytes make_new puts into out. Held
 * under the key-file mutex from the existence test to the end of the write.
 */
template <typename MakeNew>
void LoadOrCreateKeyFile(const char* file_name, std::span<unsigned char> out, MakeNew make_new)
{
    const fs::path path{KeyFilePath(file_name)};
    const std::string name{file_name};
    std::lock_guard lock{g_key_files_mutex};
    const ZlteKeyFileOps& ops{g_key_file_ops};
    // Sampled once for both decisions below. When the file is absent the || short-circuits and the
    // path is not recorded as swept, so a creating call sweeps, the next call finds the file,
    // sweeps once more and records it, and the third skips the directory walk.
    const bool exists{ops.exists(path)};
    // Once per run, and before every write: a kill after the link leaves a temporary beside a whole file.
    if (!exists || g_swept_key_files.insert(path.native()).second) RemoveAbandonedKeyTemporaries(path);
    if (exists) return ReadKeyFile(ops, path, name, out);
    // The callback fills the caller's own buffer, which is then written out, so the key in use and
    // the key on disk are the same bytes.
    make_new(out);
    if (!CreateKeyFile(ops, path, name, out)) {
        // The losing bytes are wiped before the winner's are read into the same buffer; if that
        // read fails or comes up short, no remains of the unused secret are left behind.
        WipeMemory(out.data(), out.size());
        ReadKeyFile(ops, path, name, out);
    }
}

// Works through raw bytes in both directions: a fresh key is copied into the buffer to be stored,
// and the returned key is rebuilt from the buffer. A new key therefore passes the same validity
// test as a loaded one.
CKey LoadOrCreateZlteKey()
{
    // Locked memory, wiped when it goes out of scope on every path.
    const secure_unique_ptr<std::array<unsigned char, kSecretSize>> secret{make_secure_unique<std::array<unsigned char, kSecretSize>>()};
    LoadOrCreateKeyFile(kKeyFileName, *secret, [](std::span<unsigned char> out) {
        CKey fresh;
        // MakeNewKey yields a secret within the curve's valid range, which 32 plain random bytes
        // would not guarantee.
        fresh.MakeNewKey(/*compressed=*/true);
        std::memcpy(out.data(), fresh.data(), out.size());
    });
    CKey key;
    key.Set(secret->begin(), secret->end(), /*compressed=*/true);
    // A file of the right length can still hold a number outside the range of valid secrets, which
    // Set leaves invalid. The call then fails and the file stays untouched; no replacement key is
    // made.
    if (!key.IsValid()) ThrowKeyFileError("zlte.key contains an invalid key");
    return key;
}

// Both outputs are derived from the seed on each call. KeyGen is deterministic, so the public half
// handed out by getencryptionpubkey matches the secret half that decryptcontent derives later.
// encaps_key is public and may live in a plain vector, while decaps_key needs its wiping type.
void LoadOrCreateZlteMlKemKey(std::vector<unsigned char>& encaps_key, MlKemSecretBytes& decaps_key)
{
    const secure_unique_ptr<std::array<unsigned char, kSeedSize>> seed{make_secure_unique<std::array<unsigned char, kSeedSize>>()};
    LoadOrCreateKeyFile(kSeedFileName, *seed, [](std::span<unsigned char> out) {
        FillStrongRandomBytes(out.first(32));
        FillStrongRandomBytes(out.subspan(32));
    });
    // The fixed extent has the split checked at compile time: first<32> takes bytes 0 to 31 and
    // subspan<32> the remaining 64 - 32 = 32.
    const std::span<const unsigned char, kSeedSize> d_z{*seed};
    ML_KEM_768.KeyGen(d_z.first<32>(), d_z.subspan<32>(), encaps_key, decaps_key);
}

/** Frees the decapsulation key now; its allocator wipes the bytes. */
void DiscardDecapsKey(MlKemSecretBytes& decaps_key) { MlKemSecretBytes{}.swap(decaps_key); }

// Loads the same two files that decryption uses and creates whichever is absent. The secp256k1
// file comes first, so an error on the seed file fails the whole call although zlte.key may
// already have been created.
RPCMethod getencryptionpubkey()
{
    return RPCMethod{
        "getencryptionpubkey",
        "Return this node's secp256k1 encryption public key (compressed, hex).\n"
        "The key lives in <datadir>/zlte.key and is created on first call if absent.\n"
        "Share this pubkey with senders so they can encrypt content for this node.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "pubkey", "33-byte compressed secp256k1 encryption pubkey (ZLTE v1, not post-quantum)"},
                      {RPCResult::Type::STR, "keyfile", "Absolute path to the key file"},
                      {RPCResult::Type::STR_HEX, "hybrid_pubkey", "1217-byte secp256k1 + ML-KEM-768 key for ZLTE v2 (post-quantum hybrid); give this to senders"},
                      {RPCResult::Type::STR, "mlkem_keyfile", "Absolute path to the ML-KEM-768 seed file"},
                  }},
        RPCExamples{HelpCliCommand("getencryptionpubkey", "") + HelpCurlCommand("getencryptionpubkey", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // The private key is a temporary that ends with this statement; only the public key
            // outlives it.
            const CPubKey pubkey{LoadOrCreateZlteKey().GetPubKey()};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("pubkey", HexEncode(pubkey));
            result.AppendKeyValue("keyfile", fs::PathToUtf8String(KeyFilePath(kKeyFileName)));
            // The hybrid key contains the same secp256k1 key that is reported as pubkey. Its size
            // is 33 bytes for that key plus 1184 for the ML-KEM-768 encapsulation key, 1217 in
            // all.
            zlte::HybridPubKey hybrid{pubkey, {}};
            {
                // KeyGen yields the secret half too, although nothing here needs it. The inner
                // scope ends its life before the reply is put together.
                MlKemSecretBytes decaps_key;
                LoadOrCreateZlteMlKemKey(hybrid.encaps_key, decaps_key);
            }
            result.AppendKeyValue("hybrid_pubkey", HexEncode(zlte::SerializeHybridPubKey(hybrid)));
            result.AppendKeyValue("mlkem_keyfile", fs::PathToUtf8String(KeyFilePath(kSeedFileName)));
            return result;
        },
    };
}

// The length of the recipient key alone selects the format: 1217 bytes lead to EncryptV2 and 33 to
// EncryptV1. No key of this node takes part, so the node cannot open the result unless its own key
// was the recipient.
RPCMethod encryptcontent()
{
    return RPCMethod{
        "encryptcontent",
        "Encrypt hex-encoded content for a recipient's encryption pubkey.\n"
        "Returns the ZLTE blob as hex.  Only the holder of the matching private key\n"
        "can decrypt it.  Pin the blob to IPFS with `ipfs add` to get a CID.\n",
        {
            {"content_hex", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Plaintext bytes to encrypt, hex-encoded.", RPCArgOptions{.secret = true}},
            {"recipient_pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "Recipient key (hex): the 1217-byte hybrid_pubkey (ZLTE v2, post-quantum hybrid, recommended),\n"
             "or the 33-byte secp256k1 pubkey (ZLTE v1, NOT post-quantum: such a blob can be decrypted\n"
             "later by whoever can break secp256k1)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "blob", "Encrypted ZLTE blob (hex)"},
                      {RPCResult::Type::NUM, "blob_bytes", "Blob size in bytes"},
                      {RPCResult::Type::NUM, "plain_bytes", "Original plaintext size in bytes"},
                      {RPCResult::Type::NUM, "version", "ZLTE format version (2 = post-quantum hybrid)"},
                  }},
        RPCExamples{HelpCliCommand("encryptcontent", "\"48656c6c6f\" \"02a1b2...\"") +
                    HelpCurlCommand("encryptcontent", "\"48656c6c6f\", \"02a1b2...\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Refused rather than sealed as nothing: the caller would keep an empty envelope as its content.
            const std::optional<std::vector<unsigned char>> content{TryParseHex<unsigned char>(request.params[0].GetStr())};
            if (!content) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "content_hex must be valid hex");
            const std::optional<std::vector<unsigned char>> recipient{TryParseHex<unsigned char>(request.params[1].GetStr())};
            // Shared by two exits, text that is not hex and hex of any other length, so both give
            // the same message.
            const auto size_error{[] {
                return MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "recipient_pubkey must be 1217 bytes (hybrid, ZLTE v2) or 33 bytes (secp256k1, ZLTE v1)");
            }};
            if (!recipient) throw size_error();
            // Called on the spot, which lets envelope be const although several branches lead to
            // it: two return a result and the others throw.
            const zlte::EnvelopeResult envelope{[&]() -> zlte::EnvelopeResult {
                if (recipient->size() == zlte::HYBRID_PUBKEY_SIZE) {
                    std::optional<zlte::HybridPubKey> key{zlte::ParseHybridPubKey(*recipient)};
                    if (!key) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid recipient hybrid pubkey");
                    return zlte::EncryptV2(*content, {std::move(*key)});
                }
                if (recipient->size() == CPubKey::COMPRESSED_SIZE) {
                    const CPubKey key{std::span<const unsigned char>{*recipient}};
                    // The right length does not make a key; this checks that the 33 bytes decode
                    // to a point on the curve.
                    if (!key.IsFullyValid()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid recipient pubkey");
                    return zlte::EncryptV1(*content, {key});
                }
                throw size_error();
            }()};
            if (!envelope) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Encryption failed: " + util::ErrorString(envelope).original);
            const std::vector<unsigned char>& blob{*envelope};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("blob", HexEncode(blob));
            result.AppendKeyValue("blob_bytes", static_cast<uint64_t>(blob.size()));
            result.AppendKeyValue("plain_bytes", static_cast<uint64_t>(content->size()));
            // Read back from the envelope and not from the branch taken, so the reply reports the
            // same byte that decryptcontent will branch on.
            result.AppendKeyValue("version", static_cast<int>(blob[4]));
            return result;
        },
    };
}

// Checks the form of the blob before it loads any key, so input that is not an envelope creates no
// key file. A blob that passes does create a missing one as a side effect.
RPCMethod decryptcontent()
{
    return RPCMethod{
        "decryptcontent",
        "Decrypt a ZLTE blob (hex) using this node's encryption private key.\n"
        "The node must have been one of the recipients when the blob was created.\n",
        {
            {"blob_hex", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "ZLTE encrypted blob, hex-encoded."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "content", "Decrypted plaintext (hex)"},
                      {RPCResult::Type::NUM, "content_bytes", "Plaintext size in bytes"},
                  }},
        RPCExamples{HelpCliCommand("decryptcontent", "\"5a4c5445...\"") + HelpCurlCommand("decryptcontent", "\"5a4c5445...\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::vector<unsigned char> blob{ParseHex(request.params[0].GetStr())};
            if (!zlte::IsEnvelope(blob)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Input is not a valid ZLTE blob");
            const CKey key{LoadOrCreateZlteKey()};
            MlKemSecretBytes decaps_key;
            // Other versions leave decaps_key empty, and the seed file is then neither read nor
            // created.
            if (blob[4] == 2) {
                std::vector<unsigned char> encaps_key;
                LoadOrCreateZlteMlKemKey(encaps_key, decaps_key);
            }
            const zlte::EnvelopeResult plaintext{zlte::Decrypt(blob, key, decaps_key)};
            // Placed before the result is tested, so the key is gone on the failing path as well
            // as before the plaintext is turned into a reply.
            DiscardDecapsKey(decaps_key);
            if (!plaintext) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Decryption failed: " + util::ErrorString(plaintext).original);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("content", HexEncode(*plaintext));
            result.AppendKeyValue("content_bytes", static_cast<uint64_t>(plaintext->size()));
            return result;
        },
    };
}

// Takes over the descriptor: afterwards it belongs to the returned stream or, when fdopen fails,
// has been closed here. Callers must not close it themselves.
FILE* OpenUnbuffered(int fd, const char* mode)
{
    if (fd == -1) return nullptr;
    FILE* file{::fdopen(fd, mode)};
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // Has to come before the first read or write, the only time at which setvbuf may change the
    // buffering.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

} // namespace

ZlteKeyFileOps DefaultZlteKeyFileOps()
{
    ZlteKeyFileOps ops;
    ops.exists = [](const fs::path& path) { return fs::exists(path); };
    // A FIFO, device or link at the key file's name is refused, never waited on or followed.
    ops.open_for_reading = [](const fs::path& path) -> util::Result<FILE*> {
        const auto fd{OpenDescriptorForReading(path, Readable::RegularFile, FinalLink::Refuse)};
        if (!fd) return util::Error{fd.error()};
        return OpenUnbuffered(*fd, "rb");
    };
    ops.create_new = [](const fs::path& path) -> util::Result<FILE*> {
        const auto fd{CreateNewFile(path, OWNER_ONLY_FILE_PERMS)};
        if (!fd) return util::Error{fd.error()};
        return OpenUnbuffered(*fd, "wb");
    };
    ops.write = [](std::span<const unsigned char> bytes, FILE* file) { return std::fwrite(bytes.data(), 1, bytes.size(), file); };
    ops.commit = [](FILE* file) { return FileCommit(file); };
    // fclose ends the stream even when it reports an error, so the pointer must not be used or
    // closed again.
    ops.close = [](FILE* file) { return std::fclose(file) == 0; };
    ops.link = [](const fs::path& from, const fs::path& to) {
        // A hard link and not a rename, because rename would silently replace an existing key.
        // errno is fetched directly after the failure, before another call can change it.
        if (::link(from.c_str(), to.c_str()) == 0) return 0;
        return errno;
    };
    ops.remove = [](const fs::path& path) { (void)RemoveRegularFile(path); };
    ops.commit_directory = [](const fs::path& directory) { CommitDirectory(directory); };
    return ops;
}

void SetZlteKeyFileOpsForTesting(ZlteKeyFileOps ops)
{
    // Waits for a load in progress, which uses the table by reference from start to end and must
    // not see it change halfway.
    std::lock_guard lock{g_key_files_mutex};
    g_key_file_ops = std::move(ops);
}

std::span<const CRPCCommand> ZlteRPCCommands()
{
    // Static because the span returned here and the pointers given to the RPC table both refer
    // into this array.
    static const CRPCCommand commands[]{
        {"zlte", &getencryptionpubkey},
        {"zlte", &encryptcontent},
        {"zlte", &decryptcontent},
    };
    return commands;
}

void RegisterZlteRPCCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : ZlteRPCCommands()) table.appendCommand(command.name, &command);
}
