// The AppleScript of the first installation builds one shell line that runs as an
// administrator. Linux has no AppleScript, so the handler's string building is
// evaluated here (string literals, "&", parentheses, `quoted form of`, `as text`),
// and the line it gives is run by /bin/sh with stand-ins for the programs it calls.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "libzandorix/platform/macos/plists.hpp"
#include "macsys/process_runner.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// AppleScript's `quoted form of`: single quotes, each quote closed, escaped and
// reopened.
std::string quoted_form(const std::string& v) {
  std::string out = "'";
  for (const char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The "set NAME to EXPR" lines of a handler, evaluated in order over its parameters.
class Evaluator {
 public:
  explicit Evaluator(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  void run(std::string_view script) {
    std::istringstream in{std::string(script)};
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, 4, "set ") != 0) continue;
      const auto to = line.find(" to ", start);
      if (to == std::string::npos) throw std::runtime_error("no 'to' in: " + line);
      const std::string name = line.substr(start + 4, to - start - 4);
      text_ = line.substr(to + 4);
      at_ = 0;
      vars_[name] = expression();
      skip_space();
      if (at_ != text_.size()) throw std::runtime_error("left over in: " + line);
    }
  }
  const std::string& operator[](const std::string& name) const { return vars_.at(name); }

 private:
  void skip_space() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  bool take(std::string_view word) {
    skip_space();
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  std::string expression() {
    std::string value = term();
    while (take("&")) value += term();
    return value;
  }
  std::string term() {
    std::string value = primary();
    (void)take("as text");
    return value;
  }
  std::string primary() {
    skip_space();
    if (take("quoted form of")) return quoted_form(primary());
    if (take("(")) {
      std::string value = expression();
      if (!take(")")) throw std::runtime_error("unclosed ( in: " + text_);
      return value;
    }
    if (at_ < text_.size() && text_[at_] == '"') {
      std::string value;
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        value += text_[at_];
      }
      ++at_;
      return value;
    }
    std::string name;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                  text_[at_] == '_'))
      name += text_[at_++];
    if (!vars_.contains(name)) throw std::runtime_error("unknown name '" + name + "' in: " + text_);
    return vars_[name];
  }

  std::map<std::string, std::string> vars_;
  std::string text_;
  std::size_t at_ = 0;
};

class InstallScriptTest : public updater_test::NamespaceTest {};

// A user name with blanks, a quote and a command substitution in it reaches `cp` as
// part of one path, and nothing of it runs.
TEST_F(InstallScriptTest, UserNameReachesTheShellAsPartOfOnePath) {
  const auto script = libzandorix::platform::macos::get_embedded_file("install.scpt");
  ASSERT_TRUE(script);
  const std::string witness = "/tmp/.zx-install-ran";
  fs::remove(witness);
  const std::string user = "eve x'y $(echo ran > " + witness + ") ;echo ran >" + witness + " #";
  Evaluator e({{"daemon_file", "DAEMON LIST"}, {"agent_file", "AGENT LIST"}, {"user", user}});
  e.run(*script);

  // Stand-ins that note each call's arguments, one a line, and an end mark.
  const test_support::TempDir bin("install-bin");
  const std::string calls = bin.str("calls");
  for (const char* tool : {"cp", "chown", "launchctl"}) {
    const std::string path = bin.str(tool);
    write_file(path, std::string("#!/bin/sh\n{ echo ") + tool +
                         "; for a; do printf '%s\\n' \"$a\"; done; echo .; } >> " + calls + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::create_directories("/Library/LaunchDaemons");
  fs::create_directories("/Library/LaunchAgents");

  macsys::ProcessRequest request;
  request.path = "/usr/bin/env";
  request.args = {"-i", "PATH=" + bin.str(), "/bin/sh", "-c", e["sh"]};
  request.timeout = std::chrono::seconds(60);
  const auto out = macsys::system_process_runner().run(request);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 0) << out->err;
  EXPECT_FALSE(fs::exists(witness)) << "part of the user name ran as a command";

  const std::string prefs = "/Library/Preferences/com.tindrak.Zandorix/";
  const std::string root_prefs = "/var/root/Library/Preferences/com.tindrak.Zandorix/";
  const std::string recorded = read_file(calls);
  for (const char* file : {"Zandorix.toml", "Zandorix2.toml"}) {
    const std::string want = "cp\n-rf\n/Users/" + user + prefs + file + "\n" + root_prefs + "\n.\n";
    EXPECT_NE(recorded.find(want), std::string::npos) << file << " in:\n" << recorded;
  }
  EXPECT_EQ(read_file("/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist"),
            "DAEMON LIST\n");
  EXPECT_EQ(read_file("/Library/LaunchAgents/com.tindrak.Zandorix_server.plist"), "AGENT LIST\n");
}

}  // namespace
