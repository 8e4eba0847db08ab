/*
 * Checks which download URLs the updater accepts and what it takes from them. A single accepted
 * URL and a list of bare file names are tested directly. A larger table of awkward URLs is then
 * written to a JSON file and read by a Node script, which answers with one line per case. Those
 * lines are parsed back in table order and compared, index by index, with what the allow-list says
 * about the same text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "libzandorix/updater/allowlist.hpp"
#include "peer_process.hpp"
#include <fmt/format.h>

#include <sstream>
#include "temp_dir.hpp"

namespace {

using libzandorix::updater::allowlisted_asset_name;
using libzandorix::updater::is_single_file_name;

constexpr const char* kHost = "downloads.zandorix.test";
// Ends in a slash, so a case appends "version/file". The accepted form has six path pieces:
// zandorix, zandorix, releases, download, the version and the file name.
const std::string kBase = std::string("https://") + kHost + "/zandorix/zandorix/releases/download/";

TEST(AllowlistTest, ReleaseAssetAccepted) {
  EXPECT_EQ(allowlisted_asset_name(kBase + "1.5.1/zandorix-1.5.1-x86_64.dmg", kHost),
            "zandorix-1.5.1-x86_64.dmg");
}

TEST(AllowlistTest, SingleFileName) {
  // Only "." and ".." are special among dot names, so "..." and ".hidden" pass. "%2F" passes
  // because the name is judged as written, without percent-decoding.
  for (const char* ok : {"zandorix-1.5.1-x86_64.dmg", "a", "...", ".hidden", "a b", "%2F"})
    EXPECT_TRUE(is_single_file_name(ok)) << ok;
  // A slash, a backslash or a colon at any position disqualifies a name, as does being empty.
  for (const char* bad : {"", ".", "..", "a/b", "/a", "a\\b", "c:d", "a:", "x/"})
    EXPECT_FALSE(is_single_file_name(bad)) << bad;
}

// Each case is judged by the service's allow-list and by the same rules on Node's
// WHATWG URL parser; both must agree, on the file name and on the URL that is then
// fetched (the parser's serialisation, never the raw text).
TEST(AllowlistTest, AgreesWithTheWhatwgOracle) {
  const std::string host = kHost;
  const std::string dmg = "1.5.1/zandorix-1.5.1-x86_64.dmg";
  // The position in this table is the only link between a case and its answer. Several cases rely
  // on what a WHATWG parser does before any rule is applied: it drops port 443 for https,
  // lower-cases scheme and host, reads a backslash as a slash, treats "%2e" as a dot segment,
  // strips tabs and newlines, and trims blanks at both ends.
  const std::vector<std::string> cases = {
      kBase + dmg,
      kBase + "1.5.1/",                                // empty file name
      kBase + "/zandorix--x86_64.dmg",                  // empty version
      kBase + "1.5.1/zandorix-1.5.1-x86_64.dmg/",       // seven pieces
      kBase + dmg + "?x=1",
      kBase + dmg + "?",
      kBase + dmg + "#",
      kBase + dmg + "#frag",
      "https://" + host + ":443/zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + ":8443/zandorix/zandorix/releases/download/" + dmg,
      "https://user@" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "https://user:pw@" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "http://" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "HTTPS://" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "https://DOWNLOADS.zandorix.test/zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + ".evil.example/zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "./zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "/other/zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/other/releases/download/" + dmg,
      "https://" + host + "/zandorix/zandorix/releases/tag/" + dmg,
      "https://" + host + "/x/../zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/./zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/%2e/zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/%2E%2E",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/..",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/.",
      "https://" + host + "/zandorix/zandorix/releases/download/a/b/..",
      "https://" + host + "/zandorix\\zandorix/releases/download/" + dmg,
      "https://" + host + "\\zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/a\\b.dmg",
      "https://" + host + "/zandorix/zan\tdorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/x.dmg\n",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/x.dmg  ",
      " https://" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/a b.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/a\"<>`{}.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/\xc3\xa9t\xc3\xa9.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/c:d.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/%2F.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/%2e%2e/x.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/a/b/%2e%2e/%2E%2e/1.5.1/x.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/a/.%2E/1.5.1/x.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/a/%2e./1.5.1/x.dmg",
      "https://" + host + "/zandorix/x/%2e%2e/zandorix/releases/download/1.5.1/x.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1.5.1/./x.dmg",
      "https://" + host + "/zandorix\\zandorix\\releases/download/1.5.1/x.dmg",
      "https://" + host + "/zandorix/zandorix/releases/download/1 5/x\x01y.dmg",
      "https://" + host + "/%7Aandorix/zandorix/releases/download/" + dmg,
      "https://" + host + "//zandorix/zandorix/releases/download/" + dmg,
      "https://" + host,
      "https://" + host + "/",
      "https:/" + host + "/zandorix/zandorix/releases/download/" + dmg,
      "not a url",
      "",
  };
  test_support::TempDir dir;
  std::string json = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) json += ",";
    json += "\"";
    // Unsigned, because a UTF-8 byte such as 0xc3 would be negative as a signed char, pass the
    // test for control characters below and be escaped wrongly.
    for (const unsigned char c : cases[i]) {
      // Adds just the escaping backslash; the character itself follows at the end of the loop
      // body.
      if (c == '"' || c == '\\') json += '\\';
      if (c < 0x20) {
        json += fmt::format("\\u{:04x}", c);
        continue;
      }
      json += static_cast<char>(c);
    }
    json += "\"";
  }
  json += "]";
  const auto file = dir.write("cases.json", json);
  const std::string node = peer::find_program({"/usr/bin/node", "/usr/bin/nodejs"});
  ASSERT_NE(node, "") << "nodejs is missing";
  const auto r = peer::run({node, std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/updater/allowlist_oracle.js",
                            host, file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Answer {
    std::string name, href;
  };
  // An empty entry stands for a refusal, so that refused cases keep their place in the sequence.
  std::vector<std::optional<Answer>> answers;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (!line.starts_with("ok ")) {
      answers.emplace_back();
      continue;
    }
    const auto blank = line.find(' ', 3);
    answers.push_back(Answer{line.substr(3, blank - 3), line.substr(blank + 1)});
  }
  // One line too many or too few would pair the later cases with the wrong answers, so the
  // comparison does not start.
  ASSERT_EQ(answers.size(), cases.size()) << r.out;
  int accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i]);
    const auto& oracle = answers[i];
    const auto mine = libzandorix::updater::allowlisted_asset(cases[i], host);
    // Fatal, because the checks further down dereference both results once the oracle has
    // accepted.
    ASSERT_EQ(mine.has_value(), oracle.has_value());
    // The name-only function is held to the same answer for refused cases as well, where it must
    // return no value.
    EXPECT_EQ(allowlisted_asset_name(cases[i], host),
              oracle ? std::optional<std::string>(oracle->name) : std::nullopt);
    if (!oracle) continue;
    EXPECT_EQ(mine->file_name, oracle->name);
    EXPECT_EQ(mine->url, oracle->href);
    ++accepted;
  }
  // If both sides refused everything they would agree on every case and prove little; this floor
  // keeps the table meaningful.
  EXPECT_GE(accepted, 10) << "the table must hold accepted cases too";
}

}  // namespace
