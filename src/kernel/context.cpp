/*
 * Selects the cryptographic implementations and seeds randomness once per process, and checks the
 * environment through a replaceable table of self-tests.
 */
#include <kernel/context.h>

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <crypto/sha256.h>
#include <key.h>
#include <logging.h>
#include <random.h>
#include <util/translation.h>

#include <mutex>
#include <string>

namespace kernel {

SelfTests g_self_tests{CheckOsRandom, ECC_InitSanityCheck};

Context::Context()
{
    static std::once_flag global_setup;
    // A constructor racing with the first waits here until set-up has finished; if set-up throws,
    // the next constructor runs it again.
    std::call_once(global_setup, [] {
        const std::string implementation{Sha256SelectImplementation(7)};
        LogInfo("Using the '%s' SHA256 implementation\n", implementation);
        ChaCha20SelectImplementation(3);
        Poly1305SelectImplementation(true);
        InitRandom();
    });
}

util::Result<void> CheckEnvironment()
{
    if (!g_self_tests.os_random()) return util::Error{UntranslatedText("OS cryptographic RNG sanity check failure. Aborting.")};
    return {};
}

} // namespace kernel
