#include <util/ocsf_log.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/time.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** Leaves no sink and no mock time behind, whatever the test installed. */
class OcsfTest : public ::testing::Test
{
protected:
    void SetUp() override { ocsf::SetSink(nullptr); }
    void TearDown() override
    {
        ocsf::SetSink(nullptr);
        SetMockTime(std::chrono::seconds{0});
    }
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ocsf::OCSFEvent BareEvent()
{
    ocsf::OCSFEvent event;
    event.time = 1700000000123;
    event.product_name = "zeltard";
    event.product_version = "0.3.2";
    return event;
}

TEST_F(OcsfTest, SiteMissEventIsWrittenAsExactlyOneLine)
{
    SetMockTime(std::chrono::seconds{1700000000});
    TempDir datadir;
    ocsf::InitOCSFLogging(datadir.path(), "zeltard");
    ocsf::OCSFEvent event{ocsf::MakeEvent(6, 1)};
    event.observables.emplace_back("address", "zX1addr");
    event.unmapped.emplace_back("result", "miss");
    ocsf::EmitEvent(event);

    EXPECT_EQ(ReadRaw(datadir.path() / "logs" / "zeltard-events.jsonl"),
              "{\"time\":1700000000000,\"severity_id\":1,\"class_uid\":6007,\"activity_id\":6,"
              "\"metadata\":{\"product\":{\"name\":\"zeltard\",\"version\":\"0.3.2\"}},"
              "\"observables\":[{\"type\":\"address\",\"value\":\"zX1addr\"}],"
              "\"unmapped\":{\"result\":\"miss\"}}\n");
}

TEST_F(OcsfTest, MakeEventFillsTimeClassAndProduct)
{
    SetMockTime(std::chrono::seconds{1234567});
    const ocsf::OCSFEvent event{ocsf::MakeEvent(3, 4)};
    EXPECT_EQ(event.time, 1234567000);
    EXPECT_EQ(event.class_uid, 6007);
    EXPECT_EQ(event.activity_id, 3);
    EXPECT_EQ(event.severity_id, 4);
    EXPECT_EQ(event.product_version, "0.3.2");
    EXPECT_FALSE(event.user_uid || event.src_ip || event.dst_port);
}

TEST_F(OcsfTest, OptionalMembersAppearOnlyWhenTheirConditionHolds)
{
    const std::string head{"{\"time\":1700000000123,\"severity_id\":1,\"class_uid\":6007,\"activity_id\":2,"};
    const std::string metadata{"\"metadata\":{\"product\":{\"name\":\"zeltard\",\"version\":\"0.3.2\"}}"};
    struct Case {
        const char* name;
        ocsf::OCSFEvent event;
        std::string json;
    };
    std::vector<Case> cases;
    cases.push_back({"bare", BareEvent(), head + metadata + "}"});
    {
        ocsf::OCSFEvent e{BareEvent()};
        e.user_uid = "";
        e.src_ip = "";
        cases.push_back({"empty user and source", e, head + metadata + "}"});
    }
    {
        ocsf::OCSFEvent e{BareEvent()};
        e.user_uid = "alice";
        e.src_ip = "10.0.0.1";
        e.dst_port = 0;
        e.message = "hi";
        cases.push_back({"all set", e,
                         head + "\"actor\":{\"user\":{\"uid\":\"alice\"}},\"src_endpoint\":{\"ip\":\"10.0.0.1\"},"
                                "\"dst_endpoint\":{\"port\":0}," + metadata + ",\"message\":\"hi\"}"});
    }
    {
        ocsf::OCSFEvent e{BareEvent()};
        e.dst_port = -5;
        cases.push_back({"negative port", e, head + "\"dst_endpoint\":{\"port\":-5}," + metadata + "}"});
    }
    {
        ocsf::OCSFEvent e{BareEvent()};
        e.unmapped = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
        cases.push_back({"repeated unmapped key", e, head + metadata + ",\"unmapped\":{\"a\":\"3\",\"b\":\"2\"}}"});
    }
    for (const Case& c : cases) EXPECT_EQ(ocsf::EventToJson(c.event), c.json) << c.name;
}

TEST_F(OcsfTest, TextsAreEscapedAndTheLineHasNoRawLineBreak)
{
    ocsf::OCSFEvent event{BareEvent()};
    event.message = "q\"b\\n\nr\r\x01";
    event.observables.emplace_back("t\n", "v\t");
    const std::string json{ocsf::EventToJson(event)};
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_NE(json.find("\"message\":\"q\\\"b\\\\n\\nr\\r\\u0001\""), std::string::npos) << json;

    UniValue parsed;
    ASSERT_TRUE(parsed.Read(json));
    EXPECT_EQ(parsed["message"].GetStr(), event.message);
}

// Outside texts (a peer's user agent, a file name) may carry any bytes; every line must still be JSON.
TEST_F(OcsfTest, InvalidUtf8BecomesReplacementCharactersAndLinesStayJson)
{
    const std::string fffd{"\xEF\xBF\xBD"};
    const std::pair<std::string, std::string> cases[]{
        {"/Zeltar:0.3.2/", "/Zeltar:0.3.2/"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"\xFF", fffd},
        {"a\xC3", "a" + fffd},
        {"\x80\xBFz", fffd + fffd + "z"},
        {"\xC0\xAF", fffd + fffd},                    // overlong lead bytes are never valid
        {"\xE0\x80\xAF", fffd + fffd + fffd},         // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {"\xE2\x82x", fffd + "x"},                    // a cut sequence is one replacement
        {"ua\xF0\x9F\x98", "ua" + fffd},
        {"\xF5\xC2", fffd + fffd},
        {std::string{"nul\0\xFE", 5}, std::string{"nul\0", 4} + fffd},
    };
    TempDir dir;
    const fs::path path{dir.path() / "events.jsonl"};
    ocsf::FileSink sink{path};
    for (const auto& [raw, _] : cases) {
        ocsf::OCSFEvent event{BareEvent()};
        event.user_uid = raw;
        event.src_ip = raw;
        event.message = raw;
        event.observables.emplace_back(raw, raw);
        event.unmapped.emplace_back("user_agent", raw);
        event.unmapped.emplace_back("k" + raw, "file");
        sink.Emit(event);
    }
    const std::vector<std::string> lines{Lines(ReadRaw(path))};
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i{0}; i < lines.size(); ++i) {
        const std::string& want{cases[i].second};
        UniValue parsed;
        ASSERT_TRUE(parsed.Read(lines[i])) << "case " << i << ": " << lines[i];
        EXPECT_EQ(parsed["actor"]["user"]["uid"].GetStr(), want) << i;
        EXPECT_EQ(parsed["src_endpoint"]["ip"].GetStr(), want) << i;
        EXPECT_EQ(parsed["message"].GetStr(), want) << i;
        EXPECT_EQ(parsed["observables"][0]["type"].GetStr(), want) << i;
        EXPECT_EQ(parsed["observables"][0]["value"].GetStr(), want) << i;
        EXPECT_EQ(parsed["unmapped"]["user_agent"].GetStr(), want) << i;
        EXPECT_EQ(parsed["unmapped"]["k" + want].GetStr(), "file") << i;
    }
}

TEST_F(OcsfTest, NothingIsWrittenWithoutASink)
{
    TempDir datadir;
    SetMockTime(std::chrono::seconds{1});
    ocsf::EmitEvent(ocsf::MakeEvent(6, 1));
    EXPECT_EQ(ocsf::GetSink(), nullptr);
    EXPECT_FALSE(fs::exists(datadir.path() / "logs"));
}

TEST_F(OcsfTest, LogsFolderInTheWayIsReportedAtStartAndPerEvent)
{
    TempDir datadir;
    ASSERT_TRUE(WriteRaw(datadir.path() / "logs", "a plain file"));
    const std::string logs{fs::PathToUtf8String(datadir.path() / "logs")};
    const std::string file{logs + "/zeltard-events.jsonl"};
    LogCapture log;
    ocsf::InitOCSFLogging(datadir.path(), "zeltard");
    ocsf::EmitEvent(ocsf::MakeEvent(6, 1));
    ocsf::EmitEvent(ocsf::MakeEvent(6, 1));

    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_NE(log.lines()[0].find("[OCSF] FileSink: could not create parent dir " + logs + ": Not a directory"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("[OCSF] structured logging active at " + file), std::string::npos);
    EXPECT_NE(log.lines()[2].find("[OCSF] FileSink: open failed for " + file), std::string::npos);
    EXPECT_EQ(log.Count("[OCSF] FileSink: open failed for"), 2u);
}

TEST_F(OcsfTest, FailedWriteIsReported)
{
    TempDir dir;
    const fs::path file{dir.path() / "zeltard-events.jsonl"};
    LogCapture log;
    ocsf::FileSink sink{file};
    {
        FileSizeLimit full_disk{0};
        sink.Emit(BareEvent());
    }
    EXPECT_EQ(log.Count("[OCSF] FileSink: write failed for " + fs::PathToUtf8String(file)), 1u);
}

TEST_F(OcsfTest, ADeviceFifoOrLinkAtTheFileIsNeverWrittenTo)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "target", "precious"));
    fs::create_symlink(dir.path() / "target", dir.path() / "link.jsonl");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
    const struct {
        fs::path path;
        const char* reason;
    } cases[]{
        {"/dev/full", "it is not a regular file"},
        {dir.path() / "fifo.jsonl", "it is not a regular file"},
        {dir.path() / "link.jsonl", "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ocsf::FileSink sink{c.path};
        sink.Emit(BareEvent());
        EXPECT_EQ(log.Count("[OCSF] FileSink: open failed for " + fs::PathToUtf8String(c.path) + ": " + c.reason), 1u);
    }
    EXPECT_EQ(ReadRaw(dir.path() / "target"), "precious");
}

TEST_F(OcsfTest, AppendsToExistingEventsWithoutTruncating)
{
    TempDir datadir;
    fs::create_directories(datadir.path() / "logs");
    ASSERT_TRUE(WriteRaw(datadir.path() / "logs" / "zeltard-events.jsonl", "earlier\n"));
    ocsf::InitOCSFLogging(datadir.path(), "zeltard");
    ocsf::EmitEvent(BareEvent());
    const std::vector<std::string> lines{Lines(ReadRaw(datadir.path() / "logs" / "zeltard-events.jsonl"))};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[1], ocsf::EventToJson(BareEvent()));
}

TEST_F(OcsfTest, ConcurrentEmittersWriteWholeLinesAndLoseNone)
{
    TempDir datadir;
    ocsf::InitOCSFLogging(datadir.path(), "zeltard");
    constexpr int THREADS{8};
    constexpr int EVENTS{200};
    std::vector<std::thread> threads;
    for (int t{0}; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i{0}; i < EVENTS; ++i) {
                ocsf::OCSFEvent event{BareEvent()};
                event.message = std::string(3000, 'x');
                event.unmapped.emplace_back("id", std::to_string(t * EVENTS + i));
                ocsf::EmitEvent(event);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> lines{Lines(ReadRaw(datadir.path() / "logs" / "zeltard-events.jsonl"))};
    ASSERT_EQ(lines.size(), size_t{THREADS * EVENTS});
    std::set<std::string> ids;
    for (const std::string& line : lines) {
        UniValue parsed;
        ASSERT_TRUE(parsed.Read(line)) << line.substr(0, 80);
        ids.insert(parsed["unmapped"]["id"].GetStr());
    }
    EXPECT_EQ(ids.size(), size_t{THREADS * EVENTS});
}

/** Counts what it receives, slowly enough that replacements overlap emits in progress. */
class CountingSink : public ocsf::ISinkBackend
{
public:
    explicit CountingSink(std::atomic<int>& live) : m_live{live} { ++m_live; }
    ~CountingSink() override
    {
        m_destroyed = true;
        --m_live;
    }
    void Emit(const ocsf::OCSFEvent&) override
    {
        EXPECT_FALSE(m_destroyed.load());
        std::this_thread::yield();
        EXPECT_FALSE(m_destroyed.load());
        ++m_events;
    }

private:
    std::atomic<int>& m_live;
    std::atomic<bool> m_destroyed{false};
    std::atomic<int> m_events{0};
};

TEST_F(OcsfTest, ReplacingTheSinkWhileEmittingIsSafe)
{
    TempDir datadir;
    std::atomic<int> live{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t{0}; t < 4; ++t) {
        emitters.emplace_back([&] {
            while (!stop) ocsf::EmitEvent(ocsf::MakeEvent(6, 1));
        });
    }
    for (int i{0}; i < 300; ++i) {
        if (i % 3 == 0) {
            ocsf::InitOCSFLogging(datadir.path(), "zeltard");
        } else {
            ocsf::SetSink(std::make_shared<CountingSink>(live));
        }
    }
    stop = true;
    for (std::thread& thread : emitters) thread.join();
    ocsf::SetSink(nullptr);
    EXPECT_EQ(live.load(), 0);
    for (const std::string& line : Lines(ReadRaw(datadir.path() / "logs" / "zeltard-events.jsonl"))) {
        UniValue parsed;
        ASSERT_TRUE(parsed.Read(line));
    }
}

} // namespace
