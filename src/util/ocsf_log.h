// The OCSF security event log: events built with ocsf::MakeEvent and handed to ocsf::EmitEvent are
// appended, one compact JSON object per line, to "logs/zeltard-events.jsonl" in the data directory.
// Used by start-up (ocsf::InitOCSFLogging) and the RPCs that report security events. All functions
// are thread-safe; the installed sink is shared, so an emit in progress keeps it alive while it is replaced.
#ifndef ZELTAR_UTIL_OCSF_LOG_H
#define ZELTAR_UTIL_OCSF_LOG_H

#include <util/fs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ocsf {

/** One event; members are written in this order, the optional ones only when set. */
struct OCSFEvent {
    /** Milliseconds since the Unix epoch. */
    int64_t time{0};
    int32_t severity_id{1};
    int32_t class_uid{6007};
    int32_t activity_id{2};
    /** Written as "actor" only when present and non-empty. */
    std::optional<std::string> user_uid;
    /** Written as "src_endpoint" only when present and non-empty. */
    std::optional<std::string> src_ip;
    /** Written as "dst_endpoint" whenever present, whatever its value. */
    std::optional<int32_t> dst_port;
    std::string product_name;
    std::string product_version;
    std::string message;
    std::vector<std::pair<std::string, std::string>> observables;
    /** A repeated key keeps its first position and its last value. */
    std::vector<std::pair<std::string, std::string>> unmapped;
};

/** Where emitted events go. */
class ISinkBackend
{
public:
    virtual ~ISinkBackend();
    virtual void Emit(const OCSFEvent& event) = 0;
};

/** Appends each event as one line; opens and closes the file per event, holding nothing between. */
class FileSink : public ISinkBackend
{
public:
    /** Creates the parent directories; a failure is logged, never raised. */
    explicit FileSink(fs::path path);
    void Emit(const OCSFEvent& event) override;

private:
    const fs::path m_path;
    /** One event's open-append-close at a time, so lines never interleave. */
    std::mutex m_mutex;
};

/** Installs a FileSink on datadir/logs/zeltard-events.jsonl and sets the product name and version. */
void InitOCSFLogging(const fs::path& datadir, std::string product);

/** A fresh event stamped with the node clock, class 6007, the product name and version. */
OCSFEvent MakeEvent(int32_t activity_id, int32_t severity_id);

/** Hands the event to the installed sink; nothing happens when none is installed. */
void EmitEvent(const OCSFEvent& event);

/** Installs sink (null: none) and returns the previous one. */
std::shared_ptr<ISinkBackend> SetSink(std::shared_ptr<ISinkBackend> sink);

/** The installed sink, or null. */
std::shared_ptr<ISinkBackend> GetSink();

/** The event's compact JSON object, without the line feed. */
std::string EventToJson(const OCSFEvent& event);

} // namespace ocsf

#endif // ZELTAR_UTIL_OCSF_LOG_H
