// Built into every program of the sanitizer build (NIMBREL_SANITIZE, see CMakeLists.txt): the
// sanitizers' options and the leak suppressions travel with the program, so they hold however
// it is started (the launcher, for one, gives the program a clean environment). Options in the
// environment still add to these.
//
// After the ordinary run, `scripts/test` configures `build-sanitize/` with `NIMBREL_SANITIZE=ON`
// (AddressSanitizer and UndefinedBehaviorSanitizer, `-fno-sanitize-recover=all`), builds everything
// there and runs CTest with `--stop-on-failure`; the Node projects are not run against it. Every
// program of that build links `tests/sanitizer/defaults.cpp`, which carries the options (halt on
// the first report, leak, stack-use-after-return and init-order checks) and the leak suppressions,
// so they hold however a program is started (the launcher gives it a clean environment).
//
// Suppressions (`tests/sanitizer/lsan_suppressions.txt`) are only for leaks inside system libraries
// (fontconfig's, at GTK start; Evolution Data Server's when a source is created, and when a
// calendar client is dropped after its calendar factory went away, which only the desktop calendar
// test does); a report in project code is a fault to mend. The Evolution Data
// Server tests run with full allocation stacks (`fast_unwind_on_malloc=0`, set by
// `tests/support/eds_session.hpp`): the system libraries keep no frame pointers, and the
// suppression needs the frame inside them.
//
// A test that replaces `operator new` replaces every form (plain, sized, nothrow, array), or the
// sanitizer reports mismatched pairs (GoogleTest allocates with the nothrow form).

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
