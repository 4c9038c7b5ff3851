/*
 * Builds the version texts and the user agent from the build's version macros, the generated
 * commit and the caller's arguments.
 */
#include <clientversion.h>

#include <tinyformat.h>
#include <zeltar-build-commit.h>

// Two steps are needed: # applied directly would quote the macro's name, whereas the outer macro
// first expands it to its number.
#define ZELTAR_STRINGIZE_(x) #x
#define ZELTAR_STRINGIZE(x) ZELTAR_STRINGIZE_(x)

std::string FullVersionString()
{
    static const std::string version{"v" ZELTAR_STRINGIZE(CLIENT_VERSION_MAJOR) "." ZELTAR_STRINGIZE(CLIENT_VERSION_MINOR) "." ZELTAR_STRINGIZE(CLIENT_VERSION_BUILD)};
    return version;
}

std::string BuildCommit()
{
    return ZELTAR_BUILD_COMMIT;
}

std::string FullVersionWithCommit()
{
    static const std::string version{BuildCommit().empty() ? FullVersionString() : FullVersionString() + "-" + BuildCommit()};
    return version;
}

const std::string CLIENT_NAME{"Zlettin"};

std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments)
{
    std::string comment_part;
    if (!comments.empty()) {
        std::string joined;
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i > 0) joined += "; ";
            joined += comments[i];
        }
        comment_part = tinyformat::FormatToString("(%s)", joined);
    }
    // Undoes the packing of the number: 21305 gives 2, 13 and 5, so minor and build must each stay
    // below 100.
    const std::string version{tinyformat::FormatToString("%d.%d.%d", client_version / 10000, (client_version / 100) % 100, client_version % 100)};
    return tinyformat::FormatToString("/%s:%s%s/", name, version, comment_part);
}
