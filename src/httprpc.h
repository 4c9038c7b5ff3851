// Who may call the JSON-RPC interface: the credential list (cookie, -rpcuser/-rpcpassword and
// -rpcauth, each kept only as a salted HMAC-SHA-256), the Basic header check and the per-user
// method whitelists. The state is written once during start-up, before the handlers are
// registered, and only read afterwards by the HTTP worker threads, without a lock.
#ifndef ZELTAR_HTTPRPC_H
#define ZELTAR_HTTPRPC_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/** Entries of user name, salt text and lower-case hex HMAC-SHA-256 (keyed with the salt text) of the password. */
extern std::vector<std::array<std::string, 3>> g_rpc_credentials;
/** The methods each listed user may call; an empty set allows none. */
extern std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
/** A user without a whitelist entry may call nothing. */
extern bool g_rpc_deny_unlisted_users;
/** HMACs computed by CheckRPCAuthorization, for tests of its timing behaviour. */
extern std::atomic<uint64_t> g_rpc_auth_hmac_count;

/** Builds the credential list and whitelists from the options; false when start-up is to fail. */
bool InitRPCAuthentication();
/** Whether the "authorization" header value names an accepted credential; user_out gets the user name once decoded. */
bool CheckRPCAuthorization(std::string_view header, std::string& user_out);
/** Equality whose running time depends only on the length of a. */
bool ConstantTimeEqual(std::string_view a, std::string_view b);

#endif // ZELTAR_HTTPRPC_H
