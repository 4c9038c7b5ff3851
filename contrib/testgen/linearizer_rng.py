#!/usr/bin/python3
# Reproduces the expected values of LinearizerRng in src/test/cluster_linearize_tests.cpp:
# xoroshiro128++ seeded with two SplitMix64 outputs of one 64-bit value, its first outputs, and
# the small draws taken from the low end of a buffer of outputs.
MASK = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


class Rng:
    def __init__(self, seed):
        seed, self.s0 = splitmix64(seed)
        seed, self.s1 = splitmix64(seed)
        self.buffer, self.count = 0, 0

    def next64(self):
        s0, s1 = self.s0, self.s1
        result = (rotl((s0 + s1) & MASK, 17) + s0) & MASK
        s1 ^= s0
        self.s0 = rotl(s0, 49) ^ s1 ^ ((s1 << 21) & MASK)
        self.s1 = rotl(s1, 28)
        return result

    def bits(self, n):
        if self.count < n:
            word = self.next64()
            result = ((word << self.count) | self.buffer) & MASK
            self.buffer = word >> (n - self.count)
            self.count += 64 - n
        else:
            result = self.buffer
            self.buffer >>= n
            self.count -= n
        return result & ((1 << n) - 1)

    def below(self, n):
        width = (n - 1).bit_length()
        while True:
            value = self.bits(width)
            if value < n:
                return value


for seed in (0, 1):
    rng = Rng(seed)
    print(f"seed {seed}: state {rng.s0:#018x} {rng.s1:#018x}; outputs", " ".join(f"{rng.next64():#018x}" for _ in range(3)))
rng = Rng(0)
print("three bits:", [rng.bits(1) for _ in range(3)], f"then {rng.next64():#018x}")
rng = Rng(0)
print("six draws below 5:", [rng.below(5) for _ in range(6)])
