// Scan objects for the tests of the scan methods: a regtest extended public key from a fixed seed
// and ranged descriptor objects over it. Test-only.
#ifndef ZELTAR_TEST_UTIL_SCAN_OBJECTS_H
#define ZELTAR_TEST_UTIL_SCAN_OBJECTS_H

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <univalue.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string TestTpub()
{
    SelectChainParams(ChainType::REGTEST);
    CExtKey key;
    const std::vector<std::byte> seed(32, std::byte{7});
    key.SetSeed(seed);
    return EncodeExtPubKey(key.Neuter());
}

// {"desc": "pkh(<tpub>/0/*)", "range": [begin, end]}.
inline UniValue RangedObject(int64_t begin, int64_t end)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("desc", "pkh(" + TestTpub() + "/0/*)");
    UniValue range{UniValue::VARR};
    range.PushBack(begin);
    range.PushBack(end);
    object.AppendKeyValue("range", std::move(range));
    return object;
}

#endif // ZELTAR_TEST_UTIL_SCAN_OBJECTS_H
