/*
 * Pins the byte layout of network addresses, services, timed address records and address manager
 * entries in the version 1 and version 2 encodings. Expected bytes are written as hex, and objects
 * are wrapped in serialization parameters that pick the encoding and, for timed records, disk or
 * network form. Reading is tested for what is accepted, what turns into an all-zero IPv6 address
 * and what throws with which text. Unknown network ids get special attention, because the bytes
 * after them can be read correctly only if the skip has the exact length, whatever stream lies
 * underneath.
 */
#include <addrman_impl.h>
#include <hash.h>
#include <netaddress.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/strencodings.h>

#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr CNetAddr::SerParams V1{CNetAddr::Encoding::V1};
constexpr CNetAddr::SerParams V2{CNetAddr::Encoding::V2};

// Takes the stream by const reference and consumes nothing, so a test can print a record and then
// read the same stream back.
std::string Hex(const DataStream& s)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    std::string out;
    for (std::byte b : s) {
        out += DIGITS[std::to_integer<uint8_t>(b) >> 4];
        out += DIGITS[std::to_integer<uint8_t>(b) & 0xF];
    }
    return out;
}

DataStream FromHex(std::string_view hex) { return DataStream{ParseHexBytes(hex)}; }

// Fills the fields directly with no check that the byte count suits the network; the caller must
// pass a matching length, such as 4 for IPv4 or 32 for onion.
CNetAddr MakeAddr(Network net, const std::vector<uint8_t>& bytes)
{
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.assign(bytes.begin(), bytes.end());
    return addr;
}

template <typename T>
std::string Write(const CNetAddr::SerParams& params, const T& obj)
{
    DataStream s;
    s << params(obj);
    return Hex(s);
}

// Values go up by one from first and wrap at 256; Counting(10, 0xA0) gives A0 to A9.
std::vector<uint8_t> Counting(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Recognizes the result a reader leaves for an address it skips or refuses: equal to a
// default-constructed one and not valid. Given a CService, it looks at the address part alone, so
// ports need their own check.
bool IsZeroIPv6(const CNetAddr& a) { return a.m_net == NET_IPV6 && a == CNetAddr{} && !a.IsValid(); }

} // namespace

TEST(NetAddrSerialize, WritesAndReadsBothEncodings)
{
    const CNetAddr ipv4{MakeAddr(NET_IPV4, {1, 2, 3, 4})};
    EXPECT_EQ(Write(V1, ipv4), "00000000000000000000ffff01020304");
    // Version 2 is network id 01, length 04, then the address bytes.
    EXPECT_EQ(Write(V2, ipv4), "010401020304");

    const std::vector<uint8_t> tor_bytes{Counting(32, 1)};
    const CNetAddr tor{MakeAddr(NET_ONION, tor_bytes)};
    // Version 1 has a fixed 16 bytes, too few for a 32-byte onion address, so 16 zero bytes (32
    // hex digits) are written and the address is lost on reading back.
    EXPECT_EQ(Write(V1, tor), std::string(32, '0'));
    EXPECT_EQ(Write(V2, tor), "0420" + Hex(DataStream{std::span<const uint8_t>{tor_bytes}}));
    for (const auto& params : {V1, V2}) {
        DataStream s;
        s << params(tor);
        CNetAddr back;
        s >> params(back);
        if (params.enc == CNetAddr::Encoding::V1) {
            EXPECT_TRUE(IsZeroIPv6(back));
        } else {
            EXPECT_EQ(back, tor);
        }
    }

    const CNetAddr internal{MakeAddr(NET_INTERNAL, Counting(10, 0xA0))};
    // An internal address holds 10 bytes but travels as a 16-byte IPv6 entry: id 02, length 0x10,
    // the six prefix bytes fd6b88c08724, then its own ten.
    EXPECT_EQ(Write(V2, internal), "0210fd6b88c08724a0a1a2a3a4a5a6a7a8a9");
    DataStream s{FromHex("0210fd6b88c08724a0a1a2a3a4a5a6a7a8a9")};
    CNetAddr back;
    s >> V2(back);
    EXPECT_TRUE(back.IsInternal());
    EXPECT_EQ(back, internal);
}

TEST(NetAddrSerialize, Version1ReadingRules)
{
    struct Row {
        const char* bytes;
        Network net;
        std::vector<uint8_t> addr;
    };
    // Prefixes decide the network here. The ffff and fd6b88c08724 prefixes are removed and leave 4
    // and 10 bytes, whereas an address starting fd87d87eeb43 is replaced by all zeros.
    const Row rows[]{
        {"00000000000000000000ffff01020304", NET_IPV4, {1, 2, 3, 4}},
        {"fd87d87eeb43000102030405060708090a", NET_IPV6, std::vector<uint8_t>(16, 0)},
        {"fd6b88c08724a0a1a2a3a4a5a6a7a8a9", NET_INTERNAL, Counting(10, 0xA0)},
        {"20010db8000000000000000000000001", NET_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Row& row : rows) {
        DataStream s{FromHex(std::string_view{row.bytes}.substr(0, 32))};
        CNetAddr addr;
        addr.m_scope_id = 7;
        s >> V1(addr);
        EXPECT_EQ(addr, MakeAddr(row.net, row.addr)) << row.bytes;
        EXPECT_EQ(addr.m_scope_id, 7u) << "version 1 leaves the scope id alone";
    }
}

TEST(NetAddrSerialize, Version2ReadingRules)
{
    CNetAddr addr;
    // A nonzero start value makes the reset visible: unlike version 1, a version 2 read sets the
    // scope id to 0.
    addr.m_scope_id = 7;
    DataStream cjdns{FromHex("0610" "0102030405060708090a0b0c0d0e0f10")};
    cjdns >> V2(addr);
    EXPECT_EQ(addr.m_scope_id, 0u);
    EXPECT_EQ(addr, MakeAddr(NET_CJDNS, Counting(16, 1))) << "CJDNS need not start FC";

    // Unknown id 3 is skipped; the port after it still reads.
    DataStream unknown{FromHex("030a" "0102030405060708090a" "01bb")};
    CService service;
    unknown >> V2(service);
    EXPECT_TRUE(IsZeroIPv6(service));
    EXPECT_EQ(service.port, 443);
    EXPECT_EQ(Write(V2, CService{MakeAddr(NET_IPV4, {1, 2, 3, 4}), 443}), "01040102030401bb");

    // IPv4 inside a version 2 IPv6 entry is refused; the same bytes in version 1 are IPv4.
    DataStream mapped{FromHex("0210" "00000000000000000000ffff01020304")};
    mapped >> V2(addr);
    EXPECT_TRUE(IsZeroIPv6(addr));
    DataStream mapped_v1{FromHex("00000000000000000000ffff01020304")};
    mapped_v1 >> V1(addr);
    EXPECT_EQ(addr, MakeAddr(NET_IPV4, {1, 2, 3, 4}));

    // The length 07 fd 0002 carries is a little-endian compact size, 0x0200 = 512, the largest
    // accepted. The 1024 hex zeros are exactly those 512 bytes, so the stream must end up empty.
    DataStream max_unknown{FromHex("07fd0002" + std::string(1024, '0'))};
    max_unknown >> V2(addr);
    EXPECT_TRUE(IsZeroIPv6(addr));
    EXPECT_TRUE(max_unknown.empty());

    // Here the length is 0x0201 = 513 and all 513 bytes are present, so the failure comes from the
    // limit and not from running out of data.
    DataStream too_long{FromHex("07fd0102" + std::string(1026, '0'))};
    EXPECT_EQ(ThrownText([&] { too_long >> V2(addr); }), "Address too long: 513 > 512");
}

TEST(NetAddrSerialize, Version2WrongLengthTexts)
{
    const std::pair<const char*, const char*> rows[]{
        {"0110", "KEP155 IPv4 address with length 16 (should be 4)"},
        {"0204", "KEP155 IPv6 address with length 4 (should be 16)"},
        {"0410", "KEP155 TORv3 address with length 16 (should be 32)"},
        {"0510", "KEP155 I2P address with length 16 (should be 32)"},
        {"0620", "KEP155 CJDNS address with length 32 (should be 16)"},
    };
    for (const auto& [prefix, text] : rows) {
        // Each prefix is a network id and a wrong length in hex, 0x10 being 16. The 32 zero bytes
        // that follow cover the longest claimed length, so a short stream cannot be the cause.
        DataStream s{FromHex(std::string{prefix} + std::string(64, '0'))};
        CNetAddr addr;
        EXPECT_EQ(ThrownText([&] { s >> V2(addr); }), text);
    }
}

TEST(NetAddrSerialize, SkippingPastTheEndFailsPerStreamKind)
{
    // Unknown id 3 announces five bytes but three follow, so the skip runs out of data. The error
    // text shows which stream function did the skipping.
    const std::vector<std::byte> bytes{ParseHexBytes("0305010203")};
    CNetAddr addr;

    SpanReader span{bytes};
    EXPECT_EQ(ThrownText([&] { SerParamsStream ps{span, V2}; addr.Unserialize(ps); }), "SpanReader::ignore(): end of data");

    DataStream data{bytes};
    EXPECT_EQ(ThrownText([&] { data >> V2(addr); }), "DataStream::ignore(): end of data");

    // The verifier has to hash what it skips, so it reads the bytes from the stream below; the
    // message therefore names read() and not ignore().
    DataStream under{bytes};
    HashVerifier verifier{under};
    EXPECT_EQ(ThrownText([&] { SerParamsStream ps{verifier, V2}; addr.Unserialize(ps); }), "DataStream::read(): end of data");

    // A full skip through the verifier hashes every skipped byte.
    std::vector<std::byte> long_unknown{ParseHexBytes("07fd0002")};
    long_unknown.resize(4 + 512, std::byte{0x5A});
    DataStream src{long_unknown};
    HashVerifier hashed{src};
    SerParamsStream ps{hashed, V2};
    addr.Unserialize(ps);
    EXPECT_TRUE(IsZeroIPv6(addr));
    EXPECT_EQ(hashed.GetHash(), (HashWriter{} << std::span{long_unknown}).GetHash());
}

TEST(NetAddrSerialize, SkipsUnknownIdsInKeyedFilesDirectlyAndThroughTheVerifier)
{
    const TempDir dir;
    const fs::path path{dir.path() / "addr"};
    std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
    // Neighbouring key bytes differ (A1, B2, C3 and so on), so a file position that is one byte
    // off decodes the port with the wrong key byte.
    for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = std::byte(0xA1 + 0x11 * i);
    const Obfuscation key{key_bytes};
    // Unknown id 7 with ten bytes, then port 443: the key bytes of the port depend on the skip
    // having moved the file position by exactly ten.
    const std::vector<std::byte> record{ParseHexBytes("070a" "0102030405060708090a" "01bb")};
    {
        AutoFile out{fsbridge::fopen(path, "wb"), key};
        out.write(record);
        // The file must be closed before it is opened for reading below, and a failed close ends
        // the test here.
        ASSERT_EQ(out.Close(), 0);
    }

    CService direct;
    AutoFile plain_in{fsbridge::fopen(path, "rb"), key};
    plain_in >> V2(direct);
    EXPECT_TRUE(IsZeroIPv6(direct));
    EXPECT_EQ(direct.port, 443);

    CService verified;
    AutoFile hashed_in{fsbridge::fopen(path, "rb"), key};
    HashVerifier verifier{hashed_in};
    SerParamsStream ps{verifier, V2};
    verified.Unserialize(ps);
    EXPECT_EQ(verified.port, 443);
    EXPECT_EQ(verifier.GetHash(), (HashWriter{} << std::span{record}).GetHash()) << "skipped bytes are hashed in the clear";

    // The file is replaced by the truncated five-byte record, unkeyed this time, so both readers
    // below open it without a key.
    ASSERT_TRUE(WriteRaw(path, std::string_view{"\x03\x05\x01\x02\x03", 5}));
    CNetAddr addr;
    AutoFile short_in{fsbridge::fopen(path, "rb")};
    EXPECT_EQ(ThrownText([&] { short_in >> V2(addr); }), "AutoFile::ignore: end of file");
    AutoFile short_hashed_in{fsbridge::fopen(path, "rb")};
    HashVerifier short_verifier{short_hashed_in};
    EXPECT_EQ(ThrownText([&] { SerParamsStream sps{short_verifier, V2}; addr.Unserialize(sps); }), "AutoFile::read: end of file");
}

TEST(CAddressSerialize, DiskAndNetworkRecordsByteForByte)
{
    const CAddress addr{CService{MakeAddr(NET_IPV4, {1, 2, 3, 4}), 443}, 9, 0x01020304};
    // The leading word is little-endian 0x20035B60: 220000 plus the bit 0x20000000 that marks
    // version 2 addresses. Time is little-endian too, the port big-endian. Services take one
    // compact-size byte here but eight fixed bytes in the version 1 record.
    const std::string v2_disk{"605b0320" "04030201" "09" "010401020304" "01bb"};
    const std::string v1_disk{"605b0300" "04030201" "0900000000000000" "00000000000000000000ffff01020304" "01bb"};
    struct Row {
        CAddress::SerParams params;
        std::string bytes;
    };
    const Row rows[]{
        {CAddress::V2_DISK, v2_disk},
        {CAddress::V1_DISK, v1_disk},
        {CAddress::V1_NETWORK, v1_disk.substr(8)},
    };
    for (const Row& row : rows) {
        DataStream s;
        s << row.params(addr);
        EXPECT_EQ(Hex(s), row.bytes);
        CAddress back;
        s >> row.params(back);
        EXPECT_EQ(back, addr);
        EXPECT_TRUE(s.empty());
    }

    CAddress wide{addr};
    // Time takes four bytes on the wire, so 2^32 + 5 keeps just its low 32 bits and is written as
    // 5.
    wide.nTime = (int64_t{1} << 32) + 5;
    DataStream s;
    s << CAddress::V2_NETWORK(wide);
    EXPECT_EQ(Hex(s).substr(0, 8), "05000000");

    // The four bytes are read as unsigned: all ones give 4294967295, not -1.
    DataStream max_time{FromHex("ffffffff" "09" "010401020304" "01bb")};
    CAddress back;
    max_time >> CAddress::V2_NETWORK(back);
    EXPECT_EQ(back.nTime, 4294967295);
}

TEST(CAddressSerialize, DiskVersionWords)
{
    const std::string rest_v1{"04030201" "0900000000000000" "00000000000000000000ffff01020304" "01bb"};
    const std::string rest_v2{"04030201" "09" "010401020304" "01bb"};
    struct Row {
        const char* word;
        bool v2_body;
        bool ok_v1_reader;
        bool ok_v2_reader;
    };
    // A version 1 reader refuses words with the 0x20000000 bit, while a version 2 reader accepts
    // records with or without it. The remaining bits may go up to 0x0007FFFF; 0x00080000 and
    // 0x40000000 are refused by both.
    const Row rows[]{
        {"605b0300", false, true, true},  // 220000
        {"00000000", false, true, true},
        {"605b0320", true, false, true},  // 0x20035B60
        {"ffff0720", true, false, true},  // 0x2007FFFF
        {"00000800", false, false, false}, // 0x00080000
        {"00000040", true, false, false},  // 0x40000000
    };
    for (const Row& row : rows) {
        for (const auto& params : {CAddress::V1_DISK, CAddress::V2_DISK}) {
            const bool ok{params.enc == CNetAddr::Encoding::V1 ? row.ok_v1_reader : row.ok_v2_reader};
            DataStream s{FromHex(std::string{row.word} + (row.v2_body ? rest_v2 : rest_v1))};
            CAddress addr;
            if (ok) {
                s >> params(addr);
                EXPECT_EQ(addr.nServices, 9u) << row.word;
                EXPECT_EQ(addr.port, 443) << row.word;
                EXPECT_TRUE(s.empty()) << row.word;
            } else {
                EXPECT_EQ(ThrownText([&] { s >> params(addr); }), "Unsupported CAddress disk format version") << row.word;
            }
        }
    }
}

TEST(CAddressSerialize, Version2ServicesAreAnUncheckedCanonicalCompactSize)
{
    // The ff marker is followed by eight ff bytes, giving 2^64 - 1. No size limit may apply, since
    // services are a set of flags and not a length.
    DataStream all_bits{FromHex("04030201" "ffffffffffffffffff" "010401020304" "01bb")};
    CAddress addr;
    all_bits >> CAddress::V2_NETWORK(addr);
    EXPECT_EQ(addr.nServices, ~uint64_t{0});

    // Here fe introduces a four-byte value of 1, which fits in a single byte; such a longer form
    // is refused.
    DataStream non_canonical{FromHex("04030201" "fe01000000" "010401020304" "01bb")};
    EXPECT_EQ(ThrownText([&] { non_canonical >> CAddress::V2_NETWORK(addr); }), "non-canonical ReadCompactSize()");
}

TEST(AddrInfoSerialize, SourceLastSuccessAndAttemptsFollowTheAddress)
{
    const CAddress addr{CService{MakeAddr(NET_IPV4, {1, 2, 3, 4}), 443}, 9, 0x01020304};
    AddrInfo info{addr, MakeAddr(NET_IPV4, {5, 6, 7, 8})};
    info.timeLastSuccess = 0x0102030405060708;
    info.nAttemptCount = -2;
    DataStream s;
    s << CAddress::V2_DISK(info);
    // After the address record come the source address without a port, the last success time in
    // eight little-endian bytes, and the attempt count in four, where -2 in two's complement is
    // feffffff.
    EXPECT_EQ(Hex(s), "605b0320" "04030201" "09" "010401020304" "01bb" "010405060708" "0807060504030201" "feffffff");
    AddrInfo back;
    s >> CAddress::V2_DISK(back);
    // The cast limits the comparison to the base record; the fields AddrInfo adds are compared one
    // by one below.
    EXPECT_EQ(static_cast<const CAddress&>(back), addr);
    EXPECT_EQ(back.srcAddr, info.srcAddr);
    EXPECT_EQ(back.timeLastSuccess, info.timeLastSuccess);
    EXPECT_EQ(back.nAttemptCount, -2);
    EXPECT_TRUE(s.empty());
}
