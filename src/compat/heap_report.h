// The C library's own report of its heap state, where the library has one: glibc writes it as an
// XML document (malloc_info). Other C libraries have none. Any thread; the library locks its arenas.
#ifndef ZELTAR_COMPAT_HEAP_REPORT_H
#define ZELTAR_COMPAT_HEAP_REPORT_H

#include <optional>
#include <string>

/** The whole report; empty when the C library has none or could not write it. */
std::optional<std::string> HeapStateReport();

#endif // ZELTAR_COMPAT_HEAP_REPORT_H
