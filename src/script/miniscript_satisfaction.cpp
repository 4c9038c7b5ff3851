#include <script/miniscript_satisfaction.h>

#include <limits>
#include <utility>

namespace miniscript::internal {

SatisfactionStack& SatisfactionStack::SetAvailable(Availability avail) &
{
    available = avail;
    if (avail == Availability::NO) {
        stack.clear();
        size = std::numeric_limits<size_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

SatisfactionStack operator+(SatisfactionStack a, SatisfactionStack b)
{
    if (a.available == Availability::NO || b.available == Availability::NO) {
        return std::move(a.SetAvailable(Availability::NO));
    }
    // b is moved onto a, so a long a (the deeper part of a chain) is extended, never copied; no
    // exact reserve here, which would defeat the vector's geometric growth along a chain.
    for (auto& element : b.stack) a.stack.push_back(std::move(element));
    a.size += b.size;
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    if (b.available == Availability::MAYBE) a.available = Availability::MAYBE;
    return a;
}

SatisfactionStack operator|(SatisfactionStack a, SatisfactionStack b)
{
    if (a.available == Availability::NO) return b;
    if (b.available == Availability::NO) return a;
    // A signature-free witness can be made by anyone, so it is preferred when it exists at all.
    if (!a.has_sig && b.has_sig) return a;
    if (!b.has_sig && a.has_sig) return b;
    if (!a.has_sig && !b.has_sig) {
        // Either can be swapped for the other without a signature: whichever is picked is malleable.
        a.malleable = true;
        b.malleable = true;
    } else {
        if (b.malleable && !a.malleable) return a;
        if (a.malleable && !b.malleable) return b;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) {
        return b.size < a.size ? std::move(b) : std::move(a);
    }
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) {
        return b.size > a.size ? std::move(b) : std::move(a);
    }
    return a.available == Availability::YES ? std::move(a) : std::move(b);
}

const SatisfactionStack EMPTY_STACK{};
const SatisfactionStack INVALID_STACK{SatisfactionStack{}.SetAvailable(Availability::NO)};
const SatisfactionStack ZERO_ELEM{std::vector<unsigned char>{}};
const SatisfactionStack ZERO32_ELEM{SatisfactionStack{std::vector<unsigned char>(32, 0)}.SetMalleable()};
const SatisfactionStack ONE_ELEM{std::vector<unsigned char>{1}};

} // namespace miniscript::internal
