// Built into every program of the sanitizer build (NIMBREL_SANITIZE, see CMakeLists.txt): the
// sanitizers' options and the leak suppressions travel with the program, so they hold however
// it is started (the launcher, for one, gives the program a clean environment). Options in the
// environment still add to these.

// Referenced from the link line (--undefined), so that this object is always linked in.
extern "C" void nimbrel_sanitizer_defaults() {}

// Stop at the first report; look for leaks, stack use after return and initialisation order.
extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Tests compare the standard error of programs they start: a leak check that found only
// suppressed leaks says nothing.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __lsan_default_suppressions() {
  static const char text[] = {
#embed "lsan_suppressions.txt"
      , 0};
  return text;
}
