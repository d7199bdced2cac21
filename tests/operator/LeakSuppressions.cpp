// fontconfig keeps its configuration cache for the life of the process; Qt's font database
// loads it on first use and never frees it. Not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
