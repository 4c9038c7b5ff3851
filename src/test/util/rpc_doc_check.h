// Test helper: turns the -rpcdoccheck option on for the lifetime of one object, so a test sees
// the help and result checks that option enables. Test-only; not for concurrent tests.
#ifndef ZELTAR_TEST_UTIL_RPC_DOC_CHECK_H
#define ZELTAR_TEST_UTIL_RPC_DOC_CHECK_H

#include <common/args.h>
#include <common/settings.h>

class DocCheckOn
{
public:
    DocCheckOn() { globalArgs.ForceSetOption("-rpcdoccheck", "1"); }
    ~DocCheckOn()
    {
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("rpcdoccheck"); });
    }
    DocCheckOn(const DocCheckOn&) = delete;
    DocCheckOn& operator=(const DocCheckOn&) = delete;
};

#endif // ZELTAR_TEST_UTIL_RPC_DOC_CHECK_H
