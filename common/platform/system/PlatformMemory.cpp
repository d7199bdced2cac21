/*
 * malloc_trim(0) keeps no extra padding at the heap top while releasing free pages.
 */
#include "platform/system/PlatformMemory.h"

#include <malloc.h>

void ReleaseFreeMemory() { malloc_trim(0); }
