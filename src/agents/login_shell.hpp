#pragma once
// The command line under which every agent and every detection command runs: the user's login
// shell as a login and interactive shell ("-lic"), so that the user's start-up files and their
// PATH apply, told to `exec` the quoted words, so that the command itself replaces the shell.
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::agents {

// The shell to run commands under: the user's own shell from the password database when it is
// zsh or bash (and can be run), else zsh when it is installed, else /bin/bash.
std::string login_shell();

// One word quoted for a POSIX shell (and for zsh and interactive bash): an empty word is '';
// a word without special characters stays bare; any other is enclosed in single quotes, each
// single quote inside written '\''. Special are white space, the quotes, the backslash and
// backquote, and # $ % & ( ) * ; < = > ? [ | ~ { } ! ^.
std::string quote_word(std::string_view word);

// The words quoted and joined by single spaces.
std::string quote_words(const std::vector<std::string>& words);

// Whether a line on standard error is bash's own notice, written before the command runs when it
// has no terminal, that it has no job control ("bash: cannot set terminal process group ...",
// "bash: no job control in this shell"): the shell's words, not the command's.
bool is_job_control_notice(std::string_view line);

// {shell, "-lic", "exec " + the quoted command and arguments}; "exec -- " when the command word
// begins with "-", which `exec` would otherwise take as its own option.
std::vector<std::string> login_shell_argv(const std::string& shell, const std::string& command,
                                          const std::vector<std::string>& args);
// The same under login_shell().
std::vector<std::string> login_shell_argv(const std::string& command, const std::vector<std::string>& args);

}  // namespace nimbrel::agents
