// The JSON form of an identifier-registry record, shared by the "iso20022" commands that answer
// one (registerisoid, resolveisoid). Pure functions: any RPC worker thread may call them at once.
#ifndef ZELTAR_RPC_ISO20022REGISTRY_H
#define ZELTAR_RPC_ISO20022REGISTRY_H

#include <rpc/util.h>
#include <univalue.h>

#include <vector>

class CISOIdentifierRecord;

/** Always the seven members, in record order; the key hash as 40 lower-case hex digits, first byte first. */
UniValue ISOIdentifierRecordToJSON(const CISOIdentifierRecord& record);
/** The documentation of ISOIdentifierRecordToJSON's members in order, none optional. */
std::vector<RPCResult> ISOIdentifierRecordResultDoc();

#endif // ZELTAR_RPC_ISO20022REGISTRY_H
