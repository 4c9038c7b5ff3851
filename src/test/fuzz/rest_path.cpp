// REST paths as the HTTP server hands them over: the format suffix and the query parameters that
// every handler reads first. The suffix split leaves the path's part before the last dot.
#include <httpserver.h>
#include <rest.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>

#include <stdexcept>
#include <string>
#include <string_view>

FUZZ_TARGET_SETUP(rest_path, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    const std::string path{in.Text()};
    const std::string key{in.Text(32)};
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    FUZZ_CHECK(path.starts_with(param));
    std::string again;
    FUZZ_CHECK(ParseRestFormat(again, path) == format);
    FUZZ_CHECK(again == param);
    // A URI libevent cannot parse is refused with this error, which every handler answers with 400.
    const std::string uri{"/rest/" + path};
    try {
        (void)FindQueryParameter(uri.c_str(), key);
    } catch (const std::runtime_error& error) {
        FUZZ_CHECK(std::string_view{error.what()} == "URI parsing failed, it likely contained RFC 3986 invalid characters");
    }
}
