// The node's side of the "-signer" protocol: each operation starts the signer program afresh
// with the arguments built here and reads its one-line JSON answer. Used by the signer RPC, the
// GUI's signer list and the wallet's external-signer key manager. Plain values, no shared state;
// every call blocks its thread until the child has ended.
#ifndef ZELTAR_EXTERNAL_SIGNER_H
#define ZELTAR_EXTERNAL_SIGNER_H

#include <univalue.h>

#include <string>
#include <vector>

struct PartiallySignedTransaction;

/**
 * Splits text at every character of separators. No quoting: consecutive separators give empty
 * words, a trailing separator an empty last word, and the empty text one empty word.
 */
std::vector<std::string> SplitCommand(const std::string& text, const std::string& separators);

/** One signing device behind the signer program. */
class ExternalSigner
{
public:
    ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint, std::string name);

    /** The signer program and its leading arguments: the "-signer" text split at spaces and tabs. */
    std::vector<std::string> m_command;
    /** Passed with "--chain". */
    std::string m_chain;
    /** The device's master key fingerprint as reported; not checked here. */
    std::string m_fingerprint;
    /** The device's model text, or empty. */
    std::string m_name;

    /**
     * Asks the program for its devices and appends a record for each, stopping at the first
     * fingerprint already in signers. Returns true; every fault is thrown (std::runtime_error,
     * or the JSON type error of a fingerprint that is no string), and records appended before
     * it stay.
     */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain);

    /** "--chain" and m_chain. */
    std::vector<std::string> NetworkArg() const;

    /** Asks the device to show the address of the descriptor; the reply is returned unchecked. */
    UniValue DisplayAddress(const std::string& descriptor) const;

    /** The device's output descriptors of one account; the reply is returned unchecked. */
    UniValue GetDescriptors(int account) const;

    /**
     * Has the device sign psbt when one of its inputs names this device's fingerprint; the program
     * is not started otherwise. On success psbt is replaced by the signer's as a whole; on false
     * error holds the reason and psbt is unchanged. The runner's faults are thrown.
     */
    bool SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const;
};

#endif // ZELTAR_EXTERNAL_SIGNER_H
