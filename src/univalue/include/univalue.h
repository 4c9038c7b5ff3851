// The node's one in-memory form of JSON: RPC requests and replies, REST answers, settings and
// the client's traffic are trees of UniValue. Numbers stay decimal text until a caller converts.
// A value owns its subtree outright, except a frozen one, whose copies share their members.
// Const members may run on many threads at once; anything that changes a value needs the
// owner's lock or a value confined to one thread.
#ifndef ZELTAR_UNIVALUE_H
#define ZELTAR_UNIVALUE_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

class UniValue
{
public:
    // Fixed 32-bit representation: a stored kind outside the six stays a defined value.
    enum VType : uint32_t { VNULL, VOBJ, VARR, VSTR, VNUM, VBOOL };

    /** Kind mismatch; catching std::runtime_error catches it too. */
    class type_error : public std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    UniValue() = default;
    /** Stores kind and text as given, unchecked: for empty containers and self-formatted numbers. */
    UniValue(VType type, std::string text = {}) : m_type{type}, m_text{std::move(text)} {}

    template <typename Ref, typename T = std::remove_cv_t<std::remove_reference_t<Ref>>,
              std::enable_if_t<std::is_floating_point_v<T> || std::is_same_v<bool, T> ||
                                   std::is_integral_v<T> || std::is_same_v<std::string, T>,
                               bool> = true>
    UniValue(Ref&& value)
    {
        if constexpr (std::is_floating_point_v<T>) {
            SetFloat(value);
        } else if constexpr (std::is_same_v<bool, T>) {
            SetBool(value);
        } else if constexpr (std::is_signed_v<T>) {
            SetInt(static_cast<int64_t>(value));
        } else if constexpr (std::is_integral_v<T>) {
            SetInt(static_cast<uint64_t>(value));
        } else {
            SetString(std::forward<Ref>(value));
        }
    }
    template <size_t N>
    UniValue(const char (&literal)[N]) : m_type{VSTR}, m_text{literal}
    {
    }

    UniValue(const UniValue&) = default;
    UniValue& operator=(const UniValue&) = default;
    // Hand-written so the source is left with its kind and nothing else, whatever the library does.
    UniValue(UniValue&& other) noexcept;
    UniValue& operator=(UniValue&& other) noexcept;
    ~UniValue() = default;

    VType GetType() const { return m_type; }
    bool IsNull() const { return m_type == VNULL; }
    bool IsBool() const { return m_type == VBOOL; }
    bool IsNum() const { return m_type == VNUM; }
    bool IsStr() const { return m_type == VSTR; }
    bool IsArray() const { return m_type == VARR; }
    bool IsObject() const { return m_type == VOBJ; }
    bool IsTrue() const { return m_type == VBOOL && m_text == "1"; }
    bool IsFalse() const { return m_type == VBOOL && m_text != "1"; }
    size_t Size() const { return Children().size(); }
    bool Empty() const { return Children().empty(); }
    const std::string& GetValStr() const { return m_text; }

    void Clear();
    void SetNull() { Clear(); }
    void SetBool(bool value);
    void SetString(std::string text);
    void SetArray();
    void SetObject();

    /** Stores the text as a number when it is exactly one JSON number; otherwise throws, unchanged. */
    void SetNumberText(std::string text);
    void SetInt(uint64_t value);
    void SetInt(int64_t value);
    /** Formats as "%.16g" in the C locale, whatever the process locale. */
    void SetFloat(double value);

    void PushBack(UniValue value);
    void PushBackAll(const std::vector<UniValue>& values);
    void AppendKeyValue(std::string key, UniValue value);
    /** Replaces the value of the first member with this key, or appends when there is none. */
    void SetKeyValue(std::string key, UniValue value);
    /** Appends every member of another object, existing keys included. */
    void AppendKeyValues(UniValue other);
    void Reserve(size_t count);

    /**
     * The same array or object with its members shared by every copy and its compact text written
     * once: a copy costs a reference and a compact write copies the stored text. For a large value
     * served many times unchanged; changing a copy first gives it members of its own.
     */
    static UniValue Frozen(UniValue value);
    /**
     * The same array or object kept only as its compact text, its members read back from it the
     * first time they are asked for: about its text's size instead of several times it. For the
     * parts of a large answer that is written once. A value whose text would not read back exactly
     * (a kind outside the six, a string the reader would rewrite, a malformed number text, nesting
     * the reader refuses) is returned as it is.
     */
    static UniValue KeptAsText(UniValue value);
    /**
     * An array of these values, in order, kept as text like KeptAsText. Each value is written into
     * chunks of TEXT_CHUNK_SIZE and freed before the next, so values and text are never both held
     * whole, and the allocator can reuse what the freed values took. If one of them would not read
     * back exactly, an ordinary array of them.
     */
    static UniValue KeptAsTextArray(std::vector<UniValue> values);
    static constexpr size_t TEXT_CHUNK_SIZE{64 * 1024};

    /** Position of the first member with this key; false when there is none or this is no object. */
    bool FindKey(std::string_view key, size_t& position) const;
    const UniValue& operator[](const std::string& key) const;
    const UniValue& operator[](size_t position) const;
    const UniValue& FindValue(std::string_view key) const;
    /** Whether every listed key is present and its first member has the listed kind. */
    bool CheckObject(const std::map<std::string, VType>& expected) const;
    /** For an object: clears the map and fills it; a later duplicate key wins. Else leaves it. */
    void CopyToMap(std::map<std::string, UniValue>& out) const;

    const std::vector<std::string>& GetKeys() const;
    const std::vector<UniValue>& GetValues() const;
    bool GetBool() const;
    const std::string& GetStr() const;
    const UniValue& GetObj() const;
    const UniValue& GetArray() const;
    void CheckType(VType expected) const;

    /** The whole text as a base-10 integer of type Int: no '+', no space, leading zeros allowed. */
    template <typename Int>
    Int GetInt() const
    {
        static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
        CheckType(VNUM);
        Int result{};
        const char* const end{m_text.data() + m_text.size()};
        const auto [ptr, error]{std::from_chars(m_text.data(), end, result)};
        if (error != std::errc{} || ptr != end) throw std::runtime_error{"JSON integer out of range"};
        return result;
    }
    double GetReal() const;

    /** Parses strict JSON text; false on any fault, leaving a partial value for the caller to drop. */
    bool Read(std::string_view text);
    /** Compact text for width 0, else one member or element a line; never ends with a line feed. */
    std::string Write(unsigned int indent_width = 0, unsigned int indent_level = 0) const;
    /** The length of Write's text for the same arguments, found without writing it. */
    size_t WrittenSize(unsigned int indent_width = 0, unsigned int indent_level = 0) const;
    /** Appends Write's text to out; reserving WrittenSize beforehand makes it one allocation. */
    void WriteTo(std::string& out, unsigned int indent_width = 0, unsigned int indent_level = 0) const;
    /** A range of the compact text: of WritePieces' own text when text is null, else of a stored text. */
    struct TextPiece {
        const std::string* text;
        size_t offset;
        size_t size;
    };
    /**
     * Write's compact text as pieces in order, naming the stored texts of kept and frozen values of
     * at least SHARED_PIECE_MIN_SIZE bytes instead of copying them; everything else is written once
     * into own, reserved to its exact size. For sending a large value without a second copy: the
     * value and own must outlive the pieces.
     */
    void WritePieces(std::string& own, std::vector<TextPiece>& pieces) const;
    // Below this a stored text is copied: a receiver such as libevent spends a 1 KiB chain per piece.
    static constexpr size_t SHARED_PIECE_MIN_SIZE{16 * 1024};
    void WriteArray(unsigned int indent_width, unsigned int indent_level, std::string& out) const;
    void WriteObject(unsigned int indent_width, unsigned int indent_level, std::string& out) const;

private:
    struct FrozenMembers;

    const std::vector<std::string>& Keys() const;
    const std::vector<UniValue>& Children() const;
    /** Takes private copies of frozen members before a change. */
    void Thaw();
    /** The bytes WritePieces writes into its own text for this value. */
    size_t OwnPiecesSize() const;
    void AppendPieces(std::string& own, std::vector<TextPiece>& pieces, size_t& own_start) const;
    /**
     * How deep the compact text nests (0 for a scalar) when Read gives this value back exactly
     * from it, this value standing at the given depth; empty when it would not.
     */
    std::optional<size_t> ReadBackNesting(size_t depth = 1) const;

    VType m_type{VNULL};
    // A string's bytes, a number's decimal text, "1" for true; empty for the other kinds.
    std::string m_text;
    // Object member names; m_keys[i] names m_children[i]. Duplicates are kept, lookups take the first.
    std::vector<std::string> m_keys;
    std::vector<UniValue> m_children;
    // Set for a frozen value, whose own m_keys and m_children then stay empty.
    std::shared_ptr<const FrozenMembers> m_frozen;
};

struct UniValue::FrozenMembers {
    std::vector<std::string> keys;
    std::vector<UniValue> children;
    // The compact text, in chunks that follow one another.
    std::vector<std::string> text;
    // For a value kept as text: keys and children stay empty until ReadMembers fills them once.
    bool members_in_text{false};
    // How deep that text nests (at most the kept-text limit), so a value that takes it in whole
    // knows whether it still reads back. Small, to sit in the padding before the flag.
    uint16_t text_nesting{0};
    mutable std::once_flag members_read;

    size_t TextSize() const;
    void ReadMembers() const;
};

inline const std::vector<std::string>& UniValue::Keys() const
{
    if (!m_frozen) return m_keys;
    if (m_frozen->members_in_text) m_frozen->ReadMembers();
    return m_frozen->keys;
}
inline const std::vector<UniValue>& UniValue::Children() const
{
    if (!m_frozen) return m_children;
    if (m_frozen->members_in_text) m_frozen->ReadMembers();
    return m_frozen->children;
}

/** The name used in type errors; "unknown" for a kind outside the six. */
const char* UniValueTypeName(UniValue::VType type);

/** Copy of the bytes with JSON escapes, without the surrounding quotes. */
std::string EscapeJsonString(std::string_view text);

/** The double of a number text, read in the C locale; empty when rejected or out of range. */
std::optional<double> ParseRealText(const std::string& text);

#endif // ZELTAR_UNIVALUE_H
