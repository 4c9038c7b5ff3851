#include <validation.h>

std::recursive_mutex cs_main;
