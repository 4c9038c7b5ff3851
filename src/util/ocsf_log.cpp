#include <util/ocsf_log.h>

#include <clientversion.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/time.h>

#include <univalue.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
    std::FILE* file{fsbridge::fopen(m_path, "ab")};
    if (file == nullptr) {
        LogInfo("[OCSF] FileSink: open failed for %s", fs::PathToUtf8String(m_path));
        return;
    }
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
        root.SetKeyValue("actor", ObjectWith("user", ObjectWith("uid", UniValue{*event.user_uid})));
    }
    if (event.src_ip && !event.src_ip->empty()) {
        root.SetKeyValue("src_endpoint", ObjectWith("ip", UniValue{*event.src_ip}));
    }
    if (event.dst_port) {
        root.SetKeyValue("dst_endpoint", ObjectWith("port", UniValue{*event.dst_port}));
    }
    UniValue product{UniValue::VOBJ};
    product.SetKeyValue("name", UniValue{event.product_name});
    product.SetKeyValue("version", UniValue{event.product_version});
    root.SetKeyValue("metadata", ObjectWith("product", std::move(product)));
    if (!event.message.empty()) root.SetKeyValue("message", UniValue{event.message});
    if (!event.observables.empty()) {
        UniValue observables{UniValue::VARR};
        for (const auto& [type, value] : event.observables) {
            UniValue observable{UniValue::VOBJ};
            observable.SetKeyValue("type", UniValue{type});
            observable.SetKeyValue("value", UniValue{value});
            observables.PushBack(std::move(observable));
        }
        root.SetKeyValue("observables", std::move(observables));
    }
    if (!event.unmapped.empty()) {
        UniValue unmapped{UniValue::VOBJ};
        for (const auto& [key, value] : event.unmapped) unmapped.SetKeyValue(key, UniValue{value});
        root.SetKeyValue("unmapped", std::move(unmapped));
    }
    return root.Write();
}

} // namespace ocsf
