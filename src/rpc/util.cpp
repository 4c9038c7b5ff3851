/*
 * Declares what an RPC method takes and returns, and turns those definitions into help text,
 * argument checks, result checks and parsed parameters. An RPCMethod checks its definition when it
 * is built; HandleRequest then checks argument count and JSON types, publishes the request through
 * m_req, runs the handler and, with -rpcdoccheck on, compares the result with the documented
 * forms. ArgValue and OptionalArgValue read through m_req, so they work only while a handler runs.
 * Help is built by collecting two-column rows in Sections and aligning them at the end. The
 * parsers further down report bad input by throwing JSON-RPC error objects.
 */
#include <rpc/util.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/system.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <pow.h>
#include <rpc/protocol.h>
#include <rpc/secret_arguments.h>
#include <script/descriptor.h>
#include <script/opcodes.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <map>
#include <set>
#include <source_location>
#include <type_traits>

using tinyformat::FormatToString;

namespace {

// Decides the last column of DescribeArgMap. AMOUNT gives false although its parser also takes a
// string, because a number is valid there too.
bool TakesText(RPCArg::Type type)
{
    return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX;
}

// Name kinds met while checking a definition; a name may be top-level once and never two members.
constexpr uint8_t POSITIONAL{1};
// The kinds are bits so that one name can carry two of them: a top-level argument repeated as an
// also_positional option ends up as POSITIONAL | NAMED, which is 3.
constexpr uint8_t NAMED{2};
constexpr uint8_t NAMED_ONLY{4};

// Ties the JSON type of a literal default to the declared argument type, so DetailMaybeArg can
// hand the default to a handler in place of a sent value. DefaultText and Presence fallbacks hold
// no JSON value and are passed over.
void CheckDefaultType(const RPCArg& arg)
{
    const auto* default_value{std::get_if<RPCArg::Default>(&arg.m_fallback)};
    if (!default_value) return;
    using Type = RPCArg::Type;
    const Type type{arg.m_type};
    switch (default_value->GetType()) {
    // A null default fits every argument type.
    case UniValue::VNULL:
        return;
    case UniValue::VOBJ:
        // Only a plain OBJ may have an object as default; the named-parameter and user-key forms
        // are refused here.
        CHECK_NONFATAL(type == RPCArg::Type::OBJ);
        return;
    case UniValue::VARR:
        CHECK_NONFATAL(type == RPCArg::Type::ARR);
        return;
    case UniValue::VSTR:
        // An amount may default to text or to a number, matching the two forms ParseAmountParam
        // reads.
        CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
        return;
    case UniValue::VNUM:
        CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
        return;
    case UniValue::VBOOL:
        CHECK_NONFATAL(type == RPCArg::Type::BOOL);
        return;
    }
    NonFatalUnreachable();
}

// Runs when a method is constructed, so a clash of names shows as soon as the definition is built,
// not when a caller happens to use the name. Aliases count as full names: "a|b" reserves both "a"
// and "b".
void CheckDefinition(const std::vector<RPCArg>& args)
{
    std::map<std::string, uint8_t> param_types;
    for (const RPCArg& arg : args) {
        for (const std::string& name : util::SplitString(arg.m_names, "|")) {
            // operator[] creates a missing entry as 0, meaning the name has not been seen, and the
            // reference lets the checks and the update below share one lookup.
            uint8_t& param_type{param_types[name]};
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& name : util::SplitString(inner.m_names, "|")) {
                    uint8_t& param_type{param_types[name]};
                    // An option may share its name with an earlier top-level argument only when it
                    // is marked also_positional; otherwise a named call could mean either of the
                    // two.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    // An also_positional option is recorded as NAMED, which still lets a later
                    // top-level argument take the name. NAMED_ONLY blocks that, through the check
                    // in the loop above.
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        CheckDefaultType(arg);
    }
}

} // namespace

// For types without members. The container types are refused so that they must go through the
// constructor that takes the inner list.
RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

// For container types only. The inner list describes array elements, object members or named
// options, depending on the type.
RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

// Returns the name where exactly one is allowed. A name with aliases, such as "a|b", fails the
// check; callers that can accept aliases use PrimaryName.
std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

// The text before the first '|'. Without a '|', find gives npos and substr returns the whole name.
std::string RPCArg::PrimaryName() const
{
    return m_names.substr(0, m_names.find('|'));
}

// True for anything but Presence::REQUIRED: a default value or a default text in the fallback also
// makes the argument omittable.
bool RPCArg::IsOmittable() const
{
    const auto* presence{std::get_if<Presence>(&m_fallback)};
    return !presence || *presence != Presence::REQUIRED;
}

// For a result that applies under a condition, which ToHelpText prints as "Result (cond):". The
// condition must not be empty; a result without one uses the constructors that do not take it.
RPCResult::RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
                     std::vector<RPCResult> inner, RPCResultOptions opts)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional}, m_opts{std::move(opts)},
      m_description{std::move(description)}, m_cond{std::move(cond)}
{
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

RPCResult::RPCResult(std::string cond, Type type, std::string key, std::string description,
                     std::vector<RPCResult> inner, RPCResultOptions opts)
    : RPCResult{std::move(cond), type, std::move(key), false, std::move(description), std::move(inner), std::move(opts)}
{
}

RPCResult::RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner,
                     RPCResultOptions opts)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional}, m_opts{std::move(opts)},
      m_description{std::move(description)}
{
    CheckInnerDoc();
}

RPCResult::RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner,
                     RPCResultOptions opts)
    : RPCResult{type, std::move(key), false, std::move(description), std::move(inner), std::move(opts)}
{
}

// Requires an inner list for arrays, tuples and any-key objects, and forbids it for the other
// types except OBJ. A NUM without members gives false != true and passes; an ARR without members
// gives true != true and fails. CheckValueType relies on this when it indexes m_inner.
void RPCResult::CheckInnerDoc() const
{
    // An OBJ may go either way: with no members it documents the empty object, shown as {}.
    if (m_type == Type::OBJ) return;
    const bool inner_needed{m_type == Type::ARR || m_type == Type::OBJ_ANY_KEYS || m_type == Type::ARR_TUPLE};
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples, RPCMethodImpl handler)
    : m_name{std::move(name)}, m_handler{std::move(handler)}, m_description{std::move(description)},
      m_args{std::move(args)}, m_results{std::move(results)}, m_examples{std::move(examples)}
{
    CheckDefinition(m_args);
}

// Leaves the handler default-constructed, for definitions used for their names, help and argument
// descriptions.
RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples)
    : RPCMethod{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples),
                RPCMethodImpl{}}
{
}

// Finds the position of a top-level argument by its exact name. GetName is called on each argument
// up to the match, so those must have a single name, and an unknown key fails the check instead of
// returning an index past the end.
size_t RPCMethod::GetParamIndex(std::string_view key) const
{
    auto it{m_args.begin()};
    while (it != m_args.end() && it->GetName() != key) ++it;
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(it - m_args.begin());
}

// The minimum is the position of the last required argument, since arguments before it cannot be
// left out of a positional call. With required, optional, required, optional, the backward scan
// stops at i = 3, so 3 or 4 arguments are accepted and 2 are not.
bool RPCMethod::AcceptsArgCount(size_t count) const
{
    size_t required{0};
    // Counts down from size() to 1 and reads i - 1, because an unsigned index could not go below
    // zero to end the loop.
    for (size_t i{m_args.size()}; i > 0; --i) {
        if (!m_args[i - 1].IsOmittable()) {
            required = i;
            break;
        }
    }
    return required <= count && count <= m_args.size();
}

// Names keep their '|' aliases unsplit. The flag is true for members of an options object; they
// are listed before the object itself, which follows with false.
std::vector<std::pair<std::string, bool>> RPCMethod::ListArgNames() const
{
    std::vector<std::pair<std::string, bool>> names;
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

namespace {
// Looks through nested members as well, so a secret deep inside an object or array argument marks
// the whole argument.
bool HoldsSecret(const RPCArg& arg)
{
    return arg.m_opts.secret || std::ranges::any_of(arg.m_inner, HoldsSecret);
}
} // namespace

bool RPCMethod::TakesSecret() const
{
    return std::ranges::any_of(m_args, HoldsSecret);
}

// Builds one row per name: method, zero-based position, name, and whether the argument is text.
// Aliases get rows of their own with the same position.
UniValue RPCMethod::DescribeArgMap() const
{
    UniValue rows{UniValue::VARR};
    const auto add_row{[&](size_t position, const std::string& name, RPCArg::Type type) {
        UniValue row{UniValue::VARR};
        row.PushBack(m_name);
        row.PushBack(static_cast<uint64_t>(position));
        row.PushBack(name);
        row.PushBack(TakesText(type));
        rows.PushBack(std::move(row));
    }};
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        for (const std::string& name : util::SplitString(arg.m_names, "|")) {
            add_row(i, name, arg.m_type);
            if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
            for (const RPCArg& inner : arg.m_inner) {
                // Options carry the position of the object that holds them, not one of their own,
                // but the text flag comes from the option's own type.
                for (const std::string& inner_name : util::SplitString(inner.m_names, "|")) add_row(i, inner_name, inner.m_type);
            }
        }
    }
    return rows;
}

// Help text generation

namespace {

bool DocCheckEnabled()
{
    return globalArgs.GetOptionBoolOr("-rpcdoccheck", false);
}

/** "[" + each element form followed by "," + "...]": the array form in summary lines and layouts. */
std::string ArrayForm(const std::vector<RPCArg>& inner, bool oneline)
{
    // An element shown as "txid" with its quotes gives ["txid",...]: the comma after each element
    // also stands before the closing dots.
    std::string text{"["};
    for (const RPCArg& element : inner) text += element.ToString(oneline) + ",";
    return text + "...]";
}

/** A layout's closing "..." replaces nothing; otherwise the last line's separator goes. */
void DropLastSeparator(Sections& sections)
{
    std::string& left{sections.m_entries.back().m_left};
    if (!left.empty()) left.pop_back();
}

/** An elision with empty text hides its line, so some elision in the list must say what is left out. */
bool elision_has_description(const std::vector<RPCResult>& inner)
{
    const bool any_elision{std::any_of(inner.begin(), inner.end(), [](const RPCResult& r) { return r.m_opts.elision_text.has_value(); })};
    // Passes when there is no elision at all, or when at least one has visible text. Otherwise the
    // help would leave out lines without a trace.
    return !any_elision || std::any_of(inner.begin(), inner.end(), [](const RPCResult& r) {
        return r.m_opts.elision_text.has_value() && !r.m_opts.elision_text->empty();
    });
}

} // namespace

// Gives the form used in the summary line and for array elements. A oneline_description replaces
// the generated form only when oneline is set; the multi-line layout ignores it.
std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // A quoted one-line form promises a text argument; a number shown in quotes misleads callers.
        if (m_opts.oneline_description.front() == '"' && m_type != Type::STR && m_type != Type::STR_HEX && DocCheckEnabled()) {
            throw std::runtime_error{FormatInternalBugMessage(
                FormatToString("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names, m_opts.oneline_description),
                std::source_location::current())};
        }
        return m_opts.oneline_description;
    }
    switch (m_type) {
    case Type::STR:
    case Type::STR_HEX:
        // Only the primary name is shown. The quotes tell the caller that the value is a JSON
        // string, while numbers, booleans, amounts and ranges appear bare.
        return "\"" + PrimaryName() + "\"";
    case Type::NUM:
    case Type::BOOL:
    case Type::AMOUNT:
    case Type::RANGE:
        return PrimaryName();
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        std::string members;
        for (const RPCArg& member : m_inner) {
            if (!members.empty()) members += ",";
            members += member.ToStringObj(oneline);
        }
        // Members n (NUM) and b (BOOL) give {"n":n,"b":bool} for a plain object. The other two
        // object kinds end in ,...} because more keys may be given than are shown.
        return "{" + members + (m_type == Type::OBJ ? "}" : ",...}");
    }
    case Type::ARR:
        return ArrayForm(m_inner, oneline);
    }
    NonFatalUnreachable();
}

// Gives the form of an object member, where the key is shown by name and the value by a
// placeholder for its type. One-line output leaves out the space after the colon.
std::string RPCArg::ToStringObj(bool oneline) const
{
    const std::string key{"\"" + PrimaryName() + (oneline ? "\":" : "\": ")};
    switch (m_type) {
    case Type::STR:
        return key + "\"str\"";
    case Type::STR_HEX:
        return key + "\"hex\"";
    case Type::NUM:
        return key + "n";
    case Type::BOOL:
        return key + "bool";
    case Type::AMOUNT:
        return key + "amount";
    case Type::RANGE:
        return key + "n or [n,n]";
    case Type::ARR:
        return key + ArrayForm(m_inner, oneline);
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // A nested object has no short form here. AddArg expands such members itself, so only the
        // summary line can reach this, and an object argument that contains another object
        // therefore needs its own oneline_description.
        break;
    }
    NonFatalUnreachable();
}

// Builds the bracketed type and presence followed by the description, for example "(numeric,
// optional, default=6) text" for a NUM with default 6.
std::string RPCArg::ToHelpDescription(bool is_named) const
{
    std::string text{"("};
    if (!m_opts.type_text.empty()) {
        // type_text holds two strings: the second replaces the type word here and the first
        // replaces the value in AddArg. at() throws if only one was given.
        text += m_opts.type_text.at(1);
    } else {
        switch (m_type) {
        case Type::OBJ:
        case Type::OBJ_NAMED_PARAMS:
        case Type::OBJ_USER_KEYS:
            text += "json object";
            break;
        case Type::ARR:
            text += "json array";
            break;
        case Type::STR:
        case Type::STR_HEX:
            text += "string";
            break;
        case Type::NUM:
            text += "numeric";
            break;
        case Type::AMOUNT:
            text += "numeric or string";
            break;
        case Type::RANGE:
            text += "numeric or array";
            break;
        case Type::BOOL:
            text += "boolean";
            break;
        }
    }
    // The order matters: std::get<Presence> below throws unless the fallback holds a Presence, so
    // the two default forms must be ruled out first.
    if (const auto* default_text{std::get_if<DefaultText>(&m_fallback)}) {
        text += ", optional, default=" + *default_text;
    } else if (const auto* default_value{std::get_if<Default>(&m_fallback)}) {
        text += ", optional, default=" + default_value->Write();
    } else if (std::get<Presence>(m_fallback) == Presence::REQUIRED) {
        text += ", required";
    } else if (is_named) {
        text += ", optional";
    }
    text += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) text += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) text += " " + m_description;
    return text;
}

// The widest left text is tracked while rows arrive, so ToString can align all of them without a
// pass of its own. Rows pushed straight into m_entries would be missed.
void Sections::AddEntry(HelpSection entry)
{
    m_left_width = std::max(m_left_width, entry.m_left.size());
    m_entries.push_back(std::move(entry));
}

// Adds the JSON layout of an argument, recursing two spaces deeper for each nested object or
// array. At top level the description and the trailing comma are left out: RPCMethod::ToString has
// already added a numbered row with the description, and nothing follows the value.
void Sections::AddArg(const RPCArg& arg, int indent, OuterType outer)
{
    using Type = RPCArg::Type;
    const std::string pad(indent, ' ');
    const std::string pad2(indent + 2, ' ');
    const bool named{outer == OuterType::IN_OBJECT};
    // Object members are shown by their one exact name: an alias there is a definition bug.
    const std::string key{named ? "\"" + arg.GetName() + "\": " : ""};
    const std::string separator{outer == OuterType::TOP_LEVEL ? "" : ","};
    const std::string right{outer == OuterType::TOP_LEVEL ? "" : arg.ToHelpDescription(named)};
    switch (arg.m_type) {
    case Type::STR:
    case Type::NUM:
    case Type::BOOL:
    case Type::OBJ_NAMED_PARAMS:
    case Type::AMOUNT:
    case Type::STR_HEX:
    case Type::RANGE: {
        // A plain top-level value needs no layout, since its numbered row says everything. The
        // same holds for an options object, whose members are listed under Named Arguments.
        if (outer == OuterType::TOP_LEVEL) return;
        std::string left{pad};
        if (named && !arg.m_opts.type_text.empty()) {
            // The custom value text replaces only the part after the key, so the key is put in
            // front of it here, whereas ToStringObj includes the key itself.
            left += key + arg.m_opts.type_text.at(0);
        } else {
            left += named ? arg.ToStringObj(false) : arg.ToString(false);
        }
        AddEntry({left + ",", right});
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS:
        AddEntry({pad + key + "{", right});
        for (const RPCArg& member : arg.m_inner) AddArg(member, indent + 2, OuterType::IN_OBJECT);
        // The dots stand for further keys chosen by the caller; a plain object has a fixed set and
        // gets none.
        if (arg.m_type == Type::OBJ_USER_KEYS) AddEntry({pad2 + "...", ""});
        AddEntry({pad + "}" + separator, ""});
        return;
    case Type::ARR:
        AddEntry({pad + key + "[", right});
        for (const RPCArg& element : arg.m_inner) AddArg(element, indent + 2, OuterType::IN_ARRAY);
        AddEntry({pad2 + "...", ""});
        AddEntry({pad + "]" + separator, ""});
        return;
    }
}

// Lays out the rows in two columns. The right one starts four characters after the widest left
// text: with a widest left of 10, descriptions start at column 14, counted from zero.
std::string Sections::ToString() const
{
    const size_t width{m_left_width + 4};
    std::string text;
    for (const HelpSection& s : m_entries) {
        // A line break on the left would upset the alignment, because the padding is computed from
        // the length of the whole left text.
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        // Rows without a description are written unpadded, which keeps trailing spaces out of the
        // help.
        if (s.m_right.empty()) {
            text += s.m_left + "\n";
            continue;
        }
        std::string left{s.m_left};
        left.resize(width, ' ');
        text += left;
        // Continuation lines start under the right column; their own leading spaces are dropped.
        size_t start{0};
        size_t stop{s.m_right.find('\n')};
        while (true) {
            text.append(s.m_right, start, stop == std::string::npos ? std::string::npos : stop - start);
            if (stop == std::string::npos) break;
            text += "\n" + std::string(width, ' ');
            start = s.m_right.find_first_not_of(' ', stop + 1);
            if (start == std::string::npos) break;
            stop = s.m_right.find('\n', start + 1);
        }
        text += "\n";
    }
    return text;
}

// Adds the rows for one documented result, recursing for containers. The key appears only inside
// an object; the separator appears everywhere but at top level, and DropLastSeparator later takes
// it off the final member where a list is closed.
void RPCResult::ToSections(Sections& sections, OuterType outer, int indent) const
{
    const std::string pad(indent, ' ');
    const std::string pad2(indent + 2, ' ');
    const std::string separator{outer == OuterType::TOP_LEVEL ? "" : ","};
    const std::string key{outer == OuterType::IN_OBJECT ? "\"" + m_key + "\" : " : ""};
    const auto describe{[&](const std::string& word) {
        return "(" + word + (m_optional ? ", optional" : "") + ")" + (m_description.empty() ? "" : " " + m_description);
    }};

    // An elision text takes the place of the whole entry, members included. If the text is empty
    // the entry vanishes, and the container's elision_has_description check then requires another
    // elision that explains the gap.
    if (m_opts.elision_text) {
        if (!m_opts.elision_text->empty()) sections.AddEntry({pad + "..." + separator, *m_opts.elision_text});
        return;
    }
    switch (m_type) {
    case Type::STR:
        sections.AddEntry({pad + key + "\"str\"" + separator, describe("string")});
        return;
    case Type::STR_HEX:
        sections.AddEntry({pad + key + "\"hex\"" + separator, describe("string")});
        return;
    case Type::NUM:
    case Type::AMOUNT:
        sections.AddEntry({pad + key + "n" + separator, describe("numeric")});
        return;
    case Type::TIMESTAMP:
        sections.AddEntry({pad + key + "xxx" + separator, describe("numeric")});
        return;
    case Type::BOOL:
        sections.AddEntry({pad + key + "true|false" + separator, describe("boolean")});
        return;
    case Type::NULL_VALUE:
        sections.AddEntry({pad + "null" + separator, describe("json null")});
        return;
    case Type::ELISION:
        sections.AddEntry({pad + "..." + separator, m_description});
        return;
    case Type::ANY:
        sections.AddEntry({pad + key + "any" + separator, describe("any")});
        return;
    case Type::UNDOCUMENTED:
        // Undocumented results are skipped by ToHelpText before they get here, so one that arrives
        // is nested and ends in the unreachable check.
        break;
    case Type::ARR:
    case Type::ARR_TUPLE:
        sections.AddEntry({pad + key + "[", describe("json array")});
        for (const RPCResult& element : m_inner) element.ToSections(sections, OuterType::IN_ARRAY, indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        CHECK_NONFATAL(elision_has_description(m_inner));
        // An array of open length closes with "...", so the comma of the last element stays. A
        // tuple, or an array whose last entry is already an elision, ends there and loses that
        // comma, as valid JSON would have it.
        if (m_type == Type::ARR && m_inner.back().m_type != Type::ELISION) {
            sections.AddEntry({pad2 + "...", ""});
        } else {
            DropLastSeparator(sections);
        }
        sections.AddEntry({pad + "]" + separator, ""});
        return;
    case Type::OBJ:
    case Type::OBJ_ANY_KEYS:
        // CheckInnerDoc lets only OBJ be without members, so an any-key object does not take this
        // branch.
        if (m_inner.empty()) {
            sections.AddEntry({pad + key + "{}", describe("empty JSON object")});
            return;
        }
        CHECK_NONFATAL(elision_has_description(m_inner));
        sections.AddEntry({pad + key + "{", describe("json object")});
        for (const RPCResult& member : m_inner) member.ToSections(sections, OuterType::IN_OBJECT, indent + 2);
        if (m_type == Type::OBJ_ANY_KEYS && m_inner.back().m_type != Type::ELISION) {
            sections.AddEntry({pad2 + "...", ""});
        } else {
            DropLastSeparator(sections);
        }
        sections.AddEntry({pad + "}" + separator, ""});
        return;
    }
    NonFatalUnreachable();
}

// Each documented alternative gets its own Sections, so the column width of one result does not
// affect the next.
std::string RPCResults::ToHelpText() const
{
    std::string text;
    for (const RPCResult& result : m_results) {
        if (result.m_type == RPCResult::Type::UNDOCUMENTED) continue;
        text += result.m_cond.empty() ? "\nResult:\n" : "\nResult (" + result.m_cond + "):\n";
        Sections sections;
        result.ToSections(sections, OuterType::TOP_LEVEL, 0);
        text += sections.ToString();
    }
    return text;
}

std::string RPCExamples::ToHelpText() const
{
    return m_examples.empty() ? std::string{} : "\nExamples:\n" + m_examples;
}

// Produces the full help: summary line, description, arguments, named arguments, results and
// examples. HandleRequest throws this text for a help call and for a wrong number of arguments.
std::string RPCMethod::ToString() const
{
    std::string text{m_name};
    bool parenthesis_open{false};
    for (const RPCArg& arg : m_args) {
        // A hidden argument ends the list, so those after it are not shown either; hidden
        // arguments therefore belong at the end.
        if (arg.m_opts.hidden_in_help) break;
        text += " ";
        // Parentheses surround runs of omittable arguments. With a and c required and b and d
        // omittable, the line reads "name a ( b ) c ( d )"; the last one is closed after the loop.
        if (arg.IsOmittable() && !parenthesis_open) {
            text += "( ";
            parenthesis_open = true;
        } else if (!arg.IsOmittable() && parenthesis_open) {
            text += ") ";
            parenthesis_open = false;
        }
        text += arg.ToString(/*oneline=*/true);
    }
    if (parenthesis_open) text += " )";

    CHECK_NONFATAL(!m_description.starts_with('\n'));
    text += "\n\n" + std::string{util::TrimStringView(m_description)} + "\n";

    Sections arguments;
    Sections named_arguments;
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        if (arg.m_opts.hidden_in_help) break;
        // Numbering starts at 1 for readers, while GetParamIndex and DescribeArgMap count from 0.
        // The same one-based position appears in the wrong-type message of HandleRequest.
        arguments.AddEntry({std::to_string(i + 1) + ". " + arg.PrimaryName(), arg.ToHelpDescription(/*is_named=*/true)});
        arguments.AddArg(arg);
        if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
        for (const RPCArg& member : arg.m_inner) {
            named_arguments.AddEntry({member.PrimaryName(), member.ToHelpDescription(/*is_named=*/true)});
            named_arguments.AddArg(member);
        }
    }
    if (!arguments.m_entries.empty()) text += "\nArguments:\n" + arguments.ToString();
    if (!named_arguments.m_entries.empty()) text += "\nNamed Arguments:\n" + named_arguments.ToString();
    text += m_results.ToHelpText();
    text += m_examples.ToHelpText();
    return text;
}

namespace {

// Views, not strings: definitions built during static initialisation (the control commands) use them.
constexpr std::string_view CURL_PREFIX{R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": ")"};
// Closes the JSON object and the shell quote opened by the prefix. The prefix ends inside the
// method string, so the callers add the method name and its closing quote.
constexpr std::string_view CURL_SUFFIX{"}' -H 'content-type: application/json' http://127.0.0.1:1617/\n"};

} // namespace

std::string HelpCliCommand(const std::string& method, const std::string& args)
{
    return "> zeltar-cli " + method + " " + args + "\n";
}

// Strings are written bare and other values as JSON. A value containing a space or a quote is
// shell-quoted, so JSON text with string members reaches the command as one argument.
std::string HelpNamedCliCommand(const std::string& method, const NamedExampleArgs& args)
{
    std::string line{"> zeltar-cli -named " + method};
    for (const auto& [name, value] : args) {
        std::string value_text{value.IsStr() ? value.GetStr() : value.Write()};
        if (value_text.find_first_of(" \"'") != std::string::npos) value_text = ShellQuote(value_text); // an apostrophe becomes '\''
        line += " " + name + "=" + value_text;
    }
    return line + "\n";
}

// args is placed between the brackets as it stands, so it must already be a comma-separated list
// of JSON values with its strings quoted.
std::string HelpCurlCommand(const std::string& method, const std::string& args)
{
    return std::string{CURL_PREFIX} + method + R"(", "params": [)" + args + "]" + std::string{CURL_SUFFIX};
}

// Builds params as a JSON object, so names and values are escaped by the JSON writer and not by
// the caller.
std::string HelpNamedCurlCommand(const std::string& method, const NamedExampleArgs& args)
{
    UniValue params{UniValue::VOBJ};
    for (const auto& [name, value] : args) params.SetKeyValue(name, value);
    return std::string{CURL_PREFIX} + method + R"(", "params": )" + params.Write() + std::string{CURL_SUFFIX};
}

// Guards the plain ArgValue forms: a required or defaulted argument has a value by the time the
// handler runs. An argument that may really be absent must be read with OptionalArgValue.
void CheckRequiredOrDefault(const RPCArg& param)
{
    const auto* presence{std::get_if<RPCArg::Presence>(&param.m_fallback)};
    const bool required{presence && *presence == RPCArg::Presence::REQUIRED};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

// The common path behind all argument getters. Returns the sent value, else the literal default,
// else null. The pointer refers to the request or to the definition, so it must not outlive them.
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i)
{
    CHECK_NONFATAL(i < params.size());
    // The request is set only while HandleRequest runs the handler, so using a getter outside it
    // fails here.
    CHECK_NONFATAL(req);
    // A call may send fewer values than are declared, so this counts on a position past the end
    // reading as null. A null sent explicitly is treated just like an omitted argument.
    const UniValue& arg{req->params[i]};
    const RPCArg& param{params[i]};
    // The definition is checked before the value is looked at, so a getter that does not fit its
    // argument fails on every call, not only when the caller omits the value.
    if (check) check(param);
    if (!arg.IsNull()) return &arg;
    if (const auto* default_value{std::get_if<RPCArg::Default>(&param.m_fallback)}) return default_value;
    return nullptr;
}

namespace {

template <typename R, typename Convert>
R RequiredArg(const RPCMethod& method, size_t i, Convert convert)
{
    const UniValue* maybe_arg{DetailMaybeArg(CheckRequiredOrDefault, method.m_args, method.m_req, i)};
    // Fails when a REQUIRED argument was sent as null and its type check let that through, as
    // happens for AMOUNT and RANGE or with no_type_check.
    CHECK_NONFATAL(maybe_arg);
    return convert(*maybe_arg);
}

// Gives nullopt only when there is neither a value nor a literal default; a Default in the
// definition is converted and returned as if it had been sent.
template <typename R, typename Convert>
std::optional<R> OptionalArg(const RPCMethod& method, size_t i, Convert convert)
{
    const UniValue* maybe_arg{DetailMaybeArg(nullptr, method.m_args, method.m_req, i)};
    if (!maybe_arg) return std::nullopt;
    return convert(*maybe_arg);
}

} // namespace

template <>
const UniValue& RPCMethod::ArgValue<const UniValue&>(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(CheckRequiredOrDefault, m_args, m_req, i)};
    CHECK_NONFATAL(maybe_arg);
    return *maybe_arg;
}
template <>
bool RPCMethod::ArgValue<bool>(size_t i) const
{
    return RequiredArg<bool>(*this, i, [](const UniValue& v) { return v.GetBool(); });
}
template <>
std::string_view RPCMethod::ArgValue<std::string_view>(size_t i) const
{
    // The view owns no text, so it is usable only as long as the request or the definition that
    // holds the string.
    return RequiredArg<std::string_view>(*this, i, [](const UniValue& v) { return std::string_view{v.GetStr()}; });
}
template <>
uint64_t RPCMethod::ArgValue<uint64_t>(size_t i) const
{
    return RequiredArg<uint64_t>(*this, i, [](const UniValue& v) { return v.GetInt<uint64_t>(); });
}
template <>
int RPCMethod::ArgValue<int>(size_t i) const
{
    return RequiredArg<int>(*this, i, [](const UniValue& v) { return v.GetInt<int>(); });
}
template <>
unsigned int RPCMethod::ArgValue<unsigned int>(size_t i) const
{
    return RequiredArg<unsigned int>(*this, i, [](const UniValue& v) { return v.GetInt<unsigned int>(); });
}
// Needs no wrapper: the pointer itself says whether there is a value, with null for none.
template <>
const UniValue* RPCMethod::OptionalArgValue<const UniValue*>(size_t i) const
{
    return DetailMaybeArg(nullptr, m_args, m_req, i);
}
template <>
std::optional<double> RPCMethod::OptionalArgValue<double>(size_t i) const
{
    return OptionalArg<double>(*this, i, [](const UniValue& v) { return v.GetReal(); });
}
template <>
std::optional<bool> RPCMethod::OptionalArgValue<bool>(size_t i) const
{
    return OptionalArg<bool>(*this, i, [](const UniValue& v) { return v.GetBool(); });
}
template <>
std::optional<std::string_view> RPCMethod::OptionalArgValue<std::string_view>(size_t i) const
{
    return OptionalArg<std::string_view>(*this, i, [](const UniValue& v) { return std::string_view{v.GetStr()}; });
}
template <>
std::optional<int64_t> RPCMethod::OptionalArgValue<int64_t>(size_t i) const
{
    return OptionalArg<int64_t>(*this, i, [](const UniValue& v) { return v.GetInt<int64_t>(); });
}

// Request and result checks

std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    // nullopt means that this step accepts whatever type arrives. The switch has no default label,
    // so a compiler can warn when a new type is left out.
    switch (type) {
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::VSTR;
    case Type::NUM:
        return UniValue::VNUM;
    case Type::AMOUNT:
    case Type::RANGE:
        // A number or a text, and a number or an array: their parsers check them.
        return std::nullopt;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return UniValue::VOBJ;
    case Type::ARR:
        return UniValue::VARR;
    }
    NonFatalUnreachable();
}

// The counterpart for results. Unlike for arguments, an AMOUNT must be a number here: amounts may
// be sent as text but are returned as numbers.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::UNDOCUMENTED:
    case Type::ELISION:
    case Type::ANY:
        return std::nullopt;
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::VSTR;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::TIMESTAMP:
        return UniValue::VNUM;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::NULL_VALUE:
        return UniValue::VNULL;
    case Type::OBJ:
    case Type::OBJ_ANY_KEYS:
        return UniValue::VOBJ;
    case Type::ARR:
    case Type::ARR_TUPLE:
        return UniValue::VARR;
    }
    NonFatalUnreachable();
}

// Returns JSON true for a match or a string explaining the mismatch, so callers test IsTrue(), not
// truthiness. Only the outer type is compared; members of objects and elements of arrays are left
// to the handler.
UniValue RPCArg::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    // Null counts as omitted, which lets a positional call skip an optional argument in the middle
    // by sending null.
    if (IsOmittable() && value.IsNull()) return true;
    const std::optional<UniValue::VType> expected{ExpectedType(m_type)};
    if (!expected || value.GetType() == *expected) return true;
    return FormatToString("JSON value of type %s is not of expected type %s", UniValueTypeName(value.GetType()),
                          UniValueTypeName(*expected));
}

// Returns true, a string for a wrong type at this level, or an object that maps each bad index or
// key to its own explanation. Since the explanations nest in the same way, the output shows the
// path to a deep mismatch.
UniValue RPCResult::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    const std::optional<UniValue::VType> expected{ExpectedType(m_type)};
    if (!expected) return true;
    if (value.GetType() != *expected) {
        return FormatToString("returned type is %s, but declared as %s in doc", UniValueTypeName(value.GetType()),
                              UniValueTypeName(*expected));
    }
    UniValue errors{UniValue::VOBJ};
    if (m_type == Type::ARR || m_type == Type::ARR_TUPLE) {
        const std::vector<UniValue>& elements{value.GetValues()};
        for (size_t i{0}; i < elements.size(); ++i) {
            // Elements past the documented ones repeat the last description.
            UniValue match{m_inner.at(std::min(i, m_inner.size() - 1)).CheckValueType(elements[i])};
            if (!match.IsTrue()) errors.SetKeyValue(FormatToString("%d", i), std::move(match));
        }
    } else if (m_type == Type::OBJ || m_type == Type::OBJ_ANY_KEYS) {
        // An object documented with a leading elision has members that are described elsewhere, so
        // they are not compared.
        if (!m_inner.empty() && m_inner.front().m_type == Type::ELISION) return true;
        const std::vector<std::string>& keys{value.GetKeys()};
        const std::vector<UniValue>& values{value.GetValues()};
        if (m_type == Type::OBJ_ANY_KEYS) {
            for (size_t i{0}; i < keys.size(); ++i) {
                // Keys are free in this form, so every value is held against the first inner
                // description alone.
                UniValue match{m_inner.front().CheckValueType(values[i])};
                if (!match.IsTrue()) errors.SetKeyValue(keys[i], std::move(match));
            }
        } else {
            std::set<std::string> documented;
            for (const RPCResult& member : m_inner) documented.insert(member.m_key);
            // Going through a set reports an undocumented key once even if the result holds it
            // twice, and in sorted order.
            for (const std::string& key : std::set<std::string>{keys.begin(), keys.end()}) {
                if (!documented.contains(key)) errors.SetKeyValue(key, "key returned that was not in doc");
            }
            for (const RPCResult& member : m_inner) {
                size_t position;
                if (!value.FindKey(member.m_key, position)) {
                    // Only absence is excused by m_optional. A key that is present but null goes
                    // on to the type check below and must match its declared type.
                    if (!member.m_optional) errors.SetKeyValue(member.m_key, "key missing, despite not being optional in doc");
                    continue;
                }
                UniValue match{member.CheckValueType(values[position])};
                if (!match.IsTrue()) errors.SetKeyValue(member.m_key, std::move(match));
            }
        }
    }
    if (errors.Empty()) return true;
    return errors;
}

namespace {
/** The error the server makes of a failed call, when the error echoes a text given for a secret argument of the method. */
std::optional<UniValue> HideSecrets(const RPCMethod& method, const UniValue& error, const JSONRPCRequest& request)
{
    // Methods without secret arguments leave before the request is searched, and their errors pass
    // on unchanged.
    if (!method.TakesSecret()) return std::nullopt;
    UniValue hidden{HideSecretArgumentTextsInError(error, FindSecretArgumentTexts(method.m_args, request.params))};
    // An unchanged message means nothing was hidden; nullopt then tells HandleRequest to rethrow
    // the original exception with its own type.
    if (hidden["message"].GetValStr() == error["message"].GetValStr()) return std::nullopt;
    return hidden;
}
} // namespace

// Entry point for a call. The steps depend on their order: the count check comes before the type
// checks, and both before the handler, which may then assume that the outer JSON types fit the
// definition.
UniValue RPCMethod::HandleRequest(const JSONRPCRequest& request) const
{
    // Answered before the count check, because a request for the argument map carries no real
    // parameters.
    if (request.mode == JSONRPCRequest::LIST_ARGS) return DescribeArgMap();
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(request.params.Size())) throw HelpResult{ToString()};

    // Every mistyped parameter is reported at once, so a caller fixes the call in one go.
    UniValue mismatches{UniValue::VOBJ};
    // Runs over the declared arguments, not the sent ones, so a required argument sent as null is
    // reported as well when its type is fixed.
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        UniValue match{arg.CheckValueType(request.params[i])};
        if (!match.IsTrue()) mismatches.SetKeyValue(FormatToString("Position %s (%s)", i + 1, arg.m_names), std::move(match));
    }
    if (!mismatches.Empty()) throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, FormatToString("Wrong type passed:\n%s", mismatches.Write(4)));

    // The getters have no request parameter and read this member, so one method object serves one
    // call at a time. The check catches a nested call on the same object, which would swap the
    // request under the running handler.
    CHECK_NONFATAL(m_req == nullptr);
    m_req = &request;
    UniValue result;
    try {
        result = m_handler(*this, request);
    } catch (const HelpResult&) {
        throw;
    } catch (const UniValue& error) {
        // The changed error is thrown as a new object; a bare throw keeps the original when no
        // secret text was found in the message.
        if (auto hidden{HideSecrets(*this, error, request)}) throw *std::move(hidden);
        throw;
    } catch (const UniValue::type_error& e) {
        // Hidden, these become the errors the server would have made of them.
        if (auto hidden{HideSecrets(*this, MakeJSONRPCErrorObject(RPC_TYPE_ERROR, e.what()), request)}) throw *std::move(hidden);
        throw;
    } catch (const std::exception& e) {
        // Other exceptions are compared using RPC_MISC_ERROR, whereas a type error above keeps
        // RPC_TYPE_ERROR, so the caller sees the same code whether or not text was hidden.
        if (auto hidden{HideSecrets(*this, MakeJSONRPCErrorObject(RPC_MISC_ERROR, e.what()), request)}) throw *std::move(hidden);
        throw;
    }
    // After a normal return, a getter called outside a handler trips the check in DetailMaybeArg
    // and does not read a request that may be gone.
    m_req = nullptr;

    if (DocCheckEnabled()) {
        UniValue mismatch{UniValue::VARR};
        for (const RPCResult& documented : m_results.m_results) {
            UniValue match{documented.CheckValueType(result)};
            if (match.IsTrue()) {
                // Null marks success here: one matching alternative is enough and drops the
                // mismatches gathered so far. An array that is still empty after the loop means
                // that no result was documented at all.
                mismatch.SetNull();
                break;
            }
            mismatch.PushBack(std::move(match));
        }
        if (!mismatch.IsNull()) {
            // A single alternative is printed without the surrounding array; with several, the
            // explanations are listed in the order of the documented results.
            const std::string explanation{mismatch.Empty()     ? std::string{"no possible results defined"}
                                          : mismatch.Size() == 1 ? mismatch[0].Write(4)
                                                                 : mismatch.Write(4)};
            throw std::runtime_error{FormatInternalBugMessage(
                FormatToString("RPC call \"%s\" returned incorrect type:\n%s", m_name, explanation), std::source_location::current())};
        }
    }
    return result;
}

// Parameter parsers

namespace {

// Marked noreturn so that the parsers can call it as the last step of a failing branch without a
// return after it.
[[noreturn]] void ThrowRPCError(int32_t code, const std::string& message)
{
    throw MakeJSONRPCErrorObject(code, message);
}

constexpr size_t HASH_HEX_LENGTH{64};
// Ends must stay below 2^31 = 2147483648, so the greatest position is 2147483647, which still fits
// the int that Expand receives.
constexpr int64_t RANGE_END_LIMIT{int64_t{1} << 31};
constexpr int64_t RANGE_SIZE_LIMIT{1'000'000};

} // namespace

// The length is checked before the digits, so a hash that is cut short gets a message with its
// actual length and not a general complaint about hexadecimal.
uint256 ParseHashParam(const UniValue& value, std::string_view name)
{
    const std::string& text{value.GetStr()};
    if (text.size() != HASH_HEX_LENGTH) {
        ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("%s must be of length %d (not %d, for '%s')", name, HASH_HEX_LENGTH, text.size(), text));
    }
    const std::optional<uint256> hash{uint256::FromHex(text)};
    if (!hash) ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("%s must be hexadecimal string (not '%s')", name, text));
    return *hash;
}

// A missing key is read as null and handed on, so it is refused by ParseHashParam and the key
// serves as the name in messages.
uint256 ParseHashField(const UniValue& object, std::string_view key)
{
    return ParseHashParam(object.FindValue(key), key);
}

std::vector<unsigned char> ParseHexParam(const UniValue& value, std::string_view name)
{
    // A value that is not a string is read as empty text, so it is treated exactly as an empty
    // string would be.
    const std::string text{value.IsStr() ? value.GetStr() : std::string{}};
    if (!IsHexString(text)) ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("%s must be hexadecimal string (not '%s')", name, text));
    return ParseHex(text);
}

std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key)
{
    return ParseHexParam(object.FindValue(key), key);
}

// Returns the amount in the smallest unit for the given number of decimals: with 8, both 0.5 and
// "0.5" give 50000000. Text with more precision than that is not rounded into an amount.
CAmount ParseAmountParam(const UniValue& value, int decimals)
{
    if (!value.IsNum() && !value.IsStr()) ThrowRPCError(RPC_TYPE_ERROR, "Amount is not a number or string");
    // A number's own JSON text is read, so no binary floating point ever rounds an amount.
    int64_t amount;
    if (!ParseScaledDecimal(value.GetValStr(), decimals, &amount)) ThrowRPCError(RPC_TYPE_ERROR, "Invalid amount");
    // Compared unsigned, so a negative amount is out of range too.
    if (static_cast<uint64_t>(amount) > static_cast<uint64_t>(MAX_MONEY)) ThrowRPCError(RPC_TYPE_ERROR, "Amount out of range");
    return amount;
}

// The rate is read in ZLT per 1000 virtual bytes with 8 decimals, so 0.99999999 is the greatest
// accepted value and 1 is refused.
CFeeRate ParseFeeRateParam(const UniValue& value)
{
    const CAmount fee_per_k{ParseAmountParam(value, 8)};
    if (fee_per_k >= COIN) ThrowRPCError(RPC_INVALID_PARAMETER, "Fee rates larger than or equal to 1ZLT/kvB are not accepted");
    return CFeeRate{fee_per_k};
}

// nullopt means that the caller named no sighash type, which leaves the choice of a default to the
// method.
std::optional<int> ParseSighashParam(const UniValue& value)
{
    if (value.IsNull()) return std::nullopt;
    const util::Result<int> sighash{SighashFromText(value.GetStr())};
    if (!sighash) ThrowRPCError(RPC_INVALID_PARAMETER, util::ErrorString(sighash).original);
    return sighash.value();
}

// Maps the older boolean form onto levels, false to 0 and true to 1. Integers are returned without
// a range check, so the method decides what negative or large levels mean.
int ParseVerbosityParam(const UniValue& value, int default_verbosity, bool allow_bool)
{
    if (value.IsNull()) return default_verbosity;
    if (value.IsBool()) {
        if (!allow_bool) ThrowRPCError(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.GetBool() ? 1 : 0;
    }
    return value.GetInt<int>();
}

unsigned int ParseConfTargetParam(const UniValue& value, unsigned int max_target)
{
    const int target{value.GetInt<int>()};
    // The test against 1 comes first, so the cast only ever sees a positive number; a negative one
    // would otherwise turn into a huge unsigned value.
    if (target < 1 || static_cast<unsigned int>(target) > max_target) {
        ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return static_cast<unsigned int>(target);
}

// Checks go from cheap to costly: hex digits, then a length of 66 or 130 digits for 33 or 65
// bytes, then whether the bytes are a valid point on the curve.
CPubKey ParsePubKeyHex(const std::string& hex)
{
    if (!IsHexString(hex)) ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("Pubkey \"%s\" must be a hex string", hex));
    if (hex.size() != 2 * CPubKey::COMPRESSED_SIZE && hex.size() != 2 * CPubKey::SIZE) {
        ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("Pubkey \"%s\" must have a length of either 33 or 65 bytes", hex));
    }
    const CPubKey key{ParseHex(hex)};
    if (!key.IsFullyValid()) ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("Pubkey \"%s\" must be cryptographically valid.", hex));
    return key;
}

// Makes the multisig script, registers it in keystore and returns its destination. The address
// type actually used may differ from the one asked for, so a caller that cares must compare it
// with the returned destination.
CTxDestination BuildMultisigDestination(int required, const std::vector<CPubKey>& keys, OutputType type,
                                        FlatSigningProvider& keystore, CScript& script_out)
{
    if (required < 1) ThrowRPCError(RPC_INVALID_PARAMETER, "a multisignature address must require at least one key to redeem");
    // Reached only with required at least 1, so the cast is exact and an empty key list is refused
    // here too.
    if (keys.size() < static_cast<size_t>(required)) {
        ThrowRPCError(RPC_INVALID_PARAMETER,
                      FormatToString("not enough keys supplied (got %u keys, but need at least %d to redeem)", keys.size(), required));
    }
    if (keys.size() > MAX_PUBKEYS_PER_MULTISIG) {
        ThrowRPCError(RPC_INVALID_PARAMETER,
                      FormatToString("Number of keys involved in the multisignature address creation > %d\nReduce the number", MAX_PUBKEYS_PER_MULTISIG));
    }
    script_out = GetScriptForMultisig(required, keys);
    // Witness scripts accept compressed keys only.
    if (!std::all_of(keys.begin(), keys.end(), [](const CPubKey& key) { return key.IsCompressed(); })) type = OutputType::LEGACY;
    // Must follow the type change above: spending a legacy script-hash output pushes the redeem
    // script as a single stack element, which consensus limits in size. Witness scripts are not
    // bound by this limit.
    if (type == OutputType::LEGACY && script_out.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("redeemScript exceeds size limit: %d > %d", script_out.size(), MAX_SCRIPT_ELEMENT_SIZE));
    }
    return AddAndGetDestinationForScript(keystore, script_out, type);
}

// Returns an inclusive range. A single number n means [0,n], so 5 covers the six positions 0 to 5.
std::pair<int64_t, int64_t> ParseRangeParam(const UniValue& value)
{
    int64_t begin{0};
    int64_t end{0};
    if (value.IsNum()) {
        end = value.GetInt<int64_t>();
    } else if (value.IsArray() && value.Size() == 2 && value[0].IsNum() && value[1].IsNum()) {
        begin = value[0].GetInt<int64_t>();
        end = value[1].GetInt<int64_t>();
        if (begin > end) ThrowRPCError(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        if (begin < 0) ThrowRPCError(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    } else {
        ThrowRPCError(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    // Read unsigned, so every negative end is too high as well.
    if (static_cast<uint64_t>(end) >= static_cast<uint64_t>(RANGE_END_LIMIT)) ThrowRPCError(RPC_INVALID_PARAMETER, "End of range is too high");
    // With begin 0, an end of 999999 is accepted and covers 1000000 positions, while 1000000 is
    // refused. By now 0 <= begin <= end < 2^31, so the sum cannot overflow.
    if (end >= begin + RANGE_SIZE_LIMIT) ThrowRPCError(RPC_INVALID_PARAMETER, "Range is too large");
    return {begin, end};
}

// Keeps a simple contract for callers: an empty result always comes with a non-empty error, and an
// error left in the string by an earlier use is cleared first.
std::vector<std::unique_ptr<Descriptor>> ParseRPCDescriptor(std::string_view text, FlatSigningProvider& provider, std::string& error,
                                                            bool require_checksum)
{
    error.clear();
    auto descs{ParseDescriptor(text, provider, error, require_checksum)};
    // The parser names no fault for a complete expression followed by more text.
    if (descs.empty() && error.empty()) error = "Invalid descriptor";
    return descs;
}

// Turns one scan object, a descriptor string or an object with "desc" and an optional "range",
// into its output scripts. The provider collects the keys and scripts found on the way, so it is
// both input and output.
std::vector<CScript> ExpandScanDescriptor(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_private,
                                          ScanExpansionBudget* budget)
{
    std::string desc_text;
    // Both ends count, so a ranged descriptor given without a range is expanded at 1001 positions.
    std::pair<int64_t, int64_t> range{0, 1000};
    if (scanobject.IsStr()) {
        desc_text = scanobject.GetStr();
    } else if (scanobject.IsObject()) {
        const UniValue& desc_value{scanobject.FindValue("desc")};
        if (desc_value.IsNull()) ThrowRPCError(RPC_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        desc_text = desc_value.GetStr();
        const UniValue& range_value{scanobject.FindValue("range")};
        if (!range_value.IsNull()) range = ParseRangeParam(range_value);
    } else {
        ThrowRPCError(RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const auto descs{ParseRPCDescriptor(desc_text, provider, error, /*require_checksum=*/false)};
    if (descs.empty()) ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, error);
    // A descriptor without a wildcard gives the same scripts at every position, so a range sent
    // with it is parsed and checked but then reduced to the single position 0.
    if (!descs.front()->IsRange()) range = {0, 0};

    std::vector<CScript> scripts;
    for (int64_t pos = range.first; pos <= range.second; ++pos) {
        // Polls for interruption at the 1000th position and every 1000 after that, so a range of a
        // million positions does not hold up a shutdown.
        if (budget && budget->interruption_point && (pos - range.first + 1) % 1000 == 0) budget->interruption_point();
        // One text can parse into several descriptors, and each is expanded at every position, so
        // the number of scripts can be a multiple of the range size.
        for (const auto& desc : descs) {
            std::vector<CScript> produced;
            if (!desc->Expand(static_cast<int>(pos), provider, produced, provider, nullptr)) {
                ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("Cannot derive script without private keys: '%s'", desc_text));
            }
            if (budget) {
                // Every script is kept with its text until the call ends: the budget bounds that memory.
                if (produced.size() > budget->remaining_scripts) {
                    ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("Scan objects expand to more than %u scripts", MAX_SCAN_SCRIPTS));
                }
                budget->remaining_scripts -= produced.size();
            }
            // Runs after Expand has succeeded for this position, and adds the private keys that
            // can be derived to the same provider.
            if (expand_private) desc->ExpandPrivate(static_cast<int>(pos), provider, provider);
            scripts.insert(scripts.end(), produced.begin(), produced.end());
        }
    }
    return scripts;
}

// Checks the members of an object argument, whose inner types HandleRequest does not look at. It
// throws at the first problem it finds, in key order of the expected map.
void CheckObjectKeyTypes(const UniValue& object, const std::map<std::string, ExpectedJSONType>& expected,
                         bool allow_null, bool strict)
{
    for (const auto& [key, type] : expected) {
        const UniValue& member{object.FindValue(key)};
        // A missing key and an explicit null look the same here, so without allow_null both are
        // reported as missing.
        if (!allow_null && member.IsNull()) ThrowRPCError(RPC_TYPE_ERROR, FormatToString("Missing %s", key));
        if (!type.m_any_type && member.GetType() != type.m_type && !(allow_null && member.IsNull())) {
            ThrowRPCError(RPC_TYPE_ERROR, FormatToString("JSON value of type %s for field %s is not of expected type %s",
                                                         UniValueTypeName(member.GetType()), key, UniValueTypeName(type.m_type)));
        }
    }
    // Without strict, unknown keys are ignored, so a misspelled optional key has no effect and
    // gives no error.
    if (!strict) return;
    for (const std::string& key : object.GetKeys()) {
        if (!expected.contains(key)) ThrowRPCError(RPC_TYPE_ERROR, FormatToString("Unexpected key %s", key));
    }
}

// The shared documentation for an output script in results. With -rpcdoccheck on, a key that a
// method returns in that object but that is not listed here makes the call fail, so the two must
// change together.
std::vector<RPCResult> ScriptPubKeyResultDoc()
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true, "The Zeltar address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + JoinedOutputTypeNames() + ")"},
    };
}

namespace {

void DescribeWitness(UniValue& obj, unsigned int version, std::span<const unsigned char> program)
{
    obj.SetKeyValue("witness_version", static_cast<uint64_t>(version));
    obj.SetKeyValue("witness_program", HexEncode(program));
}

} // namespace

// Describes a destination by its kind, chosen at compile time for each alternative of the variant.
// A kind without a branch of its own yields an empty object and no compile error.
UniValue DescribeDestination(const CTxDestination& dest)
{
    UniValue obj{UniValue::VOBJ};
    const auto flags{[&](bool isscript, bool iswitness) {
        obj.SetKeyValue("isscript", isscript);
        obj.SetKeyValue("iswitness", iswitness);
    }};
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PKHash>) {
                flags(false, false);
            } else if constexpr (std::is_same_v<T, ScriptHash>) {
                flags(true, false);
            } else if constexpr (std::is_same_v<T, WitnessV0ScriptHash>) {
                flags(true, true);
                DescribeWitness(obj, 0, d);
            } else if constexpr (std::is_same_v<T, WitnessV0KeyHash>) {
                flags(false, true);
                DescribeWitness(obj, 0, d);
            } else if constexpr (std::is_same_v<T, WitnessV1Taproot>) {
                flags(true, true);
                DescribeWitness(obj, 1, d);
            } else if constexpr (std::is_same_v<T, PayToAnchor>) {
                // The anchor output is reported as a witness script, but without version and
                // program fields.
                flags(true, true);
            } else if constexpr (std::is_same_v<T, WitnessUnknown>) {
                // isscript is left out for unknown witness versions, because nothing can be said
                // about what their program stands for.
                obj.SetKeyValue("iswitness", true);
                DescribeWitness(obj, d.GetWitnessVersion(), d.GetWitnessProgram());
            }
            // CNoDestination and PubKeyDestination have no address: an empty object.
        },
        dest);
    return obj;
}

// Walks the enum by number from NONSTANDARD to WITNESS_UNKNOWN, so the values must be contiguous
// with these two as the ends; a kind added outside them would be missing from the help.
std::string JoinedOutputTypeNames()
{
    std::string joined;
    for (int kind{static_cast<int>(OutputScriptKind::NONSTANDARD)}; kind <= static_cast<int>(OutputScriptKind::WITNESS_UNKNOWN); ++kind) {
        if (!joined.empty()) joined += ", ";
        joined += OutputScriptKindName(static_cast<OutputScriptKind>(kind));
    }
    return joined;
}

// Uses the untranslated text, so RPC output does not depend on the language of the node. An empty
// list is a caller's error; AppendWarningsField returns before calling this for one.
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue result{UniValue::VARR};
    for (const bilingual_str& text : bilingual_strings) result.PushBack(text.original);
    return result;
}

// The field is absent when there are no warnings, so result documentation has to mark it as
// optional.
void AppendWarningsField(const UniValue& warnings, UniValue& obj)
{
    if (warnings.Empty()) return;
    obj.SetKeyValue("warnings", warnings);
}

void AppendWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj)
{
    if (warnings.empty()) return;
    obj.SetKeyValue("warnings", BilingualStringsToUniValue(warnings));
}

// Codes not singled out here become RPC_VERIFY_ERROR. A non-empty message replaces the standard
// text but leaves the code as it is.
UniValue TransactionErrorToRPCError(TransactionError error, const std::string& message)
{
    int32_t code{RPC_VERIFY_ERROR};
    if (error == TransactionError::ALREADY_IN_UTXO_SET) code = RPC_VERIFY_ALREADY_IN_UTXO_SET;
    if (error == TransactionError::MEMPOOL_REJECTED) code = RPC_VERIFY_REJECTED;
    return MakeJSONRPCErrorObject(code, message.empty() ? common::TransactionErrorText(error).original : message);
}

// A sighash mismatch is reported as a deserialization error and an unsupported feature as an
// invalid parameter; the remaining errors keep the general verify code.
UniValue PSBTErrorToRPCError(common::PSBTError error)
{
    int32_t code{RPC_VERIFY_ERROR};
    if (error == common::PSBTError::SIGHASH_MISMATCH) code = RPC_DESERIALIZATION_ERROR;
    if (error == common::PSBTError::UNSUPPORTED) code = RPC_INVALID_PARAMETER;
    return MakeJSONRPCErrorObject(code, common::PSBTErrorText(error).original);
}

// Expands the compact nBits of a block into the full 256-bit target. If none can be derived under
// pow_limit, this is raised as an internal check failure, since the value comes from the block
// index and not from the caller.
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    const std::optional<arith_uint256> target{DeriveTarget(blockindex.nBits, pow_limit)};
    if (!target) throw NonFatalCheckError{"DeriveTarget(blockindex.nBits, pow_limit)", std::source_location::current()};
    return ArithToUint256(*target);
}
