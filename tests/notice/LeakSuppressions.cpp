// fontconfig keeps its caches until the process ends; the window's font lookup reaches it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
