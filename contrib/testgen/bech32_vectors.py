#!/usr/bin/python3
# Writes src/test/data/bech32_vectors.h from src/test/data/kep173-350-bech32.json, the published
# KEP 173 / KEP 350 strings (invalid ones as exact bytes, so control and non-ASCII bytes survive).
import json
import pathlib

data = json.loads((pathlib.Path(__file__).parents[2] / "src/test/data/kep173-350-bech32.json").read_text())

def c_bytes(hex_text: str) -> str:
    return '"' + "".join(f"\\x{b:02x}" for b in bytes.fromhex(hex_text)) + '"'

print("// Made by contrib/testgen/bech32_vectors.py; do not edit.")
print("#ifndef ZELTAR_TEST_DATA_BECH32_VECTORS_H\n#define ZELTAR_TEST_DATA_BECH32_VECTORS_H\n")
print("#include <bech32.h>\n\n#include <string_view>\n")
print("struct Bech32ValidVector {\n    bech32::Encoding encoding;\n    std::string_view text;\n    std::string_view hrp;\n};\n")
print("struct Bech32InvalidVector {\n    bech32::Encoding encoding; // the variant whose list names it\n    std::string_view text;\n};\n")
print("inline constexpr Bech32ValidVector BECH32_VALID[] = {")
for group, enc in (("bech32", "BECH32"), ("bech32m", "BECH32M")):
    for v in data[group]["valid"]:
        print(f'    {{bech32::Encoding::{enc}, {c_bytes(v["string"].encode().hex())}, "{v["hrp"]}"}},')
print("};\n\ninline constexpr Bech32InvalidVector BECH32_INVALID[] = {")
for group, enc in (("bech32", "BECH32"), ("bech32m", "BECH32M")):
    for v in data[group]["invalid"]:
        n = len(bytes.fromhex(v["bytes_hex"]))
        print(f'    {{bech32::Encoding::{enc}, std::string_view{{{c_bytes(v["bytes_hex"])}, {n}}}}}, // {v["reason"]}')
print("};\n\n#endif // ZELTAR_TEST_DATA_BECH32_VECTORS_H")
