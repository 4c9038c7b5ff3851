// The framework every RPC method is written in: argument and result descriptions, the method
// definition with its construction checks and typed argument accessors, the generated help text,
// the request-time type checks, the parameter parsers and the result fragments many methods share.
// A definition is built per call and owned by the thread serving it; the free functions keep no state.
#ifndef ZELTAR_RPC_UTIL_H
#define ZELTAR_RPC_UTIL_H

#include <addresstype.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue.h>
#include <util/translation.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class CBlockIndex;
class Descriptor;
struct FlatSigningProvider;

/**
 * Main-network key-hash address texts for help examples. Their checksums are deliberately wrong,
 * so an example pasted into a send command is refused instead of paying an address nobody controls.
 */
inline constexpr std::array<std::string_view, 2> RPC_EXAMPLE_ADDRESSES{
    "zt1qexampleexampleexampleexampleexamplexyz",
    "zt1qexampleexampleexampleexampleexample2tv",
};

/** Shared wording of help texts that describe a timestamp. */
inline const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

struct RPCArgOptions {
    bool no_type_check{false};
    /** Replaces the argument's generated form in the help summary line. */
    std::string oneline_description{};
    /** Empty or two texts: the type shown as an object member, and the type word of the description. */
    std::vector<std::string> type_text{};
    /** Hides this argument and every later one from the help. */
    bool hidden_in_help{false};
    /** For members of an options object: the name may also be a top-level argument. */
    bool also_positional{false};
    /**
     * The value is, or may hold, a passphrase or a private key: the GUI's console then echoes and
     * keeps the whole call without its arguments. Mark it where the secret sits, inner members too.
     */
    bool secret{false};
};

struct RPCArg {
    enum class Type { OBJ, ARR, STR, NUM, BOOL, OBJ_NAMED_PARAMS, OBJ_USER_KEYS, AMOUNT, STR_HEX, RANGE };
    enum class Presence { REQUIRED, MAY_OMIT };
    /** Describes in the help a default that the handler supplies itself. */
    using DefaultText = std::string;
    /** The value the accessors return for an absent or null parameter. */
    using Default = UniValue;
    using Fallback = std::variant<Presence, DefaultText, Default>;

    std::string m_names;
    Type m_type;
    std::vector<RPCArg> m_inner;
    Fallback m_fallback;
    std::string m_description;
    RPCArgOptions m_opts;

    /** A scalar argument; the object and array types need the other form. */
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    /** An object or array argument; the inner list may be empty. */
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});

    /** The single name; an argument with aliases fails the check. */
    std::string GetName() const;
    /** The name before the first '|'. */
    std::string PrimaryName() const;
    bool IsOmittable() const;

    /** The argument in the help summary line (oneline) or as an array element in a help layout. */
    std::string ToString(bool oneline) const;
    /** The argument as an object member in a help layout: the quoted name and the value form. */
    std::string ToStringObj(bool oneline) const;
    /** The right-column text: type word, optionality or default, and the description. */
    std::string ToHelpDescription(bool is_named) const;
    /** True when the parameter fits, else the mismatch text as a JSON string. */
    UniValue CheckValueType(const UniValue& value) const;
};

/** What surrounds a value in a help layout. */
enum class OuterType {
    IN_ARRAY,
    IN_OBJECT,
    TOP_LEVEL,
};

/** One line of a two-column help layout; only the right text may hold line feeds. */
struct HelpSection {
    std::string m_left;
    std::string m_right;
};

/** A two-column help layout: the right column starts four characters after the longest left text. */
struct Sections {
    std::vector<HelpSection> m_entries;
    size_t m_left_width{0};

    void AddEntry(HelpSection entry);
    /** The lines of an argument's nested members; a top-level scalar adds none. */
    void AddArg(const RPCArg& arg, int indent = 5, OuterType outer = OuterType::TOP_LEVEL);
    std::string ToString() const;
};

struct RPCResultOptions {
    bool no_type_check{false};
    /** When present the result is shown as one "..." line with this text (nothing when it is empty). */
    std::optional<std::string> elision_text{};
};

struct RPCResult {
    /** ANY: whatever JSON value the call was given (test commands); its type is never checked. */
    enum class Type { OBJ, ARR, STR, NUM, BOOL, NULL_VALUE, UNDOCUMENTED, AMOUNT, STR_HEX, OBJ_ANY_KEYS, ARR_TUPLE, TIMESTAMP, ELISION, ANY };

    Type m_type;
    std::string m_key;
    std::vector<RPCResult> m_inner;
    bool m_optional;
    RPCResultOptions m_opts;
    std::string m_description;
    std::string m_cond;

    RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
              std::vector<RPCResult> inner = {}, RPCResultOptions opts = {});
    RPCResult(std::string cond, Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {});
    RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {});
    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {});

    /** Arrays, keyed objects and tuples need inner results; the scalar types may have none. */
    void CheckInnerDoc() const;
    void ToSections(Sections& sections, OuterType outer, int indent) const;
    /** True when the value fits the documentation, else a JSON string or object saying where not. */
    UniValue CheckValueType(const UniValue& value) const;
};

struct RPCResults {
    std::vector<RPCResult> m_results;

    RPCResults(RPCResult result) : m_results{std::move(result)} {}
    RPCResults(std::initializer_list<RPCResult> results) : m_results{results} {}

    /** One "Result:" block per documented alternative; UNDOCUMENTED ones are left out. */
    std::string ToHelpText() const;
};

struct RPCExamples {
    std::string m_examples;

    explicit RPCExamples(std::string examples) : m_examples{std::move(examples)} {}

    std::string ToHelpText() const;
};

/** The JSON type a request parameter must have; none for AMOUNT and RANGE. */
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type);
/** The JSON type a result must have; none for UNDOCUMENTED and ELISION. */
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type);

/** The complete help text of a method, thrown when help is asked for or the parameter count does not fit. */
class HelpResult : public std::runtime_error
{
public:
    explicit HelpResult(const std::string& help_text) : std::runtime_error{help_text} {}
};

class RPCMethod;
using RPCMethodImpl = std::function<UniValue(const RPCMethod&, const JSONRPCRequest&)>;

/** What OptionalArgValue<R> returns: a pointer for the raw value, an optional otherwise. */
template <typename R>
struct OptionalArgResult {
    using type = std::optional<R>;
};
template <>
struct OptionalArgResult<const UniValue*> {
    using type = const UniValue*;
};

class RPCMethod
{
public:
    /** Checks the definition; a broken one throws NonFatalCheckError and is never used. */
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples, RPCMethodImpl handler);
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples);

    /** Reads a required argument or one with a default; only while a request is served. */
    template <typename R>
    R ArgValue(size_t i) const;
    /** Reads any argument; empty when it is absent or null and has no default. */
    template <typename R>
    typename OptionalArgResult<R>::type OptionalArgValue(size_t i) const;

    /** Position of the argument with that exact name; arguments before it must have no aliases. */
    size_t GetParamIndex(std::string_view key) const;
    /** From the last argument that must be given up to all of them. */
    bool AcceptsArgCount(size_t count) const;
    /** (names, named-only): options-object members come before their object. */
    std::vector<std::pair<std::string, bool>> ListArgNames() const;
    /** Rows [method, position, name, takes text] for every name and alias. */
    UniValue DescribeArgMap() const;
    /** Whether any argument, at any depth, is marked secret. */
    bool TakesSecret() const;
    /** The whole help text: summary line, description, argument sections, results and examples. */
    std::string ToString() const;
    /**
     * Serves one request: the argument map or the help when asked, HelpResult for a wrong parameter
     * count, error -3 listing every mistyped parameter, then the handler, whose errors never echo the
     * text of a secret argument (HideSecretArgumentTexts); with -rpcdoccheck the returned value must
     * fit one documented result.
     */
    UniValue HandleRequest(const JSONRPCRequest& request) const;

    std::string m_name;
    RPCMethodImpl m_handler;
    std::string m_description;
    std::vector<RPCArg> m_args;
    RPCResults m_results;
    RPCExamples m_examples;
    /** The request being served while the handler runs; null otherwise. */
    mutable const JSONRPCRequest* m_req{nullptr};
};

template <> const UniValue& RPCMethod::ArgValue<const UniValue&>(size_t i) const;
template <> bool RPCMethod::ArgValue<bool>(size_t i) const;
template <> std::string_view RPCMethod::ArgValue<std::string_view>(size_t i) const;
template <> uint64_t RPCMethod::ArgValue<uint64_t>(size_t i) const;
template <> int RPCMethod::ArgValue<int>(size_t i) const;
template <> unsigned int RPCMethod::ArgValue<unsigned int>(size_t i) const;
template <> const UniValue* RPCMethod::OptionalArgValue<const UniValue*>(size_t i) const;
template <> std::optional<double> RPCMethod::OptionalArgValue<double>(size_t i) const;
template <> std::optional<bool> RPCMethod::OptionalArgValue<bool>(size_t i) const;
template <> std::optional<std::string_view> RPCMethod::OptionalArgValue<std::string_view>(size_t i) const;
template <> std::optional<int64_t> RPCMethod::OptionalArgValue<int64_t>(size_t i) const;

/** The arguments of the named example builders, in the order they are written. */
using NamedExampleArgs = std::vector<std::pair<std::string, UniValue>>;

/** Example lines for help texts; each ends with a line feed. args is written as given. */
std::string HelpCliCommand(const std::string& method, const std::string& args);
/** Text values are written bare, others as JSON; a value with a blank or a quote is shell-quoted. */
std::string HelpNamedCliCommand(const std::string& method, const NamedExampleArgs& args);
std::string HelpCurlCommand(const std::string& method, const std::string& args);
/** A repeated name keeps its first place and takes the later value. */
std::string HelpNamedCurlCommand(const std::string& method, const NamedExampleArgs& args);

/** Fails unless the argument is required or has a default value. */
void CheckRequiredOrDefault(const RPCArg& param);
/**
 * The parameter at position i of the request, the argument's default when it is absent or null, or
 * null. `check`, when given, is called with the argument first.
 */
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i);

// Parameter parsers: each returns the typed value or throws the JSON-RPC error object with its
// fixed code and text; the JSON value's own type and range errors pass through unchanged.

/** 64 hex digits in display order; the length is checked before the digits. */
uint256 ParseHashParam(const UniValue& value, std::string_view name);
uint256 ParseHashField(const UniValue& object, std::string_view key);
/** Non-empty even-length hex; a value that is not a JSON string reads as the empty text. */
std::vector<unsigned char> ParseHexParam(const UniValue& value, std::string_view name);
std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key);
/** A number or decimal text with at most `decimals` places, from 0 up to the money supply. */
CAmount ParseAmountParam(const UniValue& value, int decimals = 8);
/** ZLT per 1000 virtual bytes, below one coin. */
CFeeRate ParseFeeRateParam(const UniValue& value);
/** Empty for null; otherwise a signature-hash name such as "ALL|ANYONECANPAY". */
std::optional<int> ParseSighashParam(const UniValue& value);
/** null gives the default; a boolean counts as 0 or 1 only when allowed; no bound is applied. */
int ParseVerbosityParam(const UniValue& value, int default_verbosity, bool allow_bool);
/** 1 to max_target. */
unsigned int ParseConfTargetParam(const UniValue& value, unsigned int max_target);
/** A compressed or uncompressed key that is a point of the curve. */
CPubKey ParsePubKeyHex(const std::string& hex);
/**
 * Builds the required-of-n multisig script into script_out (written even when the legacy size
 * limit then refuses it), adds it to keystore and returns its address. Any uncompressed key makes
 * the address LEGACY.
 */
CTxDestination BuildMultisigDestination(int required, const std::vector<CPubKey>& keys, OutputType type,
                                        FlatSigningProvider& keystore, CScript& script_out);
/** A number N gives (0, N), [begin, end] itself; end below 2^31 and fewer than 1,000,000 positions. */
std::pair<int64_t, int64_t> ParseRangeParam(const UniValue& value);
/**
 * The descriptors a caller's text stands for. Empty on failure, with error always set: where the
 * parser names no fault (a complete expression followed by more text), "Invalid descriptor".
 * Every method that takes a descriptor parses it here, so none answers an empty message.
 */
std::vector<std::unique_ptr<Descriptor>> ParseRPCDescriptor(std::string_view text, FlatSigningProvider& provider, std::string& error,
                                                            bool require_checksum);
/**
 * The scripts of a scan object (a descriptor text, or {"desc", "range"}) at every position of its
 * range, grouped by position, then by descriptor. A non-ranged descriptor gives position 0 only.
 * On failure provider keeps what the parse and the earlier expansions added.
 */
/** A limit on the scripts one call's scan objects may expand to, shared across the objects. */
struct ScanExpansionBudget {
    /** Scripts still allowed; expanding past it is error -8. */
    size_t remaining_scripts;
    /** Called every 1,000 positions, so a long expansion can be stopped. */
    std::function<void()> interruption_point;
};
/** The per-call script limit of the scan methods. */
inline constexpr size_t MAX_SCAN_SCRIPTS{1'000'000};
std::vector<CScript> ExpandScanDescriptor(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_private,
                                          ScanExpansionBudget* budget = nullptr);

/** The JSON type one member of an object must have; any type when m_any_type is set. */
struct ExpectedJSONType {
    bool m_any_type{false};
    UniValue::VType m_type{UniValue::VNULL};
};
/**
 * Checks the members named in expected, in key order, reporting the first failure; with strict,
 * then refuses the first member that expected does not name.
 */
void CheckObjectKeyTypes(const UniValue& object, const std::map<std::string, ExpectedJSONType>& expected,
                         bool allow_null, bool strict);

/** The five members of an output-script object. */
std::vector<RPCResult> ScriptPubKeyResultDoc();

/** {"isscript", "iswitness", "witness_version", "witness_program"} as far as the kind has them. */
UniValue DescribeDestination(const CTxDestination& dest);
/** Every output-script kind name, in kind order, joined by ", ". */
std::string JoinedOutputTypeNames();
/** The untranslated texts as a JSON array; the list must not be empty. */
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);
/** Sets "warnings" when there is at least one; an empty list adds nothing. */
void AppendWarningsField(const UniValue& warnings, UniValue& obj);
void AppendWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj);
/** The error object for a failed submission; an empty message takes the error's own text. */
UniValue TransactionErrorToRPCError(TransactionError error, const std::string& message = "");
UniValue PSBTErrorToRPCError(common::PSBTError error);
/** The block's target; invalid bits fail an internal check. */
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

#endif // ZELTAR_RPC_UTIL_H
