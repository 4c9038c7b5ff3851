#!/usr/bin/python3
# Writes src/test/data/kep32_texts.h from src/test/data/kep32-derivation.json: the published
# extended-key texts of every chain (from the master key on) and the published invalid keys.
import json
import pathlib

data = json.loads((pathlib.Path(__file__).parents[2] / "src/test/data/kep32-derivation.json").read_text())
print("// Made by contrib/testgen/kep32_texts.py; do not edit.")
print("#ifndef ZELTAR_TEST_DATA_KEP32_TEXTS_H\n#define ZELTAR_TEST_DATA_KEP32_TEXTS_H\n")
print("struct ExtKeyTexts {\n    const char* path;\n    const char* ext_pub;\n    const char* ext_prv;\n};\n")
print("inline constexpr ExtKeyTexts KEP32_TEXTS[] = {")
for vector in data["vectors"]:
    for step in vector["chains"]:
        print(f'    {{"{vector["vector"]}:{step["path"]}", "{step["ext_pub"]}", "{step["ext_prv"]}"}},')
print("};\n\nstruct InvalidExtKeyText {\n    const char* text;\n    const char* reason;\n};\n")
print("inline constexpr InvalidExtKeyText KEP32_INVALID_TEXTS[] = {")
for item in data["invalid"]:
    print(f'    {{"{item["ext_key"]}", "{item["reason"]}"}},')
print("};\n\n#endif // ZELTAR_TEST_DATA_KEP32_TEXTS_H")
