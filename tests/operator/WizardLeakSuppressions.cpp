// LeakSanitizer reads these when the widget tests exit: fontconfig's cache and the offscreen
// platform plugin's screen objects live until process exit by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libqoffscreen.so\n"; }
