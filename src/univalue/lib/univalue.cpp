// The value model: construction, setters, containers, lookups and typed access.
#include <univalue.h>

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
    if (value.m_frozen) return value;
    std::string text{value.Write()};
    UniValue frozen{value.m_type};
    frozen.m_frozen = std::make_shared<const FrozenMembers>(FrozenMembers{std::move(value.m_keys), std::move(value.m_children), std::move(text)});
    return frozen;
}

void UniValue::Thaw()
{
    if (!m_frozen) return;
    m_keys = m_frozen->keys;
    m_children = m_frozen->children;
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
