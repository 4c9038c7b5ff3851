// Small records that the node's interfaces hand to their callers. Plain values.
#ifndef ZELTAR_INTERFACES_TYPES_H
#define ZELTAR_INTERFACES_TYPES_H

#include <uint256.h>

namespace interfaces {

/** A block named by its hash and height. */
struct BlockRef {
    uint256 hash;
    int height{-1};

    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_TYPES_H
