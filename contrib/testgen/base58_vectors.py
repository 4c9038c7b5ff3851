#!/usr/bin/python3
# Writes src/test/data/base58_vectors.h: random byte strings (fixed seed) with their Base58 text,
# from the independent encoder of base58text.py.
import random

from base58text import encode

rng = random.Random(5858)
rows = []
for i in range(64):
    data = bytes([0] * rng.randrange(3)) + rng.randbytes(rng.randrange(80))
    rows.append(f'    {{"{data.hex()}", "{encode(data)}"}},')
print("// Made by contrib/testgen/base58_vectors.py; do not edit.")
print("#ifndef ZELTAR_TEST_DATA_BASE58_VECTORS_H\n#define ZELTAR_TEST_DATA_BASE58_VECTORS_H\n")
print("struct Base58Vector {\n    const char* hex;\n    const char* text;\n};\n")
print("inline constexpr Base58Vector BASE58_VECTORS[] = {")
print("\n".join(rows))
print("};\n\n#endif // ZELTAR_TEST_DATA_BASE58_VECTORS_H")
