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

bool SecondWins(SatisfactionStack& a, SatisfactionStack& b)
{
    if (a.available == Availability::NO) return true;
    if (b.available == Availability::NO) return false;
    // A signature-free witness can be made by anyone, so it is preferred when it exists at all.
    if (!a.has_sig && b.has_sig) return false;
    if (!b.has_sig && a.has_sig) return true;
    if (!a.has_sig && !b.has_sig) {
        // Either can be swapped for the other without a signature: whichever is picked is malleable.
        a.malleable = true;
        b.malleable = true;
    } else {
        if (b.malleable && !a.malleable) return false;
        if (a.malleable && !b.malleable) return true;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) return b.size < a.size;
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return b.size > a.size;
    return a.available != Availability::YES;
}

SatisfactionStack operator|(SatisfactionStack a, SatisfactionStack b)
{
    return SecondWins(a, b) ? std::move(b) : std::move(a);
}

namespace {

/** The flags, size and availability of s, without its elements. */
SatisfactionStack Hollow(const SatisfactionStack& s)
{
    SatisfactionStack meta;
    meta.available = s.available;
    meta.has_sig = s.has_sig;
    meta.malleable = s.malleable;
    meta.non_canon = s.non_canon;
    meta.size = s.size;
    return meta;
}

} // namespace

CountTable::CountTable(SatisfactionStack start, std::vector<SatisfactionStack> skip, std::vector<SatisfactionStack> take)
    : m_start{std::move(start)}, m_skip{std::move(skip)}, m_take{std::move(take)}
{
    m_best.push_back(Hollow(m_start));
    m_took.reserve(m_skip.size());
    for (size_t i = 0; i < m_skip.size(); ++i) {
        const SatisfactionStack skip_meta = Hollow(m_skip[i]);
        const SatisfactionStack take_meta = Hollow(m_take[i]);
        std::vector<SatisfactionStack> next;
        std::vector<bool> took(m_best.size() + 1);
        next.reserve(m_best.size() + 1);
        next.push_back(m_best[0] + skip_meta);
        for (size_t j = 1; j < m_best.size(); ++j) {
            SatisfactionStack skipped = m_best[j] + skip_meta;
            SatisfactionStack taken = m_best[j - 1] + take_meta;
            took[j] = SecondWins(skipped, taken);
            next.push_back(took[j] ? std::move(taken) : std::move(skipped));
        }
        next.push_back(m_best.back() + take_meta);
        took.back() = true;
        m_best = std::move(next);
        m_took.push_back(std::move(took));
    }
}

SatisfactionStack CountTable::Build(size_t j, SatisfactionStack meta) const
{
    if (meta.available == Availability::NO) return meta;
    // Walk the choices back from the last item, then lay the parts out in item order.
    std::vector<bool> took(m_skip.size());
    for (size_t i = m_skip.size(); i-- > 0;) {
        took[i] = m_took[i][j];
        if (took[i]) --j;
    }
    std::vector<std::vector<unsigned char>> elements{m_start.stack};
    for (size_t i = 0; i < m_skip.size(); ++i) {
        const auto& part = took[i] ? m_take[i].stack : m_skip[i].stack;
        elements.insert(elements.end(), part.begin(), part.end());
    }
    meta.stack = std::move(elements);
    return meta;
}

const SatisfactionStack EMPTY_STACK{};
const SatisfactionStack INVALID_STACK{SatisfactionStack{}.SetAvailable(Availability::NO)};
const SatisfactionStack ZERO_ELEM{std::vector<unsigned char>{}};
const SatisfactionStack ZERO32_ELEM{SatisfactionStack{std::vector<unsigned char>(32, 0)}.SetMalleable()};
const SatisfactionStack ONE_ELEM{std::vector<unsigned char>{1}};

} // namespace miniscript::internal
