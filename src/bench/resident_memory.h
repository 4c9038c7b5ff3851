#ifndef ZELTAR_BENCH_RESIDENT_MEMORY_H
#define ZELTAR_BENCH_RESIDENT_MEMORY_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

/** Resident set size of the process in bytes (0 when /proc cannot be read). */
inline uint64_t ResidentBytes()
{
    long pages_total{0}, pages_resident{0};
    if (FILE* file{std::fopen("/proc/self/statm", "r")}) {
        if (std::fscanf(file, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(file);
    }
    return static_cast<uint64_t>(pages_resident) * 4096;
}

/** A line of /proc/self/status in KiB ("VmRSS", "VmHWM", "RssAnon", "RssFile"), or 0. */
inline double StatusKiB(const std::string& field)
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    }
    return 0;
}

} // namespace bench

#endif // ZELTAR_BENCH_RESIDENT_MEMORY_H
