#include "core/text_case.hpp"

#include <dlfcn.h>

#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace nimbrel {

namespace {

// ICU's exported names carry its major version ("u_strToLower_78"); the headers' renaming
// macros spell them, and this turns them into text.
#define NIMBREL_ICU_TEXT(x) #x
#define NIMBREL_ICU_NAME(x) NIMBREL_ICU_TEXT(x)

// ICU's case mapping, loaded on the first text that is not plain ASCII. Most texts are, and a
// program that never meets another (nimbrel-invoke, for one) need not load ICU at its start.
struct Icu {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
};

const Icu& icu() {
  static const Icu loaded = [] {
    Icu f;
    void* lib = ::dlopen("libicuuc.so." NIMBREL_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      f.from_utf8 = reinterpret_cast<decltype(f.from_utf8)>(::dlsym(lib, NIMBREL_ICU_NAME(u_strFromUTF8WithSub)));
      f.to_lower = reinterpret_cast<decltype(f.to_lower)>(::dlsym(lib, NIMBREL_ICU_NAME(u_strToLower)));
      f.to_utf8 = reinterpret_cast<decltype(f.to_utf8)>(::dlsym(lib, NIMBREL_ICU_NAME(u_strToUTF8)));
    }
    if (!f.from_utf8 || !f.to_lower || !f.to_utf8) {
      const char* why = ::dlerror();
      log::get("nimbrel::core")->error("ICU's case mapping cannot be loaded ({}); only ASCII letters are lower-cased",
                                        why ? why : "a function is missing");
      f = {};
    }
    return f;
  }();
  return loaded;
}

void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Runs an ICU conversion into `out`, growing it once when ICU asks for more room.
template <class Char, class Call>
bool run_grown(std::vector<Char>& out, Call call) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    const int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(error)) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out(text);
  // Plain ASCII maps byte by byte; no need for the full machinery.
  if (std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; })) {
    lower_ascii(out);
    return out;
  }
  const Icu& u = icu();
  if (!u.to_lower) {
    lower_ascii(out);
    return out;
  }
  std::vector<UChar> utf16(text.size() + 1), lowered(text.size() + 8);
  std::vector<char> utf8(text.size() + 8);
  // The conversions give their length through the pointer (the return value is the buffer);
  // the mapping returns it.
  const bool done =
      run_grown(utf16,
                [&](UChar* dest, int32_t capacity, UErrorCode* status) {
                  int32_t length = 0;
                  u.from_utf8(dest, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                              status);
                  return length;
                }) &&
      run_grown(lowered,
                [&](UChar* dest, int32_t capacity, UErrorCode* status) {
                  return u.to_lower(dest, capacity, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
                }) &&
      run_grown(utf8, [&](char* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u.to_utf8(dest, capacity, &length, lowered.data(), static_cast<int32_t>(lowered.size()), status);
        return length;
      });
  if (!done) {
    lower_ascii(out);
    return out;
  }
  return std::string(utf8.data(), utf8.size());
}

}  // namespace nimbrel
