#include <clientversion.h>

#define ZELTAR_STRINGIZE_(x) #x
#define ZELTAR_STRINGIZE(x) ZELTAR_STRINGIZE_(x)

std::string FullVersionString()
{
    static const std::string version{"v" ZELTAR_STRINGIZE(CLIENT_VERSION_MAJOR) "." ZELTAR_STRINGIZE(CLIENT_VERSION_MINOR) "." ZELTAR_STRINGIZE(CLIENT_VERSION_BUILD)};
    return version;
}
