/*
 * Scans left to right, testing ch before the bracket, so ")" itself can be searched for.
 */
#include <script/miniscript_parser.h>

namespace miniscript::internal {

int FindCharBeforeClose(std::span<const char> sp, char ch)
{
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i] == ch) return static_cast<int>(i);
        if (sp[i] == ')') return -1;
    }
    return -1;
}

} // namespace miniscript::internal
