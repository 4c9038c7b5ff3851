// The kinds of compact block filter the node knows, with their names as options and RPCs spell
// them. Constant data; any thread.
#ifndef ZELTAR_BLOCKFILTER_H
#define ZELTAR_BLOCKFILTER_H

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    INVALID = 255,
};

/** The type's name; empty for a type the node does not know. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);
/** Finds the type named name; false, with filter_type untouched, when there is none. */
bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type);
/** Every known type, INVALID excluded. */
const std::set<BlockFilterType>& ListAllFilterTypes();

#endif // ZELTAR_BLOCKFILTER_H
