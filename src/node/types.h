// The option records a block producer hands to the mining interface. Plain values, copied freely.
// The assembler's own options (BlockAssembler::Options) and the template-wait options
// (TemplateWaitOptions) live beside the assembler in node/miner.h.
#ifndef ZELTAR_NODE_TYPES_H
#define ZELTAR_NODE_TYPES_H

#include <node/miner.h>
#include <script/script.h>

#include <cstddef>
#include <optional>

namespace node {

/** What a caller asks of a new template; the defaults are the assembler's. */
struct BlockCreateOptions {
    /** False builds a block holding only the coinbase. */
    bool use_mempool{true};
    /** At least MINIMUM_BLOCK_RESERVED_WEIGHT; unset leaves it to -blockreservedweight or the assembler. */
    std::optional<size_t> block_reserved_weight{};
    size_t coinbase_output_max_additional_sigops{DEFAULT_COINBASE_MAX_ADDITIONAL_SIGOPS};
    CScript coinbase_output_script{CScript() << OP_TRUE};
    /** Appends a zero byte to the coinbase input script after the height. */
    bool pad_coinbase_script{false};
    /** Runs the block validity test on the new block; an invalid one is an error. */
    bool test_block_validity{true};
};

struct BlockCheckOptions {
    bool check_merkle_root{true};
    bool check_pow{true};
};

/**
 * The assembler's options for a caller's request: the caller's fields over the assembler's defaults
 * (4,000,000 weight units, 1 zlettin per 1,000 vB, no fee printing), then the command-line options,
 * which set the reserved weight only where the caller left it unset.
 */
inline BlockAssembler::Options AssemblerOptions(const BlockCreateOptions& create, const ArgsManager& args)
{
    BlockAssembler::Options options;
    options.use_mempool = create.use_mempool;
    options.block_reserved_weight = create.block_reserved_weight;
    options.coinbase_max_additional_sigops = create.coinbase_output_max_additional_sigops;
    options.coinbase_output_script = create.coinbase_output_script;
    options.dummy_extranonce = create.pad_coinbase_script;
    options.check_block_validity = create.test_block_validity;
    ApplyArgsManOptions(args, options);
    return options;
}

} // namespace node

#endif // ZELTAR_NODE_TYPES_H
