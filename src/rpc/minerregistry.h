// The miner registry's RPC methods.
#ifndef ZELTAR_RPC_MINERREGISTRY_H
#define ZELTAR_RPC_MINERREGISTRY_H

#include <rpc/util.h>

#include <sys/types.h>

/** Makes the post-quantum authority key pair: the secret into a new owner-only file, the public key returned. */
RPCMethod createauthoritypqkey();

/** The call that restricts the new key file's permissions (fchmod); tests swap it to make it fail. */
extern int (*g_key_file_fchmod_for_tests)(int fd, mode_t mode);

#endif // ZELTAR_RPC_MINERREGISTRY_H
