// The "zlte" RPC group and the node's encryption key files, called through the real JSON-RPC
// server (and the command table's dispatch for table-heavy cases) on a temporary regtest data
// directory. File-system failures come through the key-file seam or a file-size limit.
#include <rpc/zlte.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/mlkem.h>
#include <key.h>
#include <logging.h>
#include <pubkey.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <util/strencodings.h>
#include <zlte.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/store_file_faults.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <functional>
#include <sys/stat.h>

namespace {

using Bytes = std::vector<unsigned char>;

// The hybrid size is 33 bytes of secp256k1 key plus 1184 bytes of ML-KEM-768 encapsulation key.
// The same text answers a recipient that is not hex or is empty, so it stands for every input that
// does not decode to one of the two sizes.
const std::string kSizeMessage{"-8: recipient_pubkey must be 1217 bytes (hybrid, ZLTE v2) or 33 bytes (secp256k1, ZLTE v1)"};
const std::string kNotEnvelope{"-8: Input is not a valid ZLTE blob"};
const std::string kNotRecipient{"-32603: Decryption failed: not a recipient of this blob"};
// The order of the secp256k1 group. Secret keys run from 1 to this value minus one, so these 32
// bytes are the smallest value that is too large to be a key.
const std::string kGroupOrder{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"};

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    // An error is tested first because a reply carries either an error or a result. A failing call
    // gives text such as "-8: Input is not a valid ZLTE blob"; a successful one gives JSON that
    // can be parsed again, as the concurrency test does.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes FileBytesOf(const std::string& raw) { return {raw.begin(), raw.end()}; }
Bytes FileBytes(const fs::path& p) { return FileBytesOf(ReadRaw(p)); }

/** The compressed public key of a 32-byte secret, as hex. */
std::string PubKeyHexOf(std::span<const unsigned char> secret)
{
    // An invalid secret gives an empty string instead of asking an invalid key for its public key,
    // so a comparison with a real answer simply fails.
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key.IsValid() ? HexEncode(key.GetPubKey()) : std::string{};
}

struct MlKemPair {
    Bytes encaps_key;
    MlKemSecretBytes decaps_key;
};

// The seed must hold at least 64 bytes: the first 32 are d and the next 32 are z. The fixed-size
// spans do not check this, and a shorter seed is undefined behaviour.
MlKemPair KeyGenFromSeed(std::span<const unsigned char> seed)
{
    MlKemPair pair;
    ML_KEM_768.KeyGen(seed.first<32>(), seed.subspan<32, 32>(), pair.encaps_key, pair.decaps_key);
    return pair;
}

/** Another node's keys: a secp256k1 key and a hybrid key made from a fixed seed. */
struct ForeignKeys {
    // The secp256k1 key is random for each object while the ML-KEM half is the same every time.
    // Neither is written to the node's directory, so blobs sealed for these keys cannot be opened
    // by the node under test.
    CKey key;
    std::string pubkey_hex;
    std::string hybrid_hex;
    ForeignKeys()
    {
        key.MakeNewKey(true);
        const Bytes seed(64, 0x42);
        MlKemPair pair{KeyGenFromSeed(seed)};
        pubkey_hex = HexEncode(key.GetPubKey());
        hybrid_hex = HexEncode(zlte::SerializeHybridPubKey({key.GetPubKey(), pair.encaps_key}));
    }
};

// Keeps the nanoseconds, since a rewrite within the same second would not show in whole seconds. A
// failed stat is reported as a test failure and yields a zero time.
timespec ModificationTime(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

// Fixture that runs each test with the zlte commands registered. It holds the paths of both key
// files and shortcuts for calling the three commands.
class ZlteRPCTest : public RPCServerFixture
{
protected:
    ZlteRPCTest() : RPCServerFixture{&RegisterZlteRPCCommands, &ZlteRPCCommands} {}

    void TearDown() override
    {
        // Puts the default file operations back even when a test stopped at a failed ASSERT. Some
        // replacements refer to local variables of the test body, which are gone by now, so they
        // must not be called again.
        SetZlteKeyFileOpsForTesting(DefaultZlteKeyFileOps());
        RPCServerFixture::TearDown();
    }

    fs::path KeyFile() const { return NetDir() / "zlte.key"; }
    fs::path SeedFile() const { return NetDir() / "zlte-mlkem.key"; }
    /** The names in the network directory that belong to the key files, temporary files included. */
    std::set<std::string> KeyFileNames() const
    {
        std::set<std::string> names;
        for (const std::string& name : NamesIn(NetDir())) {
            // The prefix matches "zlte.key", "zlte-mlkem.key" and temporaries such as
            // "zlte.key.0123456789abcdef.tmp", so a leftover of either file shows up in the
            // comparisons.
            if (name.starts_with("zlte")) names.insert(name);
        }
        return names;
    }
    void RemoveKeyFiles() const
    {
        // The names are collected into a set before the first removal, so the directory is not
        // changed while it is being listed. A symbolic link is removed itself, not its target.
        for (const std::string& name : KeyFileNames()) fs::remove(NetDir() / name);
    }
    // Also used for its side effect: it creates whichever key file is absent, so tests call it
    // without using the answer when they need both files in place.
    UniValue PubKeys() const { return Ok("getencryptionpubkey", "[]"); }
    static std::string Call(const std::string& method, const std::vector<std::string>& args)
    {
        // Arguments go through UniValue so that quoting is done for them. Each one is passed as a
        // JSON string.
        UniValue params{UniValue::VARR};
        for (const std::string& arg : args) params.PushBack(arg);
        return Outcome(Dispatch(method, params.Write()));
    }
    UniValue Encrypt(const std::string& content, const std::string& recipient) const
    {
        UniValue params{UniValue::VARR};
        params.PushBack(content);
        params.PushBack(recipient);
        return Ok("encryptcontent", params.Write());
    }
    static std::string Decrypt(const std::string& blob) { return Call("decryptcontent", {blob}); }
};

TEST(ZlteRPCGroup, CommandsInRegistrationOrderUnderTheGroupsCategory)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : ZlteRPCCommands()) {
        EXPECT_EQ(command.category, "zlte");
        names.push_back(command.name);
    }
    // The whole vector is compared, so a missing, additional or reordered command fails as well.
    EXPECT_EQ(names, (std::vector<std::string>{"getencryptionpubkey", "encryptcontent", "decryptcontent"}));
}

TEST_F(ZlteRPCTest, HelpShowsEachSummaryAndExample)
{
    const struct {
        const char* method;
        const char* summary;
        const char* example;
    } cases[]{
        {"getencryptionpubkey",
         "Return this node's secp256k1 encryption public key (compressed, hex).\n"
         "The key lives in <datadir>/zlte.key and is created on first call if absent.\n"
         "Share this pubkey with senders so they can encrypt content for this node.\n",
         "> zeltar-cli getencryptionpubkey \n"},
        {"encryptcontent",
         "Encrypt hex-encoded content for a recipient's encryption pubkey.\n"
         "Returns the ZLTE blob as hex.  Only the holder of the matching private key\n"
         "can decrypt it.  Pin the blob to IPFS with `ipfs add` to get a CID.\n",
         "> zeltar-cli encryptcontent \"48656c6c6f\" \"02a1b2...\"\n"},
        {"decryptcontent",
         "Decrypt a ZLTE blob (hex) using this node's encryption private key.\n"
         "The node must have been one of the recipients when the blob was created.\n",
         "> zeltar-cli decryptcontent \"5a4c5445...\"\n"},
    };
    for (const auto& c : cases) {
        const std::string help{Ok("help", "[" + Quoted(c.method) + "]", /*wire=*/true).GetStr()};
        EXPECT_NE(help.find(c.summary), std::string::npos) << help;
        EXPECT_NE(help.find(c.example), std::string::npos) << help;
    }
    // The full help lists decryptcontent first under its heading although it is registered last,
    // so the listing does not follow registration order.
    EXPECT_NE(Ok("help", "[]", true).GetStr().find("== Zlte ==\ndecryptcontent"), std::string::npos);
}

// First use creates both files owner-only; later calls read them; another chain has its own identity.
TEST_F(ZlteRPCTest, FirstUseCreatesOwnerOnlyFilesThatLaterCallsOnlyRead)
{
    // This umask would leave an ordinary new file readable by everyone (0666 becomes 0644). The
    // 0600 checks below therefore prove that the key code asks for owner-only access itself.
    const UmaskScope umask{022};
    const UniValue first{Ok("getencryptionpubkey", "[]", /*wire=*/true)};
    EXPECT_EQ(first.GetKeys(), (std::vector<std::string>{"pubkey", "keyfile", "hybrid_pubkey", "mlkem_keyfile"}));
    const std::string pubkey{first["pubkey"].GetStr()};
    ASSERT_EQ(pubkey.size(), 66u);
    EXPECT_TRUE(pubkey.starts_with("02") || pubkey.starts_with("03")) << pubkey;
    EXPECT_EQ(first["keyfile"].GetStr(), fs::PathToUtf8String(KeyFile()));
    EXPECT_TRUE(KeyFile().is_absolute());
    EXPECT_EQ(first["mlkem_keyfile"].GetStr(), fs::PathToUtf8String(SeedFile()));
    const std::string hybrid{first["hybrid_pubkey"].GetStr()};
    // 1217 bytes make 2434 hex digits. The first 66 digits are the 33-byte secp256k1 key, which
    // must be the same key as the one in "pubkey".
    EXPECT_EQ(hybrid.size(), 2434u);
    EXPECT_EQ(hybrid.substr(0, 66), pubkey);
    EXPECT_TRUE(IsHexString(hybrid) && hybrid == AsciiToLower(hybrid));
    EXPECT_EQ(KeyFileNames(), (std::set<std::string>{"zlte.key", "zlte-mlkem.key"}));
    EXPECT_EQ(fs::file_size(KeyFile()), 32u);
    EXPECT_EQ(fs::file_size(SeedFile()), 64u);
    EXPECT_EQ(PermissionBits(KeyFile()), 0600u);
    EXPECT_EQ(PermissionBits(SeedFile()), 0600u);

    // Contents and times are both taken before the second call: equal bytes alone would not reveal
    // a file that was rewritten with the same data.
    const std::string key_bytes{ReadRaw(KeyFile())}, seed_bytes{ReadRaw(SeedFile())};
    const timespec key_time{ModificationTime(KeyFile())}, seed_time{ModificationTime(SeedFile())};
    EXPECT_EQ(Ok("getencryptionpubkey", "[]", true).Write(), first.Write());
    EXPECT_EQ(ReadRaw(KeyFile()), key_bytes);
    EXPECT_EQ(ReadRaw(SeedFile()), seed_bytes);
    for (const auto& [file, time] : {std::pair{KeyFile(), key_time}, std::pair{SeedFile(), seed_time}}) {
        const timespec now{ModificationTime(file)};
        EXPECT_TRUE(now.tv_sec == time.tv_sec && now.tv_nsec == time.tv_nsec) << file;
    }

    SelectBaseChainParams(ChainType::TESTNET);
    // The network directory is cached, so without this the next call could still use the regtest
    // path after the chain has changed.
    globalArgs.ForgetCachedPaths();
    const fs::path testnet_dir{m_dir.path() / "testnet3"};
    fs::create_directories(testnet_dir);
    const UniValue other{PubKeys()};
    EXPECT_EQ(other["keyfile"].GetStr(), fs::PathToUtf8String(testnet_dir / "zlte.key"));
    EXPECT_EQ(other["mlkem_keyfile"].GetStr(), fs::PathToUtf8String(testnet_dir / "zlte-mlkem.key"));
    EXPECT_NE(other["pubkey"].GetStr(), pubkey);
    // Compares only the ML-KEM part. The whole hybrid strings would differ through their first 66
    // digits even if both chains shared one seed.
    EXPECT_NE(other["hybrid_pubkey"].GetStr().substr(66), hybrid.substr(66));
    // Relies on KeyFile() still naming the regtest file: creating the testnet identity must leave
    // it untouched.
    EXPECT_EQ(ReadRaw(KeyFile()), key_bytes);
}

// The files are raw data: the secret's public key and KeyGen(d, z); a longer file's tail is ignored.
TEST_F(ZlteRPCTest, KeyFilesAreReadAsRawSecretAndSeed)
{
    Bytes secret(32);
    // Different values at each position, 0x11 to 0x30, make a reversed or shifted read give
    // another public key.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0x11 + i);
    Bytes seed(64);
    // The first half runs over 0xa0 to 0xbf and the second over 0x80 to 0x9f, so exchanging d and
    // z would change the derived key.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0xa0 ^ i);
    const MlKemPair pair{KeyGenFromSeed(seed)};

    // The first round uses exact sizes, 32 and 64 bytes. The second uses 40 and 70 bytes and must
    // give the same keys.
    for (const size_t extra : {size_t{0}, size_t{8}}) {
        Bytes key_file{secret}, seed_file{seed};
        key_file.insert(key_file.end(), extra, 0xee);
        seed_file.insert(seed_file.end(), extra == 0 ? 0 : 6, 0xdd);
        ASSERT_TRUE(WriteRaw(KeyFile(), Text(key_file)));
        ASSERT_TRUE(WriteRaw(SeedFile(), Text(seed_file)));
        const UniValue keys{PubKeys()};
        EXPECT_EQ(keys["pubkey"].GetStr(), PubKeyHexOf(secret)) << key_file.size();
        EXPECT_EQ(keys["hybrid_pubkey"].GetStr().substr(66), HexEncode(pair.encaps_key)) << seed_file.size();
        // The unused tail must survive too: reading a longer file does not trim it.
        EXPECT_EQ(FileBytes(KeyFile()), key_file);
        EXPECT_EQ(FileBytes(SeedFile()), seed_file);
    }
}

TEST_F(ZlteRPCTest, DamagedKeyFilesFailWithTheirTexts)
{
    // A usable secret, so that loading gets past zlte.key and the 63-byte seed file is what fails.
    // In the other cases the seed file has its full size and only zlte.key can be the cause.
    const std::string valid_secret(32, '\x07');
    const struct {
        std::string key_file;
        std::string seed_file;
        std::string outcome;
    } cases[]{
        {std::string(31, '\x07'), std::string(64, 's'), "-32603: zlte.key is corrupt (expected 32 bytes)"},
        {std::string(32, '\0'), std::string(64, 's'), "-32603: zlte.key contains an invalid key"},
        {Text(ParseHex(kGroupOrder)), std::string(64, 's'), "-32603: zlte.key contains an invalid key"},
        {valid_secret, std::string(63, 's'), "-32603: zlte-mlkem.key is corrupt (expected 64 bytes)"},
        {std::string{}, std::string(64, 's'), "-32603: zlte.key is corrupt (expected 32 bytes)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteRaw(KeyFile(), c.key_file));
        ASSERT_TRUE(WriteRaw(SeedFile(), c.seed_file));
        EXPECT_EQ(Outcome(Wire("getencryptionpubkey")), c.outcome) << c.key_file.size();
        // decryptcontent loads the same files, the seed only for a version-2 envelope.
        const std::string v2_blob{"5a4c544502" + std::string(2 * 1300, '0')};
        // The blob has the five header bytes and 1300 zero bytes, 1305 in all, which is more than
        // the 1247 bytes a version-2 envelope adds. The key-file error is thus expected for a blob
        // that is not merely too short.
        EXPECT_EQ(Decrypt(v2_blob), c.outcome) << c.key_file.size();
        // A damaged file may be the only trace of the node's identity, so an error must not lead
        // to a new key being written over it.
        EXPECT_EQ(ReadRaw(KeyFile()), c.key_file) << "never rewritten";
    }

    // A failed existence query is the file-system error itself, answered as -1.
    RemoveKeyFiles();
    // The link points to itself, so resolving it never ends and the existence query fails instead
    // of answering yes or no. The old files had to go first because a link cannot be created over
    // an existing name.
    fs::create_symlink("zlte.key", KeyFile());
    std::string query_error;
    try {
        (void)fs::exists(KeyFile());
    } catch (const fs::filesystem_error& e) {
        // The expected text is taken from the same query on the same path, since its wording
        // depends on the platform and library.
        query_error = e.what();
    }
    // Without a caught error the comparisons below would have no meaningful text to expect.
    ASSERT_FALSE(query_error.empty());
    EXPECT_EQ(Outcome(Wire("getencryptionpubkey")), "-1: " + query_error);
    // With a readable key this header-only blob would be answered with "blob too short". Here the
    // file-system error comes first, because the key is loaded before the rest of the blob is
    // examined.
    EXPECT_EQ(Decrypt("5a4c544501"), "-1: " + query_error);
}

TEST_F(ZlteRPCTest, ALinkFifoOrDirectoryAtTheKeyFileIsRefusedAndKept)
{
    const std::string key(32, '\x05');
    // The target holds a full, valid secret, so following the link would succeed. Only the fact
    // that it is a link can cause the refusal.
    ASSERT_TRUE(WriteRaw(m_dir.path() / "elsewhere.key", key));
    const struct {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    } cases[]{
        {"link", [&](const fs::path& p) { fs::create_symlink(m_dir.path() / "elsewhere.key", p); }, "it is a symbolic link"},
        // Nobody writes it: a read that waited would never end.
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveKeyFiles();
        c.plant(KeyFile());
        // symlink_status looks at the link itself; status would report the regular file behind it,
        // and a link replaced by a file would go unnoticed.
        const auto before{fs::symlink_status(KeyFile()).type()};
        EXPECT_EQ(Outcome(Wire("getencryptionpubkey")), std::string{"-32603: Cannot open zlte.key: "} + c.reason);
        EXPECT_EQ(fs::symlink_status(KeyFile()).type(), before);
        fs::remove_all(KeyFile());
    }
    // Neither the refused calls nor the removal of the link may have touched the file it pointed
    // to.
    EXPECT_EQ(ReadRaw(m_dir.path() / "elsewhere.key"), key);
}

TEST_F(ZlteRPCTest, OpenAndCreateFailuresThroughTheSeam)
{
    // One failing operation for the file whose name starts with the given text.
    enum class Fails { Open, Create };
    // Opening is reached only when the files exist, and creating only when they do not, so each
    // case sets files_exist to match the operation that is to fail.
    const struct {
        Fails fails;
        const char* file;
        bool files_exist;
        const char* outcome;
    } cases[]{
        {Fails::Open, "zlte.key", true, "-32603: Cannot open zlte.key"},
        {Fails::Create, "zlte.key", false, "-32603: Cannot create zlte.key"},
        {Fails::Open, "zlte-mlkem.key", true, "-32603: Cannot open zlte-mlkem.key"},
        {Fails::Create, "zlte-mlkem.key", false, "-32603: Cannot create zlte-mlkem.key"},
    };
    for (const auto& c : cases) {
        RemoveKeyFiles();
        if (c.files_exist) PubKeys();
        const std::set<std::string> before{KeyFileNames()};
        ZlteKeyFileOps ops{DefaultZlteKeyFileOps()};
        // Reading uses the final name, while creation uses a temporary one. The prefix is
        // therefore "zlte.key" for Open, compared exactly below, and "zlte.key." for Create, which
        // matches "zlte.key.<random>.tmp" but no seed-file name.
        const std::string prefix{std::string{c.file} + (c.fails == Fails::Create ? "." : "")};
        auto& target{c.fails == Fails::Open ? ops.open_for_reading : ops.create_new};
        // The capture copies the original operation before the assignment replaces it, so other
        // files still reach the real one. The null FILE* is a failure without a reason, which is
        // why the expected texts end without the ": it is a directory" kind of suffix.
        target = [real = target, prefix](const fs::path& p) -> util::Result<FILE*> {
            if (p.filename().native().starts_with(prefix) && (prefix.ends_with('.') || p.filename() == prefix)) return nullptr;
            return real(p);
        };
        SetZlteKeyFileOpsForTesting(ops);
        EXPECT_EQ(Outcome(Wire("getencryptionpubkey")), c.outcome);
        // Restored inside the loop because the next round may call PubKeys() to create its files,
        // which must not meet the failing operation.
        SetZlteKeyFileOpsForTesting(DefaultZlteKeyFileOps());
        if (c.files_exist) {
            EXPECT_EQ(KeyFileNames(), before) << c.outcome;
        }
    }

    // The last case failed at the ML-KEM step after creating "zlte.key": it stays, and the next
    // call creates only the seed file, keeping the published secp256k1 key.
    EXPECT_EQ(KeyFileNames(), std::set<std::string>{"zlte.key"});
    const std::string secret{ReadRaw(KeyFile())};
    const UniValue keys{PubKeys()};
    EXPECT_EQ(ReadRaw(KeyFile()), secret);
    // The answer must be derived from the secret left by the failed call, not from a newly made
    // one.
    EXPECT_EQ(keys["pubkey"].GetStr(), PubKeyHexOf(FileBytes(KeyFile())));
    EXPECT_EQ(KeyFileNames(), (std::set<std::string>{"zlte.key", "zlte-mlkem.key"}));
}

TEST_F(ZlteRPCTest, EncryptcontentSealsForEitherKeyKindAndTheNodeOpensIt)
{
    const ForeignKeys foreign;
    // The recipient's length alone selects the version: 1217 bytes give version 2 and 33 bytes
    // give version 1.
    EXPECT_EQ(Encrypt("00", foreign.hybrid_hex)["version"].GetInt<int>(), 2);
    EXPECT_EQ(Encrypt("00", foreign.pubkey_hex)["version"].GetInt<int>(), 1);
    EXPECT_TRUE(KeyFileNames().empty()) << "sealing uses no key file of this node";

    // Creates this node's keys only now, after the check that sealing for others needed no files.
    const UniValue own{PubKeys()};
    const struct {
        std::string content;
        int plain_bytes;
        std::string plain_hex;
    } contents[]{
        {"", 0, ""},
        {"48 65 6c", 3, "48656c"},
        {"00FFab" + std::string(2000, '5'), 1003, "00ffab" + std::string(2000, '5')},
    };
    // The envelope adds a fixed number of bytes whatever the content: 1003 bytes become 2250 in
    // version 2 and 1162 in version 1. Empty content is allowed and gives a blob of just 1247 or
    // 159 bytes.
    for (const auto& c : contents) {
        for (const auto& [recipient, version, overhead] : {std::tuple{own["hybrid_pubkey"].GetStr(), 2, 1247},
                                                          std::tuple{own["pubkey"].GetStr(), 1, 159}}) {
            UniValue params{UniValue::VARR};
            params.PushBack(c.content);
            params.PushBack(recipient);
            const UniValue sealed{Ok("encryptcontent", params.Write(), /*wire=*/true)};
            EXPECT_EQ(sealed.GetKeys(), (std::vector<std::string>{"blob", "blob_bytes", "plain_bytes", "version"}));
            EXPECT_EQ(sealed["version"].GetInt<int>(), version);
            EXPECT_EQ(sealed["plain_bytes"].GetInt<int>(), c.plain_bytes);
            EXPECT_EQ(sealed["blob_bytes"].GetInt<int>(), c.plain_bytes + overhead);
            const std::string blob{sealed["blob"].GetStr()};
            EXPECT_EQ(blob.size(), 2u * (c.plain_bytes + overhead));
            EXPECT_EQ(blob, AsciiToLower(blob));
            const UniValue opened{Ok("decryptcontent", "[" + Quoted(blob) + "]", true)};
            EXPECT_EQ(opened.GetKeys(), (std::vector<std::string>{"content", "content_bytes"}));
            // Content returns as plain lower-case hex: spaces between bytes and upper-case digits
            // of the input are not preserved, so "48 65 6c" comes back as "48656c".
            EXPECT_EQ(opened["content"].GetStr(), c.plain_hex) << version;
            EXPECT_EQ(opened["content_bytes"].GetInt<int>(), c.plain_bytes);
        }
    }
}

TEST_F(ZlteRPCTest, EncryptcontentRefusesBadContentAndRecipients)
{
    const ForeignKeys foreign;
    CKey uncompressed;
    // An uncompressed public key has 65 bytes. It is a valid key, yet it is refused by its size.
    uncompressed.MakeNewKey(false);
    Bytes hybrid{ParseHex(foreign.hybrid_hex)};
    // The first 12-bit coefficient of the encapsulation key becomes 3329 (q itself).
    hybrid[33] = 0x01;
    // Coefficients are packed with the low bits first: byte 33 gives 0x01 and the low half of byte
    // 34 gives 0xd, together 0xd01 = 3329. Valid values stop at 3328. The high half of byte 34
    // belongs to the second coefficient and is kept.
    hybrid[34] = static_cast<unsigned char>((hybrid[34] & 0xf0) | 0x0d);
    // The length is still 33 bytes, so the size test passes, but the prefix 04 belongs to 65-byte
    // keys. This reaches the later validity check with its own message.
    const std::string key_04{"04" + foreign.pubkey_hex.substr(2)};

    // Each row has one bad argument, so its message cannot come from the other one. "486" and "48
    // 6" both end in half a byte; a space is accepted only between whole bytes.
    const struct {
        std::string content;
        std::string recipient;
        std::string outcome;
    } cases[]{
        {"00", "", kSizeMessage},
        {"00", HexEncode(uncompressed.GetPubKey()), kSizeMessage},
        {"00", "not hex at all", kSizeMessage},
        {"00", foreign.pubkey_hex + "00", kSizeMessage},
        {"00", key_04, "-8: Invalid recipient pubkey"},
        {"00", HexEncode(hybrid), "-8: Invalid recipient hybrid pubkey"},
        {"zz", foreign.hybrid_hex, "-8: content_hex must be valid hex"},
        {"486", foreign.pubkey_hex, "-8: content_hex must be valid hex"},
        {"48 6", foreign.pubkey_hex, "-8: content_hex must be valid hex"},
    };
    for (const auto& c : cases) {
        UniValue params{UniValue::VARR};
        params.PushBack(c.content);
        params.PushBack(c.recipient);
        const UniValue reply{Wire("encryptcontent", params.Write())};
        EXPECT_EQ(Outcome(reply), c.outcome) << c.content << " / " << c.recipient.substr(0, 20);
        EXPECT_TRUE(reply["result"].IsNull());
    }
    // Refused calls must not create an identity as a side effect.
    EXPECT_TRUE(KeyFileNames().empty());
}

TEST_F(ZlteRPCTest, DecryptcontentRefusalsAndTheFilesTheyLoad)
{
    // In turn: nothing, a wrong start, no hex, the four letters "ZLTE" without a version byte, and
    // an unknown version 3. They share one answer.
    for (const char* blob : {"", "00", "zz", "5a4c5445", "5a4c544503"}) {
        EXPECT_EQ(Outcome(Wire("decryptcontent", "[" + Quoted(blob) + "]")), kNotEnvelope) << blob;
    }
    EXPECT_TRUE(KeyFileNames().empty()) << "the envelope test comes before any file";

    const ForeignKeys foreign;
    // files_after shows which keys were loaded, because loading creates an absent file: version 1
    // needs only the secp256k1 key, version 2 needs both. The blobs are sealed while the table is
    // built, which creates no files.
    const struct {
        std::string blob;
        std::string outcome;
        std::set<std::string> files_after;
    } cases[]{
        {"5a4c544501", "-32603: Decryption failed: blob too short", {"zlte.key"}},
        {Encrypt("abcd", foreign.pubkey_hex)["blob"].GetStr(), kNotRecipient, {"zlte.key"}},
        {Encrypt("abcd", foreign.hybrid_hex)["blob"].GetStr(), kNotRecipient, {"zlte.key", "zlte-mlkem.key"}},
    };
    for (const auto& c : cases) {
        // Each case starts without files, so files left by an earlier one cannot hide what this
        // call loads.
        RemoveKeyFiles();
        EXPECT_EQ(Outcome(Wire("decryptcontent", "[" + Quoted(c.blob) + "]")), c.outcome) << c.blob.substr(0, 12);
        EXPECT_EQ(KeyFileNames(), c.files_after) << c.blob.substr(0, 12);
    }
}

TEST_F(ZlteRPCTest, ConcurrentFirstCallsAgreeOnOneKey)
{
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under the references they hold.
    std::vector<std::string> answers(16);
    {
        std::vector<std::thread> threads;
        for (std::string& answer : answers) {
            threads.emplace_back([&answer] { answer = Outcome(Dispatch("getencryptionpubkey")); });
        }
        // The answers may be read only after every thread has finished.
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(KeyFileNames(), (std::set<std::string>{"zlte.key", "zlte-mlkem.key"}));
    // A thread that generated a key but lost the race to store it would answer with a different
    // identity and lower this count.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), answers[0]), 16);
    UniValue first;
    // An error outcome such as "-32603: ..." is not valid JSON, so 16 equal errors stop here
    // instead of passing as agreement.
    ASSERT_TRUE(first.Read(answers[0])) << answers[0];
    // Agreement among the callers is not enough: the common answer must also match the keys stored
    // on disk.
    EXPECT_EQ(first["pubkey"].GetStr(), PubKeyHexOf(FileBytes(KeyFile())));
    EXPECT_EQ(first["hybrid_pubkey"].GetStr().substr(66), HexEncode(KeyGenFromSeed(FileBytes(SeedFile())).encaps_key));
}

TEST_F(ZlteRPCTest, TemporariesAKilledWriteLeftAreRemovedAtTheNextCall)
{
    // Near misses of the pattern for temporaries, a key file's name, a dot, 16 lower-case hex
    // digits and ".tmp": upper-case digits, too few digits, another ending and a digit that is not
    // hex. None of them may be removed.
    const std::set<std::string> kept{"zlte.key.0123456789ABCDEF.tmp", "zlte.key.0123.tmp", "zlte.key.0123456789abcdef.tmpx",
                                     "zlte.key.x123456789abcdef.tmp"};
    for (const bool keys_exist : {false, true}) {
        SCOPED_TRACE(keys_exist ? "killed after the link" : "killed before the link");
        // Also clears the near misses of the previous round, since their names begin with "zlte"
        // too.
        RemoveKeyFiles();
        if (keys_exist) PubKeys();
        for (const char* name : {"zlte.key.0123456789abcdef.tmp", "zlte-mlkem.key.fedcba9876543210.tmp"}) {
            ASSERT_TRUE(WriteRaw(NetDir() / name, "half a key"));
        }
        for (const std::string& name : kept) ASSERT_TRUE(WriteRaw(NetDir() / name, "someone else's"));
        // Whole key files are only read, yet the first reading call still looks for the leftovers.
        PubKeys();
        std::set<std::string> expected{kept};
        expected.insert({"zlte.key", "zlte-mlkem.key"});
        EXPECT_EQ(KeyFileNames(), expected);
    }
}

TEST_F(ZlteRPCTest, ShortWriteLeavesNoFileBehind)
{
    for (const bool key_exists : {false, true}) {
        RemoveKeyFiles();
        if (key_exists) {
            // A valid secret, so the call gets past zlte.key and the write that fails is the one
            // for the seed file.
            ASSERT_TRUE(WriteRaw(KeyFile(), std::string(32, '\x05')));
        }
        {
            // Writes fail only within this block. The PubKeys() call after it must work normally
            // again and complete the pair.
            const FileWritesFail no_room;
            EXPECT_EQ(Outcome(Dispatch("getencryptionpubkey")),
                      key_exists ? "-32603: Failed to write zlte-mlkem.key" : "-32603: Failed to write zlte.key");
        }
        // Neither a partial key nor its temporary may remain, and a key file that existed before
        // must still be there.
        EXPECT_EQ(KeyFileNames(), key_exists ? std::set<std::string>{"zlte.key"} : std::set<std::string>{});
        PubKeys();
        EXPECT_EQ(KeyFileNames(), (std::set<std::string>{"zlte.key", "zlte-mlkem.key"}));
        EXPECT_EQ(fs::file_size(KeyFile()), 32u);
        EXPECT_EQ(fs::file_size(SeedFile()), 64u);
    }
}

/** The default operations with every step recorded as "<step> <file name>[ <detail>]". */
ZlteKeyFileOps RecordingOps(std::vector<std::string>& steps)
{
    ZlteKeyFileOps ops{DefaultZlteKeyFileOps()};
    // Writing and syncing receive only a FILE*, so the name noted by create_new is shared with
    // them. This fits one file being created at a time; overlapping creations would mix up the
    // names.
    std::shared_ptr<std::string> written_name{std::make_shared<std::string>()};
    ops.open_for_reading = [&steps, real = ops.open_for_reading](const fs::path& p) {
        steps.push_back("read " + p.filename().native());
        return real(p);
    };
    ops.create_new = [&steps, written_name, real = ops.create_new](const fs::path& p) {
        util::Result<FILE*> file{real(p)};
        *written_name = p.filename().native();
        // The mode is read from the file just created and recorded in decimal, so 0600 appears as
        // "384".
        steps.push_back("create " + *written_name + " " + (file && *file != nullptr ? std::to_string(PermissionBits(p)) : "failed"));
        return file;
    };
    ops.write = [&steps, written_name, real = ops.write](std::span<const unsigned char> bytes, FILE* file) {
        const size_t written{real(bytes, file)};
        steps.push_back("write " + *written_name + " " + std::to_string(written));
        return written;
    };
    ops.commit = [&steps, written_name, real = ops.commit](FILE* file) {
        steps.push_back("sync " + *written_name);
        return real(file);
    };
    // Passed on without an entry, which is why the expected lists contain no close step.
    ops.close = [real = ops.close](FILE* file) { return real(file); };
    ops.link = [&steps, real = ops.link](const fs::path& from, const fs::path& to) {
        const int error{real(from, to)};
        // The operation returns an errno value. EEXIST gets its own mark because it means another
        // file took the name first, which the caller handles by reading that file.
        steps.push_back("link " + from.filename().native() + " " + to.filename().native() + (error == EEXIST ? " exists" : ""));
        return error;
    };
    ops.remove = [&steps, real = ops.remove](const fs::path& p) {
        real(p);
        steps.push_back("remove " + p.filename().native());
    };
    ops.commit_directory = [&steps, real = ops.commit_directory](const fs::path& p) {
        real(p);
        steps.push_back("sync-dir " + p.filename().native());
    };
    return ops;
}

/** name with its random part (between the name and ".tmp") replaced by "*". */
std::string Masked(std::string step)
{
    // The random part has 16 characters, so "zlte.key.0123456789abcdef.tmp" becomes
    // "zlte.key.*.tmp". Text without ".tmp" is returned unchanged; anything with it must have at
    // least 16 characters before it.
    if (const size_t tmp{step.find(".tmp")}; tmp != std::string::npos) step.replace(tmp - 16, 16, "*");
    if (const size_t tmp{step.find(".tmp", step.find(".tmp") + 4)}; tmp != std::string::npos) step.replace(tmp - 16, 16, "*");
    return step;
}

TEST_F(ZlteRPCTest, CreationIsDurableBeforeTheAnswerAndNeverReplaces)
{
    std::vector<std::string> steps;
    SetZlteKeyFileOpsForTesting(RecordingOps(steps));
    const UniValue keys{PubKeys()};
    std::vector<std::string> masked;
    std::transform(steps.begin(), steps.end(), std::back_inserter(masked), Masked);
    // Converted to decimal in the same way as in RecordingOps, so both sides read "384".
    const std::string mode{std::to_string(0600)};
    // The order is what matters. Data is synced before the link, so the final name never refers to
    // an incomplete key; a link, unlike a rename, fails if the name exists; and the directory is
    // synced last so that the new name itself survives a crash.
    EXPECT_EQ(masked, (std::vector<std::string>{
                          "create zlte.key.*.tmp " + mode, "write zlte.key.*.tmp 32", "sync zlte.key.*.tmp",
                          "link zlte.key.*.tmp zlte.key", "remove zlte.key.*.tmp", "sync-dir regtest",
                          "create zlte-mlkem.key.*.tmp " + mode, "write zlte-mlkem.key.*.tmp 64", "sync zlte-mlkem.key.*.tmp",
                          "link zlte-mlkem.key.*.tmp zlte-mlkem.key", "remove zlte-mlkem.key.*.tmp", "sync-dir regtest",
                      }));

    // Existing files are only read.
    steps.clear();
    EXPECT_EQ(PubKeys().Write(), keys.Write());
    EXPECT_EQ(steps, (std::vector<std::string>{"read zlte.key", "read zlte-mlkem.key"}));

    // A file that takes the name between the existence test and the link wins: it is read, not replaced.
    RemoveKeyFiles();
    const std::string planted(32, '\x09');
    ZlteKeyFileOps racing{RecordingOps(steps)};
    // Wraps the recording link and writes the rival file just before it, so the real link finds
    // the name taken. Only zlte.key is raced; the seed file is linked normally.
    racing.link = [&planted, real = racing.link](const fs::path& from, const fs::path& to) {
        if (to.filename() == "zlte.key") {
            EXPECT_TRUE(WriteRaw(to, planted));
        }
        return real(from, to);
    };
    steps.clear();
    SetZlteKeyFileOpsForTesting(racing);
    const UniValue raced{PubKeys()};
    EXPECT_EQ(ReadRaw(KeyFile()), planted);
    EXPECT_EQ(raced["pubkey"].GetStr(), PubKeyHexOf(FileBytes(KeyFile())));
    EXPECT_EQ(KeyFileNames(), (std::set<std::string>{"zlte.key", "zlte-mlkem.key"}));
    // Guards the indexed reads below: create, write, sync, link, remove and read occupy positions
    // 0 to 5.
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(Masked(steps[3]), "link zlte.key.*.tmp zlte.key exists");
    EXPECT_EQ(Masked(steps[4]), "remove zlte.key.*.tmp");
    // The read follows the removal directly. The losing call added no name of its own, so there is
    // no directory sync between them.
    EXPECT_EQ(steps[5], "read zlte.key");
}

TEST_F(ZlteRPCTest, NoSecretReachesTheLog)
{
    const fs::path log_file{m_dir.path() / "debug.log"};
    std::string secret;
    {
        const LogCapture capture{log_file};
        ASSERT_TRUE(capture.started());
        // Every category is switched on so that messages normally hidden are searched as well.
        const LogCategoryOn everything{KXLog::ALL};
        const ForeignKeys foreign;
        const UniValue own{Ok("getencryptionpubkey", "[]", true)};
        // Covers a successful opening with each of the node's own keys and a failed one for a
        // foreign recipient.
        for (const std::string& recipient : {own["pubkey"].GetStr(), own["hybrid_pubkey"].GetStr(), foreign.hybrid_hex}) {
            const std::string blob{Encrypt("cafe", recipient)["blob"].GetStr()};
            Wire("decryptcontent", "[" + Quoted(blob) + "]");
        }
        Wire("decryptcontent", R"(["5a4c544501"])");
        // Must be read before the file is overwritten with 31 bytes. That damage is deliberate, to
        // make the corrupt-file error part of the searched log.
        secret = ReadRaw(KeyFile());
        ASSERT_TRUE(WriteRaw(KeyFile(), std::string(31, 'x')));
        Wire("getencryptionpubkey");
    }
    // Read after the block has ended, when the capture is over.
    const std::string log{ReadRaw(log_file)};
    const Bytes seed{FileBytes(SeedFile())};
    const MlKemPair pair{KeyGenFromSeed(seed)};
    // The seed halves are searched separately, so logging only d or only z is found too.
    std::vector<std::string> secrets{HexEncode(FileBytesOf(secret)), HexEncode(std::span{seed}.first(32)), HexEncode(std::span{seed}.last(32))};
    // Every 32-byte window of the decapsulation key's secret part (before its copy of the public key).
    for (size_t at = 0; at + 32 <= zlte::DECAPS_EK_OFFSET; at += 32) {
        // The blocks start at 0, 32, 64 and so on without overlapping, so a partial dump is found
        // if it contains one whole block. The part after the offset is public and may appear in
        // the log.
        secrets.push_back(HexEncode(std::span{pair.decaps_key}.subspan(at, 32)));
    }
    // An empty log would make every search below pass without proving anything.
    EXPECT_FALSE(log.empty());
    for (const std::string& hex : secrets) {
        EXPECT_EQ(log.find(hex), std::string::npos);
        // The secrets are written in lower-case hex, so the log is lowered as well to catch a dump
        // in upper case.
        EXPECT_EQ(AsciiToLower(log).find(hex), std::string::npos);
    }
}

} // namespace
