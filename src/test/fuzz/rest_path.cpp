// REST paths as the HTTP server hands them over: the format suffix and the query parameters that
// every handler reads first. The suffix split leaves the path's part before the last dot.
#include <httpserver.h>
#include <rest.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>

#include <string>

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
    const std::string uri{"/rest/" + path};
    (void)FindQueryParameter(uri.c_str(), key);
}
