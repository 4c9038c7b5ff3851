// Format checks of the ISO identifiers that payment records and the identifier registry carry
// (UETR, LEI, BIC, DTI, currency code, IBAN) and the MOD 97-10 remainder the LEI and IBAN share.
// Used by the ISO 20022 message store, the identifier registry and their RPCs. Pure functions:
// any thread may call them at once. Texts are taken as bytes, never trimmed or case-folded.
#ifndef ZELTAR_ISOID_H
#define ZELTAR_ISOID_H

#include <cstdint>
#include <string>

/** The ISO 7064 MOD 97-10 remainder (0 to 96); -1 when a byte is neither a digit nor an upper letter. */
int32_t ISOMod97(const std::string& text);

/** A 36-byte lower-case UUID of version 4 and the RFC 4122 variant. */
bool IsValidUETR(const std::string& uetr);
/** A 20-byte LEI (ISO 17442) whose check digits give remainder 1. */
bool IsValidLEI(const std::string& lei);
/** An 8- or 11-byte BIC (ISO 9362) of the right character classes; no country list. */
bool IsValidBIC(const std::string& bic);
/** A 9-byte DTI (ISO 24165) of the right form; the check character is not computed. */
bool IsValidDTI(const std::string& dti);
/** Exactly three upper letters; no ISO 4217 list. */
bool IsValidCurrencyCode(const std::string& code);
/** A 5- to 34-byte IBAN (ISO 13616) whose check digits give remainder 1; no country list. */
bool IsValidIBAN(const std::string& iban);

#endif // ZELTAR_ISOID_H
