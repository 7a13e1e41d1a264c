/* A library that runs a hook the test installs when it ends. Loaded after
   the library under test, it ends after that library, while the process is
   still ending and other threads still run. */
static void (*Hook)(void) = 0;

__attribute__((visibility("default"))) void exitwait_sethook(void (*hook)(void)) { Hook = hook; }

__attribute__((destructor)) static void RunHook(void) {
    if (Hook) Hook();
}
