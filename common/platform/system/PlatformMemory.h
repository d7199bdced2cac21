#pragma once
// Handing memory that the program freed back to the system.

// The C library keeps freed heap memory for later allocations; after a burst of many small
// blocks it may hold hundreds of MiB that nothing uses. This returns the whole free pages of
// every heap to the system. It walks all heaps under their locks, so call it rarely: after a
// large amount was freed at once, not on every release.
void ReleaseFreeMemory();
