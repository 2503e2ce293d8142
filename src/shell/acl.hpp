#pragma once
// What the page may ask of the shell's own services. Service commands are named by key,
// "plugin:SERVICE|COMMAND"; the page may run only the granted ones. The application's own
// commands are not confined here.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::shell::acl {

// The parts of a service command key "plugin:SERVICE|COMMAND".
struct ServiceCommand {
  std::string_view service;
  std::string_view command;
};

enum class Access {
  Granted,  // the page may run it
  Denied,   // the command exists but the page has no grant: "Command {} not allowed by ACL"
  Unknown,  // no such command: "Command {} not found"
};

// Whether a text is a service command key ("plugin:" prefix).
bool is_service_key(std::string_view key);

// A service command key's parts; nothing when the key has another form.
std::optional<ServiceCommand> split(std::string_view key);

// The access the page has to a service command key.
Access check(std::string_view key);

// The URL scope of the opener: only "mailto:", "tel:", "http://" and "https://" addresses.
bool opener_allows(std::string_view url);

// Matches a pattern in which "*" stands for any run of characters (and nothing else is special).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace nimbrel::shell::acl
