// The serialization forms that key the wallet's records and the network's own stores, and the text
// form that the message-signing hash reads.
#include <hash.h>
#include <pubkey.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {
// Each is 64 hex digits, or 32 bytes. A header byte and G_X make a 33-byte key; with G_Y added it
// is 65 bytes.
const std::string G_X{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G_Y{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

// Gives the exact stream bytes as hex, so expected sizes are written as twice the byte count.
template <typename T>
std::string Serialized(const T& value)
{
    DataStream stream;
    stream << value;
    return ToHexText(std::span{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
}

// Set accepts the bytes only if the header matches their length; otherwise the key is left
// invalid, which the 05 header relies on.
CPubKey Key(const std::string& hex)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    CPubKey key;
    key.Set(bytes.begin(), bytes.end());
    return key;
}
} // namespace

TEST(SerializeInstances, WalletKeysOfPublicKeys)
{
    const std::string compressed = Serialized(std::pair<std::string, CPubKey>{"key", Key("03" + G_X)});
    // 03 is the length of "key", 6b6579 its letters and 21 the key length of 33. A pair adds no
    // framing: 4 + 1 + 33 = 38 bytes.
    EXPECT_EQ(compressed, "036b657921" "03" + G_X);
    EXPECT_EQ(compressed.size(), 2u * 38);
    const std::string full = Serialized(std::pair<std::string, CPubKey>{"key", Key("04" + G_X + G_Y)});
    // The same layout with length 41, which is 65: 4 + 1 + 65 = 70 bytes.
    EXPECT_EQ(full, "036b657941" "04" + G_X + G_Y);
    EXPECT_EQ(full.size(), 2u * 70);

    // Every invalid header gives the same single zero byte.
    EXPECT_EQ(Serialized(CPubKey()), "00");
    EXPECT_EQ(Serialized(Key("05" + G_X)), "00");

    // A fixed-size hash is written in memory order without a length, so aa stays the last byte.
    // The 13 in front of the name is its length, 19.
    const uint256 id{HexBytes(std::string(62, '0') + "aa")};
    EXPECT_EQ(Serialized(std::pair<std::string, std::pair<uint256, CPubKey>>{"walletdescriptorkey", {id, Key("02" + G_X)}}),
              "1377616c6c657464657363726970746f726b6579" + std::string(62, '0') + "aa" "21" "02" + G_X);
}

TEST(SerializeInstances, TextsPrefixesAndBlobs)
{
    EXPECT_EQ(Serialized(std::string{}), "00");
    // 252 is the last length with a one-byte prefix, giving 253 bytes in all. 253 needs fd fd 00,
    // giving 256.
    const std::string text252(252, 'a');
    const std::string text253(253, 'a');
    EXPECT_EQ(Serialized(text252).substr(0, 4), "fc61");
    EXPECT_EQ(Serialized(text252).size(), 2u * 253);
    EXPECT_EQ(Serialized(text253).substr(0, 8), "fdfd0061");
    EXPECT_EQ(Serialized(text253).size(), 2u * 256);

    uint160 hash;
    hash.begin()[0] = 0x11;
    hash.begin()[19] = 0x22;
    const std::string site = Serialized(std::pair<uint8_t, uint160>{'S', hash});
    EXPECT_EQ(site.size(), 2u * 21);
    // 53 is the letter S, followed directly by the 20 hash bytes.
    EXPECT_EQ(site, "5311" + std::string(36, '0') + "22");
    EXPECT_EQ(Serialized(std::pair<uint8_t, uint256>{'I', uint256{}}).size(), 2u * 33);
    EXPECT_EQ(Serialized(std::pair<uint8_t, std::string>{'M', ""}), "4d00");
    EXPECT_EQ(Serialized(std::pair<uint8_t, std::string>{'M', "ab"}), "4d026162");
}

TEST(SerializeInstances, ScriptsInlineOrOnTheHeapLookTheSame)
{
    const std::vector<unsigned char> short_bytes(3, 0x51);
    const std::vector<unsigned char> long_bytes(40, 0x52);
    CScript inline_script;
    // Pushing one byte gives the script 01 51, so its length prefix is 02.
    inline_script << std::span<const unsigned char>{short_bytes.data(), 1};
    CScript heap_script;
    heap_script << std::span<const unsigned char>{long_bytes.data(), 39}; // 40 bytes with the push prefix
    EXPECT_EQ(Serialized(std::pair<std::string, CScript>{"watchs", inline_script}), "06776174636873" "02" "0151");
    // 28 is the script's length of 40, and 27 the push of 39 inside it.
    EXPECT_EQ(Serialized(std::pair<std::string, CScript>{"watchs", heap_script}), "06776174636873" "28" "27" + ToHexText(std::vector<unsigned char>(39, 0x52)));
    EXPECT_EQ(Serialized(CScript{}), "00");
}

// Writing a string to a hasher must feed it the same length prefix as a stream gets, not the bare
// letters.
TEST(SerializeInstances, TextIntoAHashWriterIsItsLengthThenBytes)
{
    HashWriter text;
    text << std::string{"abc"};
    HashWriter raw;
    const unsigned char bytes[] = {0x03, 0x61, 0x62, 0x63};
    raw.write(std::as_bytes(std::span{bytes}));
    EXPECT_EQ(text.GetSHA256(), raw.GetSHA256());
    EXPECT_EQ(text.GetHash(), raw.GetHash());
}
