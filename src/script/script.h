// Scripts: a script is a byte string held in a prevector of 36 inline bytes, so common output
// scripts need no heap allocation. Serialized as a CompactSize length and the bytes.
// A plain value: copy freely, share read-only.
#ifndef ZELTAR_SCRIPT_SCRIPT_H
#define ZELTAR_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>


/** The storage of a script; most standard output scripts fit the 36 inline bytes. */
using CScriptBase = prevector<36, unsigned char>;

class CScript : public CScriptBase
{
public:
    CScript() = default;
    CScript(const_iterator pbegin, const_iterator pend) : CScriptBase(pbegin, pend) {}

    SERIALIZE_METHODS(CScript, obj) { READWRITE(AsBase<CScriptBase>(obj)); }
};

#endif // ZELTAR_SCRIPT_SCRIPT_H
