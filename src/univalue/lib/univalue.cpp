// The value model: construction, setters, containers, lookups and typed access.
#include <univalue.h>
#include <univalue_token.h>

#include <algorithm>
#include <limits>

namespace {
// What lookups that find nothing return; built on first use (so before any other static's use),
// never written. Not constinit: clang cannot build libstdc++ 12's empty string at compile time.
const UniValue& NullUniValue()
{
    static const UniValue null_value;
    return null_value;
}
} // namespace

const char* UniValueTypeName(UniValue::VType type)
{
    switch (type) {
    case UniValue::VNULL: return "null";
    case UniValue::VOBJ: return "object";
    case UniValue::VARR: return "array";
    case UniValue::VSTR: return "string";
    case UniValue::VNUM: return "number";
    case UniValue::VBOOL: return "bool";
    }
    // A kind made by casting an arbitrary number: error texts must still be buildable.
    return "unknown";
}

UniValue::UniValue(UniValue&& other) noexcept
    : m_type{other.m_type}, m_text{std::move(other.m_text)}, m_keys{std::move(other.m_keys)},
      m_children{std::move(other.m_children)}, m_frozen{std::move(other.m_frozen)}
{
    other.m_text.clear();
    other.m_keys.clear();
    other.m_children.clear();
}

UniValue& UniValue::operator=(UniValue&& other) noexcept
{
    if (this == &other) return *this;
    m_type = other.m_type;
    m_text = std::move(other.m_text);
    m_keys = std::move(other.m_keys);
    m_children = std::move(other.m_children);
    m_frozen = std::move(other.m_frozen);
    other.m_text.clear();
    other.m_keys.clear();
    other.m_children.clear();
    return *this;
}

void UniValue::Clear()
{
    m_type = VNULL;
    m_text.clear();
    m_keys.clear();
    m_children.clear();
    m_frozen.reset();
}

UniValue UniValue::Frozen(UniValue value)
{
    if (value.m_type != VOBJ && value.m_type != VARR) throw type_error{"JSON value is not an object or array as expected"};
    // Frozen already, or kept as text, whose copies share members and text the same way.
    if (value.m_frozen) return value;
    auto members{std::make_shared<FrozenMembers>()};
    members->text.push_back(value.Write());
    members->keys = std::move(value.m_keys);
    members->children = std::move(value.m_children);
    UniValue frozen{value.m_type};
    frozen.m_frozen = std::move(members);
    return frozen;
}

UniValue UniValue::KeptAsText(UniValue value)
{
    if (value.m_type != VOBJ && value.m_type != VARR) throw type_error{"JSON value is not an object or array as expected"};
    if (value.m_frozen) return value;
    const std::optional<size_t> nesting{value.ReadBackNesting()};
    if (!nesting) return value;
    auto members{std::make_shared<FrozenMembers>()};
    members->text.push_back(value.Write());
    members->members_in_text = true;
    members->text_nesting = static_cast<uint16_t>(*nesting);
    UniValue kept{value.m_type};
    kept.m_frozen = std::move(members);
    return kept;
}

UniValue UniValue::KeptAsTextArray(std::vector<UniValue> values)
{
    UniValue array{VARR};
    size_t deepest{0};
    for (const UniValue& value : values) {
        const std::optional<size_t> nesting{value.ReadBackNesting(2)};
        if (!nesting) {
            array.m_children = std::move(values);
            return array;
        }
        deepest = std::max(deepest, *nesting);
    }
    auto members{std::make_shared<FrozenMembers>()};
    members->members_in_text = true;
    members->text_nesting = static_cast<uint16_t>(deepest + 1);
    std::string chunk;
    chunk.reserve(TEXT_CHUNK_SIZE);
    const auto append{[&](std::string_view text) {
        while (!text.empty()) {
            if (chunk.size() == TEXT_CHUNK_SIZE) {
                members->text.push_back(std::move(chunk));
                chunk = std::string{};
                chunk.reserve(TEXT_CHUNK_SIZE);
            }
            const size_t taken{std::min(text.size(), TEXT_CHUNK_SIZE - chunk.size())};
            chunk.append(text.substr(0, taken));
            text.remove_prefix(taken);
        }
    }};
    append("[");
    std::string written;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) append(",");
        if (values[i].m_frozen) {
            // A kept or frozen value's text is already written.
            for (const std::string& text : values[i].m_frozen->text) append(text);
        } else {
            written.clear();
            values[i].WriteTo(written);
            append(written);
        }
        values[i] = UniValue{};
    }
    append("]");
    chunk.shrink_to_fit();
    members->text.push_back(std::move(chunk));
    array.m_frozen = std::move(members);
    return array;
}

namespace {
// The reader keeps ASCII as it is but rewrites overlong UTF-8 and refuses broken UTF-8, so only
// text with a byte above 0x7F needs reading back to know.
bool StringReadsBack(const std::string& text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
    UniValue read;
    return read.Read("\"" + EscapeJsonString(text) + "\"") && read.IsStr() && read.GetStr() == text;
}

bool NumberReadsBack(const std::string& text)
{
    std::string token_text;
    size_t consumed;
    return ReadJsonToken(token_text, consumed, text.data(), text.data() + text.size()) == JsonToken::Number &&
           consumed == text.size() && token_text == text;
}

// Half the reader's limit of open containers: values built in code never come near either.
constexpr size_t MAX_KEPT_DEPTH{256};
static_assert(MAX_KEPT_DEPTH <= std::numeric_limits<uint16_t>::max(), "a kept text's nesting is stored in 16 bits");
} // namespace

std::optional<size_t> UniValue::ReadBackNesting(size_t depth) const
{
    switch (m_type) {
    case VNULL:
    case VBOOL: return 0;
    case VSTR: return StringReadsBack(m_text) ? std::optional<size_t>{0} : std::nullopt;
    case VNUM: return NumberReadsBack(m_text) ? std::optional<size_t>{0} : std::nullopt;
    case VOBJ:
    case VARR: {
        if (m_frozen && m_frozen->members_in_text) {
            // Its text was checked when it was kept; spliced in here, it must still fit the limit.
            if (depth + m_frozen->text_nesting - 1 > MAX_KEPT_DEPTH) return std::nullopt;
            return m_frozen->text_nesting;
        }
        if (depth > MAX_KEPT_DEPTH) return std::nullopt;
        if (m_type == VOBJ && !std::all_of(Keys().begin(), Keys().end(), StringReadsBack)) return std::nullopt;
        size_t deepest{0};
        for (const UniValue& child : Children()) {
            const std::optional<size_t> nesting{child.ReadBackNesting(depth + 1)};
            if (!nesting) return std::nullopt;
            deepest = std::max(deepest, *nesting);
        }
        return deepest + 1;
    }
    }
    return std::nullopt;
}

size_t UniValue::FrozenMembers::TextSize() const
{
    size_t size{0};
    for (const std::string& chunk : text) size += chunk.size();
    return size;
}

void UniValue::FrozenMembers::ReadMembers() const
{
    std::call_once(members_read, [this] {
        std::string whole;
        if (text.size() > 1) {
            whole.reserve(TextSize());
            for (const std::string& chunk : text) whole += chunk;
        }
        UniValue read;
        // Only text checked by KeptAsText is kept, so this is a broken invariant, not bad input.
        if (!read.Read(text.size() > 1 ? whole : text.at(0))) throw std::logic_error{"JSON text kept for a value does not read back"};
        // Made non-const by KeptAsText; filled once, before any reader sees the members.
        auto& self{const_cast<FrozenMembers&>(*this)};
        self.keys = std::move(read.m_keys);
        self.children = std::move(read.m_children);
    });
}

void UniValue::Thaw()
{
    if (!m_frozen) return;
    // Through the accessors: a value kept as text has its members only in the text until read.
    m_keys = Keys();
    m_children = Children();
    m_frozen.reset();
}

void UniValue::SetBool(bool value)
{
    Clear();
    m_type = VBOOL;
    if (value) m_text.push_back('1');
}

void UniValue::SetString(std::string text)
{
    Clear();
    m_type = VSTR;
    m_text = std::move(text);
}

void UniValue::SetArray()
{
    Clear();
    m_type = VARR;
}

void UniValue::SetObject()
{
    Clear();
    m_type = VOBJ;
}

void UniValue::CheckType(VType expected) const
{
    if (m_type != expected) {
        throw type_error{std::string{"JSON value of type "} + UniValueTypeName(m_type) +
                         " is not of expected type " + UniValueTypeName(expected)};
    }
}

void UniValue::PushBack(UniValue value)
{
    CheckType(VARR);
    Thaw();
    m_children.push_back(std::move(value));
}

void UniValue::PushBackAll(const std::vector<UniValue>& values)
{
    CheckType(VARR);
    Thaw();
    m_children.insert(m_children.end(), values.begin(), values.end());
}

void UniValue::AppendKeyValue(std::string key, UniValue value)
{
    CheckType(VOBJ);
    Thaw();
    m_keys.push_back(std::move(key));
    m_children.push_back(std::move(value));
}

void UniValue::SetKeyValue(std::string key, UniValue value)
{
    CheckType(VOBJ);
    Thaw();
    size_t position;
    if (FindKey(key, position)) {
        m_children[position] = std::move(value);
    } else {
        m_keys.push_back(std::move(key));
        m_children.push_back(std::move(value));
    }
}

void UniValue::AppendKeyValues(UniValue other)
{
    CheckType(VOBJ);
    other.CheckType(VOBJ);
    Thaw();
    other.Thaw();
    m_keys.reserve(m_keys.size() + other.m_keys.size());
    m_children.reserve(m_children.size() + other.m_keys.size());
    for (size_t i = 0; i < other.m_keys.size(); ++i) {
        m_keys.push_back(std::move(other.m_keys[i]));
        m_children.push_back(std::move(other.m_children[i]));
    }
}

void UniValue::Reserve(size_t count)
{
    Thaw();
    if (m_type == VOBJ) m_keys.reserve(count);
    m_children.reserve(count);
}

bool UniValue::FindKey(std::string_view key, size_t& position) const
{
    const std::vector<std::string>& keys{Keys()};
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            position = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::operator[](const std::string& key) const
{
    if (m_type != VOBJ) return NullUniValue();
    return FindValue(key);
}

const UniValue& UniValue::operator[](size_t position) const
{
    const std::vector<UniValue>& children{Children()};
    if ((m_type != VOBJ && m_type != VARR) || position >= children.size()) return NullUniValue();
    return children[position];
}

const UniValue& UniValue::FindValue(std::string_view key) const
{
    size_t position;
    if (!FindKey(key, position)) return NullUniValue();
    return Children()[position];
}

bool UniValue::CheckObject(const std::map<std::string, VType>& expected) const
{
    if (m_type != VOBJ) return false;
    for (const auto& [key, type] : expected) {
        size_t position;
        if (!FindKey(key, position) || Children()[position].GetType() != type) return false;
    }
    return true;
}

void UniValue::CopyToMap(std::map<std::string, UniValue>& out) const
{
    if (m_type != VOBJ) return;
    out.clear();
    const std::vector<std::string>& keys{Keys()};
    for (size_t i = 0; i < keys.size(); ++i) {
        out[keys[i]] = Children()[i];
    }
}

const std::vector<std::string>& UniValue::GetKeys() const
{
    CheckType(VOBJ);
    return Keys();
}

const std::vector<UniValue>& UniValue::GetValues() const
{
    if (m_type != VOBJ && m_type != VARR) {
        throw std::runtime_error{"JSON value is not an object or array as expected"};
    }
    return Children();
}

bool UniValue::GetBool() const
{
    CheckType(VBOOL);
    return m_text == "1";
}

const std::string& UniValue::GetStr() const
{
    CheckType(VSTR);
    return m_text;
}

const UniValue& UniValue::GetObj() const
{
    CheckType(VOBJ);
    return *this;
}

const UniValue& UniValue::GetArray() const
{
    CheckType(VARR);
    return *this;
}
