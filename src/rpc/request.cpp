#include <rpc/request.h>

#include <common/args.h>
#include <common/system.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <support/cleanse.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>
#include <rpc/protocol.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <tinyformat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <stdexcept>
#include <utility>
#include <vector>

UniValue MakeJSONRPCErrorObject(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.SetKeyValue("code", code);
    error.SetKeyValue("message", message);
    return error;
}

UniValue MakeJSONRPCReply(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCDialect dialect)
{
    UniValue reply{UniValue::VOBJ};
    const bool legacy{dialect == JSONRPCDialect::Legacy};
    if (!legacy) reply.SetKeyValue("jsonrpc", "2.0");
    if (error.IsNull()) {
        reply.SetKeyValue("result", std::move(result));
        if (legacy) reply.SetKeyValue("error", UniValue{});
    } else {
        if (legacy) reply.SetKeyValue("result", UniValue{});
        reply.SetKeyValue("error", std::move(error));
    }
    if (id) reply.SetKeyValue("id", std::move(*id));
    return reply;
}

UniValue MakeJSONRPCRequestObject(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.SetKeyValue("method", method);
    request.SetKeyValue("params", params);
    request.SetKeyValue("id", id);
    request.SetKeyValue("jsonrpc", "2.0");
    return request;
}

std::vector<UniValue> OrderBatchReplies(const UniValue& replies)
{
    if (!replies.IsArray()) throw std::runtime_error{"Batch must be an array"};
    const size_t count{replies.Size()};
    std::vector<UniValue> ordered(count);
    for (const UniValue& reply : replies.GetValues()) {
        if (!reply.IsObject()) throw std::runtime_error{"Batch member must be an object"};
        // Sign-extended then compared unsigned, so a negative id counts as too large.
        const auto position{static_cast<size_t>(static_cast<int64_t>(reply["id"].GetInt<int32_t>()))};
        if (position >= count) throw std::runtime_error{"Batch member id is larger than batch size"};
        ordered[position] = reply;
    }
    return ordered;
}

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.IsObject()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // Read first, so every later error is answered with the caller's own id.
    size_t position{0};
    if (request.FindKey("id", position)) {
        id = request[position];
    } else {
        id.reset();
    }

    dialect = JSONRPCDialect::Legacy;
    const UniValue& version{request.FindValue("jsonrpc")};
    if (!version.IsNull()) {
        if (!version.IsStr()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (version.GetStr() == "2.0") {
            dialect = JSONRPCDialect::V2;
        } else if (version.GetStr() != "1.0") {
            throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method_value{request.FindValue("method")};
    if (method_value.IsNull()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.IsStr()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.GetStr();

    if (g_log_ip_addresses) {
        LogDebug(KXLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterToSafeChars(method), auth_user, peer_address);
    } else {
        LogDebug(KXLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterToSafeChars(method), auth_user);
    }

    const UniValue& params_value{request.FindValue("params")};
    if (params_value.IsArray() || params_value.IsObject()) {
        params = params_value;
    } else if (params_value.IsNull()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}

bool g_auth_cookie_written{false};

fs::path AuthCookieFilePath()
{
    fs::path path{globalArgs.GetOptionPath("-rpccookiefile", kAuthCookieFileName)};
    if (path.empty()) return path;
    return MakeConfigPathAbsolute(globalArgs, path, /*net_specific=*/true);
}

namespace {
/** The cookie file this process made, held: only that one is removed at stop. */
std::optional<MadeFile> g_auth_cookie_file;
/** The cookie file an init script prepared, written in place: emptied at stop, as it may not be removed. */
PreparedFile g_prepared_cookie_file;
/** More than a cookie line ever needs: only the first line is used. */
constexpr size_t MAX_COOKIE_FILE_BYTES{4096};
/** Why the last GenerateAuthCookie wrote no cookie; empty once one was written. */
std::string g_auth_cookie_failure;

/** Logs why the cookie was not written and keeps it for the start's error. */
AuthCookieResult CookieNotWritten(const fs::path& path, const std::string& reason)
{
    g_auth_cookie_failure = tinyformat::FormatToString("Unable to open cookie authentication file %s for writing: %s", fs::PathToUtf8String(path), reason);
    LogWarning("%s", g_auth_cookie_failure);
    return AuthCookieResult::Error;
}

/** The name of this process's user for a command the operator may run; the number when it has none. */
std::string EffectiveUserName()
{
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found{nullptr};
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    return std::to_string(::geteuid());
}

/**
 * Why a prepared cookie file (status, of the file that will be written) may not take the secret:
 * another user's, or one that others could read before the start. A mode changed now does not take
 * back a descriptor one of them opened earlier, through which the new secret could be read, so the
 * operator is told to make the file again, never to change its mode. Empty when it may.
 */
std::optional<std::string> PreparedCookieRefusal(const struct stat& status, fs::perms allowed, const fs::path& path)
{
    if (status.st_uid != ::geteuid()) return "it belongs to another user";
    const mode_t admitted{static_cast<mode_t>(allowed & fs::perms::mask)};
    if ((status.st_mode & (S_IRGRP | S_IROTH) & ~admitted) == 0) return std::nullopt;
    return tinyformat::FormatToString("it is readable by other users, who may hold it open; remove it and make it again: install -m %04o -o %s /dev/null %s",
                                      admitted, EffectiveUserName(), ShellWordForAdvice(fs::PathToUtf8String(path)));
}

/** Whether fd's file holds exactly contents: the file judged is the one written. */
bool Holds(int fd, std::string_view contents)
{
    std::string read(contents.size() + 1, '\0');
    const ssize_t n{::pread(fd, read.data(), read.size(), 0)};
    const bool same{n == static_cast<ssize_t>(contents.size()) && std::string_view{read.data(), contents.size()} == contents};
    WipeMemory(read.data(), read.size());
    return same;
}
} // namespace

std::string AuthCookieWriteFailure() { return g_auth_cookie_failure; }

AuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& cookie_perms, std::string& user, std::string& password)
{
    std::array<uint8_t, 32> random_bytes;
    FillRandomBytes(random_bytes);
    std::string hex{HexEncode(random_bytes)};
    WipeMemory(random_bytes.data(), random_bytes.size());
    std::string contents{std::string{kAuthCookieUser} + ":" + hex};
    const auto wipe{[&] {
        WipeMemory(hex.data(), hex.size());
        WipeMemory(contents.data(), contents.size());
    }};

    const fs::path cookie_path{AuthCookieFilePath()};
    if (cookie_path.empty()) {
        wipe();
        return AuthCookieResult::Disabled;
    }
    const auto report_written{[&] {
        g_auth_cookie_written = true;
        LogInfo("Generated RPC authentication cookie %s", fs::PathToUtf8String(cookie_path));
        std::error_code error;
        LogInfo("Permissions used for cookie: %s", PermissionsToText(fs::status(cookie_path, error).permissions()));
        user = kAuthCookieUser;
        password = hex;
        wipe();
        return AuthCookieResult::Ok;
    }};
    // An init script's file for this user in a directory this process may not write: written in
    // place, owner-only (or as -rpccookieperms says), and only when no one else could have opened
    // it to read before the start. Wherever this process may write the folder the cookie is a new
    // file (below), replacing a prepared one, so no descriptor opened before reaches the secret.
    if (IsInPreparedDirectory(cookie_path)) {
        const fs::perms allowed{cookie_perms.value_or(OWNER_ONLY_FILE_PERMS)};
        // Kept open across the write, so the file judged is known to be the file written.
        const auto judged{OpenDescriptorForReading(cookie_path, Readable::RegularFile, FinalLink::Refuse)};
        const int judged_fd{judged && *judged >= 0 ? *judged : -1};
        const auto close_judged{[&] {
            if (judged_fd >= 0) ::close(judged_fd);
        }};
        // Judged on the descriptor that stays open across the write; a file its owner may write
        // but not read (0244) by what is at the name.
        struct stat status{};
        const bool judged_status{judged_fd >= 0 ? ::fstat(judged_fd, &status) == 0
                                                : ::lstat(cookie_path.c_str(), &status) == 0 && S_ISREG(status.st_mode)};
        if (judged_status) {
            if (const std::optional<std::string> refusal{PreparedCookieRefusal(status, allowed, cookie_path)}) {
                close_judged();
                wipe();
                return CookieNotWritten(cookie_path, *refusal);
            }
        }
        auto prepared{WriteIntoPreparedFile(cookie_path, contents, allowed)};
        const bool judged_written{judged_fd < 0 || !prepared || Holds(judged_fd, contents)};
        close_judged();
        WipeMemory(contents.data(), contents.size());
        if (!prepared) {
            wipe();
            return CookieNotWritten(cookie_path, util::ErrorString(prepared).original);
        }
        if (!judged_written) {
            // Something took the name between the check and the write: the secret stays with the file it went into.
            if (auto emptied{prepared->Empty()}; !emptied) LogWarning("Unable to empty cookie authentication file %s: %s", fs::PathToUtf8String(cookie_path), util::ErrorString(emptied).original);
            wipe();
            return CookieNotWritten(cookie_path, "it was replaced while it was written");
        }
        g_prepared_cookie_file = std::move(*prepared);
        g_auth_cookie_failure.clear();
        return report_written();
    }
    // Made afresh (0600) beside the cookie and moved into place: a link or FIFO at the name is
    // refused, never written through. Written by descriptor, so no stdio buffer keeps a copy.
    auto temp{CreateTemporaryFile(cookie_path, OWNER_ONLY_FILE_PERMS)};
    bool written{temp.has_value()};
    int write_errno{0};
    for (std::string_view text{contents}; written && !text.empty();) {
        const ssize_t n{::write(temp->Descriptor(), text.data(), text.size())};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) write_errno = errno;
        written = n > 0;
        if (written) text.remove_prefix(static_cast<size_t>(n));
    }
    const std::string write_error{written ? std::string{} : !temp ? util::ErrorString(temp).original : write_errno ? FormatSystemError(write_errno) : "nothing could be written"};
    WipeMemory(contents.data(), contents.size());
    if (!written) {
        wipe();
        return CookieNotWritten(temp ? temp->Path() : cookie_path, write_error);
    }
    // Set on the descriptor before the file has its name, so it is never seen with other permissions.
    if (cookie_perms && ::fchmod(temp->Descriptor(), static_cast<mode_t>(*cookie_perms & fs::perms::mask)) != 0) {
        g_auth_cookie_failure = tinyformat::FormatToString("Unable to set permissions on cookie authentication file %s: %s", fs::PathToUtf8String(cookie_path),
                                                           FormatSystemError(errno));
        LogWarning("%s", g_auth_cookie_failure);
        wipe();
        return AuthCookieResult::Error;
    }
    const fs::path temp_path{temp->Path()};
    if (const util::Result<void> placed{temp->Place()}; !placed) {
        g_auth_cookie_failure = tinyformat::FormatToString("Unable to rename cookie authentication file %s to %s: %s", fs::PathToUtf8String(temp_path),
                                                           fs::PathToUtf8String(cookie_path), util::ErrorString(placed).original);
        LogWarning("%s", g_auth_cookie_failure);
        wipe();
        return AuthCookieResult::Error;
    }
    g_auth_cookie_file = temp->HoldPlaced();
    g_auth_cookie_failure.clear();
    return report_written();
}

AuthCookieResult ReadAuthCookie(std::string& cookie_out)
{
    const fs::path path{AuthCookieFilePath()};
    if (path.empty()) return AuthCookieResult::Disabled;
    // The user's file (-rpccookiefile, or the node's beside -datadir): a link is followed, only a
    // regular file is read, so a FIFO there never holds up the client.
    const auto [read, text]{ReadFileContents(path, FinalLink::Follow, MAX_COOKIE_FILE_BYTES)};
    if (!read) return AuthCookieResult::Error;
    cookie_out = text.substr(0, text.find('\n'));
    return AuthCookieResult::Ok;
}

void DeleteAuthCookie()
{
    if (g_prepared_cookie_file.Held()) {
        // The script's file stays; the secret in it does not outlive the server.
        if (auto emptied{g_prepared_cookie_file.Empty()}; !emptied) {
            LogWarning("Unable to empty cookie authentication file %s: %s", fs::PathToUtf8String(AuthCookieFilePath()), util::ErrorString(emptied).original);
        }
        g_prepared_cookie_file = PreparedFile{};
        return;
    }
    if (!g_auth_cookie_written || !g_auth_cookie_file) return;
    // Only the file this run made: one put in its place is someone else's.
    const fs::path path{AuthCookieFilePath()};
    if (auto removed{RemoveFileIfSame(path, *g_auth_cookie_file)}; !removed) {
        LogWarning("Unable to remove random auth cookie file %s: %s", fs::PathToUtf8String(path), util::ErrorString(removed).original);
    }
    g_auth_cookie_file.reset();
}
