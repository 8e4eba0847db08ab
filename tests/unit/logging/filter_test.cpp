/*
 * Checks how a textual log filter is parsed, how it decides on a message, and when the built-in
 * one takes its place. A spec goes through parse_filter_spec, which yields a filter together with
 * a list of problems; the parse tests compare the sorted rules and the exact problem texts, while
 * the decision tests pass level, target and message to admits. choose_filter takes the raw text,
 * or null, and gives only a filter, so its test recognises the fallback by comparing rule lists.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qem_common/logging/setup.hpp"

namespace {

using qem_common::log::Level;
using qem_common::logging::choose_filter;
using qem_common::logging::FilterRule;
using qem_common::logging::parse_filter_spec;

// The prefix is engaged even when it is empty, so rule("", level) differs from
// default_rule(level), which holds nullopt: "=info" parses to the former, "info" to the latter.
FilterRule rule(const char* prefix, Level level) { return {std::string(prefix), level}; }
FilterRule default_rule(Level level) { return {std::nullopt, level}; }

TEST(FilterParseTest, GoodSpecsGiveSortedRules) {
  struct Case {
    const char* spec;
    std::vector<FilterRule> rules;
    bool text_filter;
  };
  // A lone word that names a level becomes the default rule; other lone words are prefixes at
  // Trace, as is a prefix with nothing after its '='. Of two default rules the later one stays, so
  // "warn,info" leaves only Info.
  const Case cases[] = {
      {"info", {default_rule(Level::Info)}, false},
      {"INFO", {default_rule(Level::Info)}, false},
      {"Off", {default_rule(Level::Off)}, false},
      {"", {}, false},
      {" , ,", {}, false},
      {"qem_common::config", {rule("qem_common::config", Level::Trace)}, false},
      {"a=", {rule("a", Level::Trace)}, false},
      {" a = Warn ", {rule("a", Level::Warn)}, false},
      {"=error", {rule("", Level::Error)}, false},
      // Longest prefix first, the default rule after everything, the empty prefix
      // included; equal lengths keep their order.
      {"debug,ab=warn,abcd=error,=info,xy=trace",
       {rule("abcd", Level::Error), rule("ab", Level::Warn), rule("xy", Level::Trace),
        rule("", Level::Info), default_rule(Level::Debug)},
       false},
      {"warn,info", {default_rule(Level::Info)}, false},
      {"info/^Username", {default_rule(Level::Info)}, true},
      {"/x", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto parsed = parse_filter_spec(c.spec);
    EXPECT_TRUE(parsed.problems.empty()) << parsed.report();
    // The vectors are compared in order, so this checks the sorting as well as the content.
    EXPECT_EQ(parsed.filter.rules(), c.rules);
    EXPECT_EQ(parsed.filter.has_text_filter(), c.text_filter);
  }
}

TEST(FilterParseTest, BadPiecesAreReportedWithExactTexts) {
  struct Case {
    const char* spec;
    std::vector<std::string> problems;
    // Rules that survive beside the bad pieces. A bad piece costs only itself, so "a=bogus,b=info"
    // keeps b, but a second '/' voids the whole spec.
    std::vector<FilterRule> kept;
  };
  // Problems come in the order of the text and quote the piece after trimming: " b c " is reported
  // as 'b c'.
  const Case cases[] = {
      {"a/b/c", {"invalid log spec 'a/b/c' (too many '/'s), ignoring it"}, {}},
      {"info,my mod",
       {"ignoring invalid part in log spec 'my mod' (contains a whitespace)"},
       {default_rule(Level::Info)}},
      {"my mod=info",
       {"ignoring invalid part in log spec 'my mod=info' (contains a whitespace)"},
       {}},
      {"a=bogus,b=info", {"Invalid level filter"}, {rule("b", Level::Info)}},
      {"a=b=c", {"invalid part in log spec 'a=b=c', ignoring it"}, {}},
      {"a=x, b c ,d=e=f",
       {"Invalid level filter", "ignoring invalid part in log spec 'b c' (contains a whitespace)",
        "invalid part in log spec 'd=e=f', ignoring it"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto parsed = parse_filter_spec(c.spec);
    EXPECT_EQ(parsed.problems, c.problems);
    EXPECT_EQ(parsed.filter.rules(), c.kept);
  }
  // Equal texts are not merged: two bad levels give the same sentence twice, joined by "; ".
  auto parsed = parse_filter_spec("a=x,b=y");
  EXPECT_EQ(parsed.report(), "Invalid level filter; Invalid level filter");
}

TEST(FilterParseTest, BadRegexIsReported) {
  auto parsed = parse_filter_spec("info/(unclosed");
  // An assertion, because the lines below index the first problem.
  ASSERT_EQ(parsed.problems.size(), 1u);
  EXPECT_TRUE(parsed.problems[0].starts_with("invalid regex filter - ")) << parsed.problems[0];
  // The wording after the fixed start is left open; there only has to be some.
  EXPECT_GT(parsed.problems[0].size(), std::string("invalid regex filter - ").size());
  EXPECT_FALSE(parsed.filter.has_text_filter());
}

TEST(FilterDecisionTest, FirstMatchingRuleDecides) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    const char* message;
    bool admitted;
  };
  // Where two rules match, the sorted order decides. For "a=error,a::b=trace" and target a::b::c,
  // the rule a::b comes first and admits Trace. For "=warn,trace" the empty prefix matches any
  // target and stands before the default rule, so Info is refused although the default would admit
  // it.
  const Case cases[] = {
      {"debug", Level::Debug, "x", "m", true},
      {"debug", Level::Trace, "x", "m", false},
      {"debug", Level::Error, "x", "m", true},
      {"off", Level::Error, "x", "m", false},
      // Byte prefixes: alpha covers alpha_beta::gamma and alpha::delta.
      {"alpha=warn", Level::Warn, "alpha_beta::gamma", "m", true},
      {"alpha=warn", Level::Warn, "alpha::delta", "m", true},
      {"alpha=warn", Level::Info, "alpha::delta", "m", false},
      // No rule matches: not written.
      {"alpha=trace", Level::Error, "beta", "m", false},
      {"qem_common::config=trace", Level::Trace, "qem_common::config::x", "m", true},
      {"qem_common::config=trace", Level::Error, "qem_common::tls", "m", false},
      // The longer prefix wins whatever the order in the text.
      {"a=error,a::b=trace", Level::Trace, "a::b::c", "m", true},
      {"a::b=trace,a=error", Level::Warn, "a::x", "m", false},
      {"=warn,trace", Level::Info, "any", "m", false},
      // Text filter: searched anywhere unless anchored.
      {"info/^Username", Level::Info, "service", "Username: root", true},
      {"info/^Username", Level::Info, "service", "The Username: root", false},
      {"info/^Username", Level::Debug, "service", "Username: root", false},
      {"info/name", Level::Warn, "service", "Username: root", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " | " + c.target + " | " + c.message);
    auto parsed = parse_filter_spec(c.spec);
    ASSERT_TRUE(parsed.problems.empty());
    // Level and text must both pass: "info/^Username" refuses a matching message at Debug.
    EXPECT_EQ(parsed.filter.admits(c.level, c.target, c.message), c.admitted);
  }
}

TEST(FilterDecisionTest, MaxLevelIsTheMostVerboseRule) {
  // Without rules nothing can be admitted, hence Off.
  EXPECT_EQ(parse_filter_spec("").filter.max_level(), Level::Off);
  // The maximum is taken over the rules whatever their prefix: Info here, although only targets
  // starting with "a" get that far.
  EXPECT_EQ(parse_filter_spec("error,a=info").filter.max_level(), Level::Info);
  EXPECT_EQ(parse_filter_spec("a").filter.max_level(), Level::Trace);
  EXPECT_EQ(parse_filter_spec(qem_common::logging::kBuiltinFilterSpec).filter.max_level(),
            Level::Debug);
}

TEST(BuiltinFilterTest, DebugWithQuietLibraries) {
  auto parsed = parse_filter_spec(qem_common::logging::kBuiltinFilterSpec);
  ASSERT_TRUE(parsed.problems.empty()) << parsed.report();
  const auto& f = parsed.filter;
  EXPECT_TRUE(f.admits(Level::Info, "qem_common::config", "m"));
  EXPECT_TRUE(f.admits(Level::Debug, "libzandorix::ipc", "m"));
  EXPECT_FALSE(f.admits(Level::Trace, "qem_common::config", "m"));
  EXPECT_FALSE(f.admits(Level::Debug, "openssl", "m"));
  EXPECT_TRUE(f.admits(Level::Warn, "openssl", "m"));
  EXPECT_FALSE(f.admits(Level::Info, "curl", "m"));
  EXPECT_TRUE(f.admits(Level::Warn, "nghttp2", "m"));
  // The stack's modules do not share one threshold: Warn passes for webrtcdtlstransport but is
  // refused for webrtcice and webrtcbin.
  EXPECT_TRUE(f.admits(Level::Warn, "webrtcdtlstransport", "m"));
  EXPECT_FALSE(f.admits(Level::Info, "webrtcsctp", "m"));
  EXPECT_FALSE(f.admits(Level::Warn, "webrtcice", "m"));
  EXPECT_TRUE(f.admits(Level::Error, "webrtcice", "m"));
  EXPECT_FALSE(f.admits(Level::Warn, "webrtcbin", "m"));
  // Our own WebRTC module is not one of the stack's.
  EXPECT_TRUE(f.admits(Level::Debug, "qem_common::webrtc", "m"));
}

// Stricter than the parser: parse_filter_spec would keep the "info" of "info,a=bogus", whereas
// choose_filter drops the whole text and uses the built-in filter.
TEST(ChooseFilterTest, OneBadPieceMeansTheBuiltinFilter) {
  struct Case {
    const char* what;
    const char* env;  // nullptr: unset
    bool builtin;
  };
  const Case cases[] = {
      {"unset", nullptr, true},
      {"info", "info", false},
      {"bad level", "info,a=bogus", true},
      {"space in prefix", "info,my mod=debug", true},
      {"two =", "info,a=b=c", true},
      {"two /", "info/a/b", true},
      {"bad regex", "info/(", true},
      {"not UTF-8", "info,\xff", true},
  };
  auto builtin = parse_filter_spec(qem_common::logging::kBuiltinFilterSpec).filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = choose_filter(c.env);
    // Checks both directions: a good spec must also give rules that differ from the built-in ones.
    EXPECT_EQ(chosen.rules() == builtin.rules(), c.builtin);
  }
  // The table only shows that "info" is not the built-in filter; this fixes what it is.
  EXPECT_EQ(choose_filter("info").rules(), std::vector{default_rule(Level::Info)});
}

}  // namespace
