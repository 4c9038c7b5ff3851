// Puts a component owned elsewhere into a node-context member and takes it back before the
// context goes, whether the member owns (std::unique_ptr) or borrows (a plain pointer). Test-only.
#ifndef ZELTAR_TEST_UTIL_LEND_MEMBER_H
#define ZELTAR_TEST_UTIL_LEND_MEMBER_H

#include <type_traits>

template <typename Member, typename T>
void LendTo(Member& member, T& object)
{
    if constexpr (std::is_pointer_v<Member>) {
        member = &object;
    } else {
        (void)member.release();
        member.reset(&object);
    }
}

template <typename Member>
void TakeBack(Member& member)
{
    if constexpr (std::is_pointer_v<Member>) {
        member = nullptr;
    } else {
        (void)member.release();
    }
}

#endif // ZELTAR_TEST_UTIL_LEND_MEMBER_H
