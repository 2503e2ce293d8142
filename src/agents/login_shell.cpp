/*
 * Turns a command and its arguments into the argument vector of a shell that replaces itself with
 * that command. `login_shell` picks the shell, and `quote_words` joins the words after
 * `quote_word` has protected each one. The shell then splits that single string back into the same
 * words, so the quoting has to hold for the shells that `login_shell` can return.
 */
#include "agents/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace nimbrel::agents {

namespace {

bool runnable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The user's shell from the password database, or empty.
std::string password_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system names no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is no error to `getpwuid_r`: it returns 0 and leaves `found` null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_shell) return {};
  // `pw_shell` points into `buf`, so it is copied into the returned string before the buffer goes.
  return pw.pw_shell;
}

bool is_special(char c) {
  static constexpr std::string_view kSpecial = "\t\n \"#$%&'()*;<=>?[\\`|~{}!^";
  return kSpecial.find(c) != std::string_view::npos;
}

}  // namespace

std::string login_shell() {
  std::string own = password_shell();
  std::string base = std::filesystem::path(own).filename().string();
  // Only the last path component is compared: /usr/local/bin/zsh qualifies, while /usr/bin/fish
  // goes on to the search below.
  if ((base == "zsh" || base == "bash") && runnable(own)) return own;
  for (const char* zsh : {"/bin/zsh", "/usr/bin/zsh"})
    if (runnable(zsh)) return zsh;
  return "/bin/bash";
}

std::string quote_word(std::string_view word) {
  // Left bare, an empty argument would vanish when the shell splits the string.
  if (word.empty()) return "''";
  bool special = false;
  for (char c : word) special = special || is_special(c);
  if (!special) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string quote_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += quote_word(w);
  }
  return out;
}

// Command `npx` with arguments `-y` and `a b` gives the third element `exec npx -y 'a b'`.
std::vector<std::string> login_shell_argv(const std::string& shell, const std::string& command,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  // A command word that begins with "-" would be taken as an option of `exec` itself.
  return {shell, "-lic", (command.starts_with('-') ? "exec -- " : "exec ") + quote_words(words)};
}

std::vector<std::string> login_shell_argv(const std::string& command, const std::vector<std::string>& args) {
  return login_shell_argv(login_shell(), command, args);
}

bool is_job_control_notice(std::string_view line) {
  return line.starts_with("bash: cannot set terminal process group") || line == "bash: no job control in this shell";
}

}  // namespace nimbrel::agents
