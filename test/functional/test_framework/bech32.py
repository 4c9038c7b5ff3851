"""Witness-program addresses: the bech32 and bech32m text forms (KEP 173 and KEP 350), encoding only."""
import hashlib

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32_CONST = 1
BECH32M_CONST = 0x2BC830A3
REGTEST_HRP = "ztrt"


def _polymod(values):
    generator = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    checksum = 1
    for value in values:
        top = checksum >> 25
        checksum = (checksum & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            checksum ^= generator[i] if (top >> i) & 1 else 0
    return checksum


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _checksum(hrp, data, constant):
    polymod = _polymod(_hrp_expand(hrp) + data + [0] * 6) ^ constant
    return [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]


def _to_five_bits(data):
    accumulator, bits, out = 0, 0, []
    for byte in data:
        accumulator = (accumulator << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append((accumulator >> bits) & 31)
    if bits:
        out.append((accumulator << (5 - bits)) & 31)
    return out


def encode_witness_address(hrp, version, program):
    """The address of a witness program: bech32 for version 0, bech32m from version 1 on."""
    if not 0 <= version <= 16 or not 2 <= len(program) <= 40 or (version == 0 and len(program) not in (20, 32)):
        raise ValueError("not a valid witness program")
    data = [version] + _to_five_bits(program)
    constant = BECH32_CONST if version == 0 else BECH32M_CONST
    return hrp + "1" + "".join(CHARSET[d] for d in data + _checksum(hrp, data, constant))


# The one-byte script OP_TRUE (51) behind P2WSH: anyone spends its outputs with the witness stack [51].
OP_TRUE_SCRIPT = bytes([0x51])
OP_TRUE_WITNESS_PROGRAM = hashlib.sha256(OP_TRUE_SCRIPT).digest()
OP_TRUE_OUTPUT_SCRIPT = bytes([0x00, 0x20]) + OP_TRUE_WITNESS_PROGRAM
OP_TRUE_ADDRESS = encode_witness_address(REGTEST_HRP, 0, OP_TRUE_WITNESS_PROGRAM)
