#include <rpc/util.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/messages.h>
#include <crypto/hex_base.h>
#include <pow.h>
#include <rpc/protocol.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/string.h>

#include <map>
#include <type_traits>

namespace {

bool TakesText(RPCArg::Type type)
{
    return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX;
}

// Name kinds met while checking a definition; a name may be top-level once and never two members.
constexpr uint8_t POSITIONAL{1};
constexpr uint8_t NAMED{2};
constexpr uint8_t NAMED_ONLY{4};

void CheckDefaultType(const RPCArg& arg)
{
    const auto* default_value{std::get_if<RPCArg::Default>(&arg.m_fallback)};
    if (!default_value) return;
    using Type = RPCArg::Type;
    const Type type{arg.m_type};
    switch (default_value->GetType()) {
    case UniValue::VNULL:
        return;
    case UniValue::VOBJ:
        CHECK_NONFATAL(type == RPCArg::Type::OBJ);
        return;
    case UniValue::VARR:
        CHECK_NONFATAL(type == RPCArg::Type::ARR);
        return;
    case UniValue::VSTR:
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

void CheckDefinition(const std::vector<RPCArg>& args)
{
    std::map<std::string, uint8_t> param_types;
    for (const RPCArg& arg : args) {
        for (const std::string& name : util::SplitString(arg.m_names, "|")) {
            uint8_t& param_type{param_types[name]};
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& name : util::SplitString(inner.m_names, "|")) {
                    uint8_t& param_type{param_types[name]};
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        CheckDefaultType(arg);
    }
}

} // namespace

RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

std::string RPCArg::PrimaryName() const
{
    return m_names.substr(0, m_names.find('|'));
}

bool RPCArg::IsOmittable() const
{
    const auto* presence{std::get_if<Presence>(&m_fallback)};
    return !presence || *presence != Presence::REQUIRED;
}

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

void RPCResult::CheckInnerDoc() const
{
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

RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples)
    : RPCMethod{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples),
                RPCMethodImpl{}}
{
}

size_t RPCMethod::GetParamIndex(std::string_view key) const
{
    auto it{m_args.begin()};
    while (it != m_args.end() && it->GetName() != key) ++it;
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(it - m_args.begin());
}

bool RPCMethod::AcceptsArgCount(size_t count) const
{
    size_t required{0};
    for (size_t i{m_args.size()}; i > 0; --i) {
        if (!m_args[i - 1].IsOmittable()) {
            required = i;
            break;
        }
    }
    return required <= count && count <= m_args.size();
}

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
                for (const std::string& inner_name : util::SplitString(inner.m_names, "|")) add_row(i, inner_name, inner.m_type);
            }
        }
    }
    return rows;
}

void CheckRequiredOrDefault(const RPCArg& param)
{
    const auto* presence{std::get_if<RPCArg::Presence>(&param.m_fallback)};
    const bool required{presence && *presence == RPCArg::Presence::REQUIRED};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i)
{
    CHECK_NONFATAL(i < params.size());
    CHECK_NONFATAL(req);
    const UniValue& arg{req->params[i]};
    const RPCArg& param{params[i]};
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
    CHECK_NONFATAL(maybe_arg);
    return convert(*maybe_arg);
}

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
                flags(true, true);
            } else if constexpr (std::is_same_v<T, WitnessUnknown>) {
                obj.SetKeyValue("iswitness", true);
                DescribeWitness(obj, d.GetWitnessVersion(), d.GetWitnessProgram());
            }
            // CNoDestination and PubKeyDestination have no address: an empty object.
        },
        dest);
    return obj;
}

std::string JoinedOutputTypeNames()
{
    std::string joined;
    for (int kind{static_cast<int>(OutputScriptKind::NONSTANDARD)}; kind <= static_cast<int>(OutputScriptKind::WITNESS_UNKNOWN); ++kind) {
        if (!joined.empty()) joined += ", ";
        joined += OutputScriptKindName(static_cast<OutputScriptKind>(kind));
    }
    return joined;
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue result{UniValue::VARR};
    for (const bilingual_str& text : bilingual_strings) result.PushBack(text.original);
    return result;
}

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

UniValue TransactionErrorToRPCError(TransactionError error, const std::string& message)
{
    int32_t code{RPC_VERIFY_ERROR};
    if (error == TransactionError::ALREADY_IN_UTXO_SET) code = RPC_VERIFY_ALREADY_IN_UTXO_SET;
    if (error == TransactionError::MEMPOOL_REJECTED) code = RPC_VERIFY_REJECTED;
    return MakeJSONRPCErrorObject(code, message.empty() ? common::TransactionErrorText(error).original : message);
}

UniValue PSBTErrorToRPCError(common::PSBTError error)
{
    int32_t code{RPC_VERIFY_ERROR};
    if (error == common::PSBTError::SIGHASH_MISMATCH) code = RPC_DESERIALIZATION_ERROR;
    if (error == common::PSBTError::UNSUPPORTED) code = RPC_INVALID_PARAMETER;
    return MakeJSONRPCErrorObject(code, common::PSBTErrorText(error).original);
}

uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    const std::optional<arith_uint256> target{DeriveTarget(blockindex.nBits, pow_limit)};
    if (!target) throw NonFatalCheckError{"DeriveTarget(blockindex.nBits, pow_limit)", std::source_location::current()};
    return ArithToUint256(*target);
}
