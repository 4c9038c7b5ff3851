// Appending one sent or received message (time, type, length, bytes) to its peer's capture file.
// The file is opened per message and closed again; a failed write is logged, never passed on.
#include <net_capture.h>

#include <common/args.h>
#include <crypto/common.h>
#include <logging.h>
#include <protocol.h>
#include <streams.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {
constexpr size_t CAPTURE_TYPE_SIZE{12};

std::vector<unsigned char> CaptureRecord(const std::string& msg_type, std::span<const unsigned char> data)
{
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    std::vector<unsigned char> record(8 + CAPTURE_TYPE_SIZE + 4 + data.size(), 0);
    WriteLE64(record.data(), static_cast<uint64_t>(now.count()));
    std::copy_n(msg_type.begin(), std::min(msg_type.size(), CAPTURE_TYPE_SIZE), record.begin() + 8);
    WriteLE32(record.data() + 8 + CAPTURE_TYPE_SIZE, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), record.begin() + 8 + CAPTURE_TYPE_SIZE + 4);
    return record;
}
} // namespace

void WriteCapturedMessage(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data, bool is_incoming)
{
    const std::vector<unsigned char> record{CaptureRecord(msg_type, data)};
    std::string peer_dir{addr.ToStringAddrPort()};
    std::replace(peer_dir.begin(), peer_dir.end(), ':', '_');
    try {
        const fs::path dir{globalArgs.GetNetDataDir() / "message_capture" / fs::PathFromUtf8String(peer_dir)};
        const fs::path path{dir / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat")};
        CreateDirectoriesIfMissing(dir);
        // Never through a link, never into a FIFO or device put at the name.
        const auto opened{OpenForAppending(path, FinalLink::Refuse, AppendTo::RegularFile)};
        if (!opened) throw std::runtime_error{"Cannot open " + fs::PathToUtf8String(path) + ": " + opened.error().original};
        AutoFile file{*opened};
        file.write(std::as_bytes(std::span{record}));
        if (file.Close() != 0) {
            LogError("Error closing %s after write, file contents are likely incomplete\n", fs::PathToUtf8String(path));
        }
    } catch (const std::exception& e) {
        LogError("%s\n", e.what());
    }
}

const CaptureMessageHook g_capture_message{WriteCapturedMessage};
