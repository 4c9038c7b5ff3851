#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <test/util/chain_params.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <test/util/store_file_faults.h>
#include <test/util/text_pattern.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

const std::vector<CAddress> NO_ANCHORS;

CAddress Address(const std::string& text, uint16_t port, uint64_t services, int64_t time)
{
    const std::optional<CNetAddr> addr{LookupHost(text, /*allow_lookup=*/false)};
    EXPECT_TRUE(addr) << text;
    return CAddress{CService{addr.value_or(CNetAddr{}), port}, services, time};
}

std::string Magic() { return std::string(reinterpret_cast<const char*>(GetChainParams().messageStart.data()), 4); }

template <typename Data>
std::string PayloadOf(const Data& data)
{
    DataStream stream;
    stream << data;
    return stream.str();
}

std::string PayloadOf(const AddrMan& addrman)
{
    DataStream stream;
    addrman.Serialize(stream);
    return stream.str();
}

class PeerFiles : public ::testing::Test
{
protected:
    PeerFiles() { SelectChainParams(ChainType::REGTEST); }
    ~PeerFiles() override { PeerFileTestSteps() = {}; }

    TempDir dir;
    LogCapture log;
    NetGroupManager netgroup{{}, {}};
    const fs::path peers{dir.path() / "peers.dat"};
    const fs::path anchors_path{dir.path() / "anchors.dat"};

    /** A manager with a few entries, so its payload is more than the fixed part. */
    std::unique_ptr<AddrMan> SmallManager() const
    {
        auto addrman{std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*check_ratio=*/1)};
        addrman->Add({Address("1.2.3.4", 8333, NODE_NETWORK, 1'700'000'000), Address("5.6.7.8", 8333, NODE_NETWORK, 1'700'000'000)},
                     *LookupHost("9.9.9.9", false));
        return addrman;
    }
};

TEST_F(PeerFiles, TheFrameIsMagicPayloadAndDoubleSha256)
{
    const auto addrman{SmallManager()};
    std::set<std::string> temporaries;
    PeerFileTestSteps().open = [&](const fs::path& p, const char* mode) {
        EXPECT_EQ(p.parent_path(), dir.path());
        temporaries.insert(p.filename().native());
        return fsbridge::fopen(p, mode);
    };
    ASSERT_TRUE(SerializeFileDB(peers, *addrman));
    EXPECT_EQ(ReadRaw(peers), WithChecksum(Magic() + PayloadOf(*addrman)));
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"peers.dat"});

    // Sixty-four more writes: each through a temporary of its own, a fresh random name.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(SerializeFileDB(anchors_path, CAddress::V2_DISK(NO_ANCHORS)));
    EXPECT_EQ(temporaries.size(), 65u);
    for (const std::string& name : temporaries) {
        EXPECT_TRUE(test::MatchesWhole(name, std::string{"\\.zeltar-tmp-[0-9a-f]{8}-[0-9a-f]{16}"})) << name;
    }
    EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"anchors.dat", "peers.dat"}));
}

TEST_F(PeerFiles, TheReaderChecksMagicAndChecksumAndIgnoresTrailingBytes)
{
    const auto addrman{SmallManager()};
    ASSERT_TRUE(SerializeFileDB(peers, *addrman));
    const std::string good{ReadRaw(peers)};

    ASSERT_TRUE(WriteRaw(peers, good + "trailing"));
    AddrMan back{netgroup, false, 1};
    EXPECT_NO_THROW(DeserializeFileDB(peers, back));
    EXPECT_EQ(back.Count(), 2u);

    const auto main_params{BuildChainParams(ChainType::MAIN)};
    std::string other_chain{good};
    other_chain.replace(0, 4, reinterpret_cast<const char*>(main_params->messageStart.data()), 4);
    std::string flipped{good};
    flipped.back() ^= 0x01;
    for (const auto& [contents, text] : {std::pair{other_chain, "Invalid network magic number"}, std::pair{flipped, "Checksum mismatch, data corrupted"}}) {
        ASSERT_TRUE(WriteRaw(peers, contents));
        AddrMan fresh{netgroup, false, 0};
        try {
            DeserializeFileDB(peers, fresh);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }

    AddrMan missing{netgroup, false, 0};
    EXPECT_THROW(DeserializeFileDB(dir.path() / "absent.dat", missing), DbNotFoundError);
}

TEST_F(PeerFiles, AFailedWriteStepKeepsTheOldFileAndLeavesNoTemporary)
{
    std::vector<CAddress> many;
    for (int i = 0; i < 2000; ++i) many.push_back(Address("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 8333, 1, 1'700'000'000));
    const std::vector<CAddress> none;
    const struct {
        const char* step;
        const std::vector<CAddress>& data;
        bool writes_fail;
        std::function<void(PeerFileStepsForTesting&)> inject;
        std::string line; // "%s" stands for the temporary path
    } cases[]{
        {"open", none, false, [](auto& s) { s.open = [](const fs::path&, const char*) { errno = EACCES; return nullptr; }; }, "SerializeFileDB: Failed to open file %s"},
        {"serialize", many, true, [](auto&) {}, "SerializeDB: Serialize or I/O error - AutoFile::write: write failed"},
        {"flush", none, true, [](auto&) {}, "SerializeFileDB: Failed to flush file %s"},
        {"close", none, false, [](auto& s) { s.close = [](AutoFile& f) { f.Close(); errno = EIO; return EOF; }; }, "Failed to close file %s after commit: " + FormatSystemError(EIO)},
        {"rename", none, false, [](auto& s) { s.rename = [](const fs::path&, const fs::path&) { return false; }; }, "SerializeFileDB: Rename-into-place failed"},
    };
    ASSERT_TRUE(WriteRaw(anchors_path, "the previous file"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        PeerFileTestSteps() = {};
        c.inject(PeerFileTestSteps());
        fs::path temporary;
        auto open{PeerFileTestSteps().open};
        PeerFileTestSteps().open = [&](const fs::path& p, const char* mode) {
            temporary = p;
            return open ? open(p, mode) : fsbridge::fopen(p, mode);
        };
        bool written;
        {
            std::optional<FileWritesFail> failing;
            if (c.writes_fail) failing.emplace();
            written = SerializeFileDB(anchors_path, CAddress::V2_DISK(c.data));
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(ReadRaw(anchors_path), "the previous file");
        EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"anchors.dat"});
        std::string line{c.line};
        if (const size_t at{line.find("%s")}; at != std::string::npos) line.replace(at, 2, fs::PathToUtf8String(temporary));
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
}

TEST_F(PeerFiles, AFailingDeletionOfTheTemporaryIsLoggedNotThrown)
{
    PeerFileTestSteps().rename = [](const fs::path&, const fs::path&) { return false; };
    PeerFileTestSteps().remove = [](const fs::path& p) -> bool {
        throw fs::filesystem_error{"cannot remove", p, std::make_error_code(std::errc::io_error)};
    };
    bool written{true};
    EXPECT_NO_THROW(written = SerializeFileDB(anchors_path, CAddress::V2_DISK(NO_ANCHORS)));
    EXPECT_FALSE(written);
    EXPECT_EQ(log.Count("SerializeFileDB: Failed to remove temporary file "), 1u);
    EXPECT_EQ(log.Count(FormatSystemError(EIO)), 1u);
    EXPECT_EQ(log.Count("SerializeFileDB: Rename-into-place failed"), 1u);
}

class LoadAddrmanTest : public PeerFiles
{
protected:
    LoadAddrmanTest() { fs::create_directories(net_dir); }

    const fs::path net_dir{dir.path() / "regtest"};
    const fs::path net_peers{net_dir / "peers.dat"};

    util::Result<std::unique_ptr<AddrMan>> Load(std::vector<std::string> extra = {})
    {
        ArgsManager args;
        extra.insert(extra.begin(), {"-regtest", "-datadir=" + fs::PathToUtf8String(dir.path())});
        FillNodeArgs(args, extra);
        return LoadAddrman(netgroup, args);
    }
    std::string Corrupt(const std::string& cause) const
    {
        return tinyformat::FormatToString(
            "Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start.",
            cause, PACKAGE_BUGREPORT, fs::QuotedPath(net_peers));
    }
};

TEST_F(LoadAddrmanTest, AMissingFileIsCreatedAtOnce)
{
    const auto result{Load()};
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->Count(), 0u);
    EXPECT_EQ(log.Count("Creating peers.dat because the file was not found (" + fs::QuotedPath(net_peers) + ")"), 1u);
    const std::string written{ReadRaw(net_peers)};
    EXPECT_EQ(written, WithChecksum(Magic() + PayloadOf(**result)));
}

TEST_F(LoadAddrmanTest, ALinkFifoOrDirectoryAtPeersDatStopsTheStartAndIsLeftAlone)
{
    ASSERT_TRUE(WriteRaw(dir.path() / "target", "precious"));
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* cause;
    } cases[]{
        {"link", [&] { fs::create_symlink(dir.path() / "target", net_peers); }, "it is a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(net_peers.c_str(), 0600), 0); }, "it is not a regular file"},
        {"directory", [&] { fs::create_directory(net_peers); }, "it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        const auto type{fs::symlink_status(net_peers).type()};
        const auto result{Load()};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, Corrupt(c.cause));
        EXPECT_EQ(fs::symlink_status(net_peers).type(), type);
        // Nor is it replaced by a dump.
        EXPECT_FALSE(SerializeFileDB(net_peers, *SmallManager()));
        EXPECT_EQ(fs::symlink_status(net_peers).type(), type);
        EXPECT_EQ(ReadRaw(dir.path() / "target"), "precious");
        EXPECT_TRUE(TemporariesIn(net_dir).empty());
        fs::remove(net_peers);
    }
}

TEST_F(LoadAddrmanTest, ALoadedFileIsCountedAndTimed)
{
    ASSERT_TRUE(SerializeFileDB(net_peers, *SmallManager()));
    const auto result{Load()};
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->Count(), 2u);
    ASSERT_EQ(log.Count("Loaded 2 addresses from peers.dat "), 1u);
    for (const std::string& line : log.lines()) {
        if (line.find("Loaded 2") != std::string::npos) {
            EXPECT_TRUE(test::ContainsMatch(line, std::string{"Loaded 2 addresses from peers\\.dat [0-9]+ms\\s*$"})) << line;
        }
    }
}

TEST_F(LoadAddrmanTest, AnUnreadableFileStopsTheStartAndIsLeftAlone)
{
    const std::string payload{PayloadOf(*SmallManager())};
    const std::string main_magic{reinterpret_cast<const char*>(BuildChainParams(ChainType::MAIN)->messageStart.data()), 4};
    std::string bad_checksum{WithChecksum(Magic() + payload)};
    bad_checksum.back() ^= 0x20;
    const struct {
        const char* name;
        std::string contents;
        std::string cause;
    } cases[]{
        {"empty", "", "AutoFile::read: end of file"},
        {"other chain", WithChecksum(main_magic + payload), "Invalid network magic number"},
        {"checksum", bad_checksum, "Checksum mismatch, data corrupted"},
        {"payload", WithChecksum(Magic() + std::string{"\x04\x1f"} + payload.substr(2)), "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteRaw(net_peers, c.contents));
        const auto result{Load()};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, Corrupt(c.cause));
        EXPECT_EQ(ReadRaw(net_peers), c.contents);
        EXPECT_EQ(NamesIn(net_dir), std::set<std::string>{"peers.dat"});
    }
}

TEST_F(LoadAddrmanTest, ATooNewFileIsBackedUpAndReplaced)
{
    std::string too_new{PayloadOf(*SmallManager())};
    too_new[0] = 5;
    too_new[1] = 37;
    const std::string contents{WithChecksum(Magic() + too_new)};
    ASSERT_TRUE(WriteRaw(net_peers, contents));
    ASSERT_TRUE(WriteRaw(net_dir / "peers.dat.bak", "an older backup"));

    const auto result{Load()};
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->Count(), 0u);
    EXPECT_EQ(ReadRaw(net_dir / "peers.dat.bak"), contents);
    EXPECT_EQ(ReadRaw(net_peers), WithChecksum(Magic() + PayloadOf(**result)));
    EXPECT_EQ(log.Count("Creating new peers.dat because the file version was not compatible (" + fs::QuotedPath(net_peers) + "). Original backed up to peers.dat.bak"), 1u);

    ASSERT_TRUE(WriteRaw(net_peers, contents));
    PeerFileTestSteps().rename = [](const fs::path&, const fs::path&) { return false; };
    const auto refused{Load()};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Failed to rename invalid peers.dat file. Please move or delete it and try again.");
    EXPECT_EQ(ReadRaw(net_peers), contents);
}

TEST_F(LoadAddrmanTest, OptionsSetTheRatioAndTheKey)
{
    const struct {
        const char* value;
        int32_t ratio;
    } ratios[]{{nullptr, 0}, {"-5", 0}, {"7", 7}, {"1000000", 1'000'000}, {"2000000", 1'000'000}};
    for (const auto& r : ratios) {
        ArgsManager args;
        std::vector<std::string> words{"-regtest"};
        if (r.value) words.push_back(std::string{"-checkaddrman="} + r.value);
        FillNodeArgs(args, words);
        EXPECT_EQ(CheckAddrmanRatio(args), r.ratio) << (r.value ? r.value : "default");
    }

    // The key is bytes 2 .. 33 of the payload, after the four magic bytes.
    ASSERT_TRUE(Load({"-test=addrman"}));
    std::string key(32, '\0');
    key[0] = 1;
    EXPECT_EQ(ReadRaw(net_peers).substr(4 + 2, 32), key);
    fs::remove(net_peers);
    ASSERT_TRUE(Load());
    EXPECT_NE(ReadRaw(net_peers).substr(4 + 2, 32), key);
}

class Anchors : public PeerFiles
{
protected:
    const std::vector<CAddress> two{Address("1.2.3.4", 8333, NODE_NETWORK | NODE_WITNESS, 1'700'000'123),
                                    Address("2001:db8::7", 18444, uint64_t{1} << 60, 4'000'000'000)};
};

TEST_F(Anchors, WrittenAnchorsReadBackInAddrv2AndTheFileGoes)
{
    DumpAnchors(anchors_path, two);
    EXPECT_EQ(log.Count("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat started"), 1u);
    EXPECT_EQ(log.Count("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat completed ("), 1u);

    const std::string file{ReadRaw(anchors_path)};
    const size_t first_size{PayloadOf(CAddress::V2_DISK(two[0])).size()};
    ASSERT_GT(file.size(), 5 + first_size + 4);
    EXPECT_EQ(file[4], '\x02');
    EXPECT_EQ(file.substr(5, 4), "\x60\x5b\x03\x20");
    EXPECT_EQ(file.substr(5 + first_size, 4), "\x60\x5b\x03\x20");

    EXPECT_EQ(ReadAnchors(anchors_path), two);
    EXPECT_FALSE(fs::exists(anchors_path));
    EXPECT_EQ(log.Count("Loaded 2 addresses from \"anchors.dat\""), 1u);
}

TEST_F(Anchors, AFifoOrLinkAtTheFileIsSkippedAndKept)
{
    ASSERT_TRUE(WriteRaw(dir.path() / "target", "precious"));
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        if (fifo) {
            ASSERT_EQ(::mkfifo(anchors_path.c_str(), 0600), 0);
        } else {
            fs::create_symlink(dir.path() / "target", anchors_path);
        }
        std::vector<CAddress> read{two};
        EXPECT_NO_THROW(read = ReadAnchors(anchors_path));
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(log.Count("Failed to delete " + fs::QuotedPath(anchors_path) + ": "), fifo ? 1u : 2u);
        DumpAnchors(anchors_path, two);
        EXPECT_EQ(fs::symlink_status(anchors_path).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
        EXPECT_EQ(ReadRaw(dir.path() / "target"), "precious");
        fs::remove(anchors_path);
    }
}

TEST_F(Anchors, ReadingTakesEitherEncodingAndFailsWhole)
{
    std::string unknown_version{PayloadOf(CAddress::V2_DISK(two))};
    unknown_version.replace(1, 4, "\x00\x00\x00\x10", 4);
    const struct {
        const char* name;
        std::optional<std::string> payload; // none: no file
        std::vector<CAddress> expected;
        const char* line;                   // expected "Loaded" line; null: none
    } cases[]{
        {"legacy records", PayloadOf(CAddress::V1_DISK(two)), two, "Loaded 2 addresses from \"anchors.dat\""},
        {"count 0", std::string{"\x00", 1}, {}, "Loaded 0 addresses from \"anchors.dat\""},
        {"version word 0x10000000", unknown_version, {}, nullptr},
        {"missing", std::nullopt, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t loaded_before{log.Count("Loaded ")};
        if (c.payload) {
            ASSERT_TRUE(WriteRaw(anchors_path, WithChecksum(Magic() + *c.payload)));
        }
        EXPECT_EQ(ReadAnchors(anchors_path), c.expected);
        EXPECT_FALSE(fs::exists(anchors_path));
        EXPECT_EQ(log.Count("Loaded "), loaded_before + (c.line ? 1 : 0));
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
}

TEST_F(Anchors, AFailingDeletionIsAWarningAndTheListIsKept)
{
    DumpAnchors(anchors_path, two);
    PeerFileTestSteps().remove = [](const fs::path& p) -> bool {
        throw fs::filesystem_error{"cannot remove", p, std::make_error_code(std::errc::permission_denied)};
    };
    std::vector<CAddress> read;
    EXPECT_NO_THROW(read = ReadAnchors(anchors_path));
    EXPECT_EQ(read, two);
    EXPECT_EQ(log.Count("Failed to delete " + fs::QuotedPath(anchors_path) + ": " + FormatSystemError(EACCES)), 1u);
}

} // namespace
