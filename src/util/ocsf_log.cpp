#include <util/ocsf_log.h>

#include <clientversion.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <univalue.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace ocsf {
namespace {

/** Guards replacing the sink and the product texts. */
std::mutex g_sink_mutex;
// Shared ownership: an emit that has loaded the sink keeps it alive across a replacement.
std::atomic<std::shared_ptr<ISinkBackend>> g_sink;
std::string g_product_name{"zeltard"};
std::string g_product_version;

std::string NodeVersionText()
{
    return tinyformat::FormatToString("%d.%d.%d", CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_BUILD);
}

/** Length of the well-formed UTF-8 sequence at text[pos], or of its longest valid start (a maximal subpart) as a negative number. */
int Utf8SequenceAt(std::string_view text, size_t pos)
{
    const auto byte_at{[&](size_t i) { return static_cast<unsigned char>(text[i]); }};
    const unsigned char lead{byte_at(pos)};
    if (lead < 0x80) return 1;
    int length;
    unsigned char second_low{0x80};
    unsigned char second_high{0xBF};
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0; // overlong
        if (lead == 0xED) second_high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90; // overlong
        if (lead == 0xF4) second_high = 0x8F; // beyond U+10FFFF
    } else {
        return -1;
    }
    for (int i{1}; i < length; ++i) {
        if (pos + i >= text.size()) return -i;
        const unsigned char low{i == 1 ? second_low : static_cast<unsigned char>(0x80)};
        const unsigned char high{i == 1 ? second_high : static_cast<unsigned char>(0xBF)};
        const unsigned char next{byte_at(pos + i)};
        if (next < low || next > high) return -i;
    }
    return length;
}

/**
 * The text with each ill-formed UTF-8 part (a maximal subpart, as Unicode recommends) replaced by
 * U+FFFD, so outside bytes such as a peer's user agent cannot make a line that is not JSON.
 */
std::string ValidUtf8(std::string_view text)
{
    std::string out;
    size_t copied{0};
    for (size_t pos{0}; pos < text.size();) {
        const int length{Utf8SequenceAt(text, pos)};
        if (length > 0) {
            pos += static_cast<size_t>(length);
            continue;
        }
        out.append(text.substr(copied, pos - copied));
        out.append("\xEF\xBF\xBD");
        pos += static_cast<size_t>(-length);
        copied = pos;
    }
    if (copied == 0) return std::string{text};
    out.append(text.substr(copied));
    return out;
}

UniValue Text(std::string_view text) { return UniValue{ValidUtf8(text)}; }

UniValue ObjectWith(std::string key, UniValue value)
{
    UniValue object{UniValue::VOBJ};
    object.SetKeyValue(std::move(key), std::move(value));
    return object;
}

} // namespace

ISinkBackend::~ISinkBackend() = default;

FileSink::FileSink(fs::path path) : m_path{std::move(path)}
{
    const fs::path parent{m_path.parent_path()};
    std::error_code error;
    if (!parent.empty()) fs::create_directories(parent, error);
    if (error) {
        LogInfo("[OCSF] FileSink: could not create parent dir %s: %s", fs::PathToUtf8String(parent), error.message());
    }
}

void FileSink::Emit(const OCSFEvent& event)
{
    std::string line{EventToJson(event)};
    line.push_back('\n');

    std::lock_guard<std::mutex> lock{m_mutex};
    // Never through a link, never into a FIFO or device put at the name.
    const auto opened{OpenForAppending(m_path, FinalLink::Refuse, AppendTo::RegularFile)};
    if (!opened) {
        LogInfo("[OCSF] FileSink: open failed for %s: %s", fs::PathToUtf8String(m_path), opened.error().original);
        return;
    }
    std::FILE* file{*opened};
    // Unbuffered, so the whole line reaches the file in one write: even a second sink on the
    // same file cannot split it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const bool written{std::fwrite(line.data(), 1, line.size(), file) == line.size()};
    const bool closed{std::fclose(file) == 0};
    if (!written || !closed) {
        LogInfo("[OCSF] FileSink: write failed for %s", fs::PathToUtf8String(m_path));
    }
}

void InitOCSFLogging(const fs::path& datadir, std::string product)
{
    std::lock_guard<std::mutex> lock{g_sink_mutex};
    g_product_name = std::move(product);
    g_product_version = NodeVersionText();
    const fs::path path{datadir / "logs" / "zeltard-events.jsonl"};
    // The previous sink goes when its last emit in progress lets go of it.
    g_sink.store(std::make_shared<FileSink>(path));
    LogInfo("[OCSF] structured logging active at %s", fs::PathToUtf8String(path));
}

OCSFEvent MakeEvent(int32_t activity_id, int32_t severity_id)
{
    OCSFEvent event;
    event.time = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
    event.severity_id = severity_id;
    event.class_uid = 6007;
    event.activity_id = activity_id;
    {
        // The texts may be replaced by a second start of the log while events are made.
        std::lock_guard<std::mutex> lock{g_sink_mutex};
        event.product_name = g_product_name;
        event.product_version = g_product_version;
    }
    if (event.product_version.empty()) event.product_version = NodeVersionText();
    return event;
}

void EmitEvent(const OCSFEvent& event)
{
    const std::shared_ptr<ISinkBackend> sink{g_sink.load()};
    if (sink) sink->Emit(event);
}

std::shared_ptr<ISinkBackend> SetSink(std::shared_ptr<ISinkBackend> sink)
{
    std::lock_guard<std::mutex> lock{g_sink_mutex};
    return g_sink.exchange(std::move(sink));
}

std::shared_ptr<ISinkBackend> GetSink()
{
    return g_sink.load();
}

std::string EventToJson(const OCSFEvent& event)
{
    UniValue root{UniValue::VOBJ};
    root.SetKeyValue("time", UniValue{event.time});
    root.SetKeyValue("severity_id", UniValue{event.severity_id});
    root.SetKeyValue("class_uid", UniValue{event.class_uid});
    root.SetKeyValue("activity_id", UniValue{event.activity_id});
    if (event.user_uid && !event.user_uid->empty()) {
        root.SetKeyValue("actor", ObjectWith("user", ObjectWith("uid", Text(*event.user_uid))));
    }
    if (event.src_ip && !event.src_ip->empty()) {
        root.SetKeyValue("src_endpoint", ObjectWith("ip", Text(*event.src_ip)));
    }
    if (event.dst_port) {
        root.SetKeyValue("dst_endpoint", ObjectWith("port", UniValue{*event.dst_port}));
    }
    UniValue product{UniValue::VOBJ};
    product.SetKeyValue("name", Text(event.product_name));
    product.SetKeyValue("version", Text(event.product_version));
    root.SetKeyValue("metadata", ObjectWith("product", std::move(product)));
    if (!event.message.empty()) root.SetKeyValue("message", Text(event.message));
    if (!event.observables.empty()) {
        UniValue observables{UniValue::VARR};
        for (const auto& [type, value] : event.observables) {
            UniValue observable{UniValue::VOBJ};
            observable.SetKeyValue("type", Text(type));
            observable.SetKeyValue("value", Text(value));
            observables.PushBack(std::move(observable));
        }
        root.SetKeyValue("observables", std::move(observables));
    }
    if (!event.unmapped.empty()) {
        UniValue unmapped{UniValue::VOBJ};
        for (const auto& [key, value] : event.unmapped) unmapped.SetKeyValue(ValidUtf8(key), Text(value));
        root.SetKeyValue("unmapped", std::move(unmapped));
    }
    return root.Write();
}

} // namespace ocsf
